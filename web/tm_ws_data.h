// The live data sub-protocol "tm_data": the configurator and the operator client watch signals
// and act on them.
//
// After the first message (session id, "*", "client" for the operator client, "#") the server
// sends a greeting (versions, protocol modules, status classes, the client description), then
// replies, each after the client's "OK": changed values with their status letters (and once
// per signal a description), the acknowledgement list, notifications of saved files, the
// redundancy state, the date and time, raw data. The client sets values, substitutes them by
// hand, issues commands ("set"), acknowledges events ("cvit") and narrows what it watches
// ("VRs").
//
// Threads: the "tm_data" worker runs every handler (run, under the base mutex); the engine's
// threads fill the watcher's queue under its own lock; the server thread moves bytes in and out
// under the connection mutex. Nothing here logs or calls the engine while holding the
// connection mutex.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "signals/tm_engine.h"
#include "signals/tm_sig.h"
#include "web/tm_ws.h"
#include "web/tm_ws_data_text.h"

class tm_buff;

// The watcher part of a data connection, as the engine's watchers read it: the first byte is
// the state flag (non-zero: a full snapshot includes the display text objects, and their
// changes are queued too).
struct tm_nsub {
  uint8_t state_flag = 1;
};

// The display items a data connection has still to send: at most one per name, with the newest
// value of that name, taken out in name order from where the last reply stopped, wrapping round
// to the first name.
//
// The buffer's signals are ranked once in identifier order (set_signals): a pending signal is
// the slot of its rank (value and kind) with a bit in a set of pending ranks. The slot is found
// from the engine's dense index that the signal carries (tm_sig::calc_index) through a table of
// this object, checked against the ranking, so taking a value in neither allocates nor compares
// names. Everything else (display text objects, a signal the ranking does not hold, a signal
// whose dense index is not set) waits in a map by name; the walk merges both in name order.
// A name is pending in one place only: an item whose name is pending already takes only its
// value there, whatever its object.
//
// One thread uses an object (the connection's worker).
class tm_data_pending {
public:
  static constexpr uint32_t npos = UINT32_MAX;

  // What the walk takes out.
  struct entry {
    const std::string* name = nullptr;  // valid until the next take or add
    muDS value;
    void* object = nullptr;  // tm_sig, or tm_dig when kind has 1
    uint32_t kind = 0;       // 1 display text object, 2 processed value, 4 with description
    uint32_t rank = npos;    // npos: an entry of the map
  };

  // The signals in identifier order (the buffer's identifier walk); pending items are dropped.
  void set_signals(std::vector<tm_sig*> in_name_order);
  size_t ranked() const { return sigs_.size(); }
  // The rank of the signal of that name, npos when the ranking has none.
  uint32_t rank_of(const std::string& name) const;

  // Enters one item from the engine (an item without object is passed over).
  void add(const tm_watch_item& item);
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  // The walk of one reply: begin at the resume name (the first name when it is empty), take
  // out entries one at a time in name order wrapping round (false when none is left), then end:
  // the name of the entry that would come next becomes the resume name (empty when none is
  // left).
  void begin_walk();
  bool take(entry& out);
  void end_walk();
  const std::string& resume() const { return resume_; }

private:
  struct item {
    muDS value;
    void* object;
    uint32_t kind;
  };
  using other_map = std::map<std::string, item>;

  uint32_t rank_of_signal(tm_sig* s);
  uint32_t lower_rank(const std::string& name) const;
  bool has(uint32_t r) const { return (bits_[r >> 6] >> (r & 63) & 1u) != 0; }
  // The first pending rank from r on; npos when none.
  uint32_t next_rank(uint32_t r) const;
  // Where the walk goes next: a rank (other_ untouched) or the map entry at other_ (rank npos);
  // false when nothing is pending.
  bool next_place(uint32_t& rank);

  std::vector<tm_sig*> sigs_;      // by rank
  std::vector<muDS> values_;       // by rank
  std::vector<uint32_t> kinds_;    // by rank
  std::vector<uint64_t> bits_;     // pending ranks
  std::vector<uint32_t> by_index_; // dense engine index -> rank (npos: not known yet)
  size_t ranks_pending_ = 0;
  size_t count_ = 0;
  other_map others_;
  other_map::node_type taken_;     // the map entry taken last (its name)
  std::string resume_;
  uint32_t at_rank_ = 0;           // the walk's position among the ranks
  other_map::iterator at_other_;   // and in the map
};

class tm_ws_protocol_DATA : public tm_ws_protocol, public tm_nsub {
public:
  // The most bytes of an object cut by the end of a round that are kept for the next one.
  static constexpr size_t k_max_kept_request = tm_ws_protocol::k_max_input;
  // The first message waits for its "#" while fewer characters than this follow its "*".
  static constexpr size_t k_max_first_kind = 81;
  // A reply's items stop when it has grown past this many characters.
  static constexpr size_t k_reply_soft_limit = 3500;

  // Entered in the server's notification map.
  tm_ws_protocol_DATA(tm_ws_base* base, const std::string& name);
  // The user's connection count in the engine goes down, the notification entry, the watcher
  // and the raw-data queue of the connection are removed.
  ~tm_ws_protocol_DATA() override;

  void run() override;
  void set_session(const std::string& id) override;

  // The key of the connection among the engine's watchers (its tm_nsub part).
  const void* watcher_key() const { return static_cast<const tm_nsub*>(this); }
  bool is_client() const { return state_flag == 0; }

  // The greeting members in their order (without the braces' neighbours): for tests and the
  // greeting handler.
  std::string greeting_text();

private:
  class request_reader;
  friend class request_reader;

  void greeting();
  void request_loop();
  void take_watch_items();
  // Reads the request text; true when the loop goes on with the reply.
  bool handle_requests();
  void build_reply();
  void append_value_item(std::string& out, const tm_data_pending::entry& item);
  // The buffer's signals ranked in the pending set (and the watched ranks marked again).
  void rank_signals();
  bool watched(const tm_data_pending::entry& item) const;

  void (tm_ws_protocol_DATA::*handler_)() = &tm_ws_protocol_DATA::greeting;
  tm_buff* buff_ = nullptr;
  tm_ws_buffer request_{1};
  tm_data_scan scan_;  // how far the end of a kept object was searched
  std::string session_;
  bool counted_ = false;    // counted in the engine's connections of the user
  bool watching_ = false;   // reached the request loop: a watcher of the engine
  int64_t last_day_ = 0;
  int64_t last_second_ = 0;
  int last_res_ = -1;
  int last_link_ = -1;
  tm_data_pending pending_;
  bool reply_wanted_ = false;
  int32_t cvit_version_ = 0;
  std::string cvit_list_;
  std::string reply_;  // the reply being built (its room is kept between replies)
  std::set<std::string> watch_set_;
  std::vector<uint8_t> watched_ranks_;  // by rank: the signal's name is in watch_set_
};
using tm_ws_base_DATA = tm_ws_base_of<tm_ws_protocol_DATA>;
