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
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "signals/tm_engine.h"
#include "signals/tm_sig.h"
#include "signals/tm_watch.h"
#include "web/tm_ws.h"
#include "web/tm_ws_data_text.h"

class tm_buff;

// The signals of one buffer in identifier order, with the table from the engine's dense index
// (tm_sig::calc_index) to the rank. Built once and never changed: the data connections of a
// buffer share one through shared().
class tm_data_ranking {
public:
  static constexpr uint32_t npos = UINT32_MAX;

  // `in_name_order` is the buffer's identifier walk.
  explicit tm_data_ranking(std::vector<tm_sig*> in_name_order);
  tm_data_ranking(const tm_data_ranking&) = delete;
  tm_data_ranking& operator=(const tm_data_ranking&) = delete;

  size_t size() const { return sigs_.size(); }
  tm_sig* sig(uint32_t rank) const { return sigs_[rank]; }
  tm_sig* const* sigs() const { return sigs_.data(); }
  // The table from the dense index to the rank (npos: none) and its size.
  const uint32_t* by_index() const { return by_index_.data(); }
  size_t by_index_size() const { return by_index_.size(); }
  // The rank of the signal of that name, npos when there is none (a binary search by name).
  uint32_t rank_of(const std::string& name) const;
  // The first rank whose name is not below `name` (size() when none).
  uint32_t lower_rank(const std::string& name) const;
  // The rank of that very signal: through the dense index when it names this signal, else by a
  // binary search by name; npos when the ranking does not hold the signal.
  uint32_t rank_of_signal(const tm_sig* s) const;

  // The ranking kept for `key` (a buffer) when it is still held by someone and has `count`
  // signals, else a new one from make() that is kept for `key` from now on. A ranking is
  // dropped when the last holder lets it go (the entry is then cleaned at a later call).
  // Any thread; make() runs under this cache's own lock.
  static std::shared_ptr<const tm_data_ranking> shared(const void* key, size_t count,
                                                       const std::function<std::vector<tm_sig*>()>& make);
  // The number of keys with an entry (for tests).
  static size_t cached_keys();

private:
  std::vector<tm_sig*> sigs_;       // by rank
  std::vector<uint32_t> by_index_;  // dense engine index -> rank (npos: none)
};

// The display items a data connection has still to send: at most one per name, with the newest
// value of that name, taken out in name order from where the last reply stopped, wrapping round
// to the first name.
//
// A signal the ranking holds is pending as a bit in a set of pending ranks, with its value and
// kind in arrays by rank (nothing is allocated to enter it). The rank comes from the shared
// ranking: through the signal's dense index when that index names the signal, else by a
// binary search by name (no dense index, or one shared with another signal). Everything else
// (display text objects, a signal the ranking does not hold) waits in a map by name; the walk
// merges both in name order. A name is pending in one place only: an item whose name is
// pending already takes only its value there, whatever its object (so while the map has
// entries, an added signal's name is also looked up in it).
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

  tm_data_pending() = default;
  tm_data_pending(const tm_data_pending&) = delete;
  tm_data_pending& operator=(const tm_data_pending&) = delete;
  tm_data_pending(tm_data_pending&&) = delete;
  tm_data_pending& operator=(tm_data_pending&&) = delete;

  // The ranking in use; pending items are dropped.
  void set_ranking(std::shared_ptr<const tm_data_ranking> ranking);
  // The same with a ranking of its own made from these signals in identifier order.
  void set_signals(std::vector<tm_sig*> in_name_order);
  const std::shared_ptr<const tm_data_ranking>& ranking() const { return ranking_; }
  size_t ranked() const { return ranking_ ? ranking_->size() : 0; }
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

  bool has(uint32_t r) const { return (bits_[r >> 6] >> (r & 63) & 1u) != 0; }
  // The rank of a signal: the ranking's dense table read in place, else its search by name.
  uint32_t rank_of_signal(const tm_sig* s) const {
    const uint32_t i = s->calc_index;
    if (i < by_index_size_) {
      const uint32_t r = by_index_[i];
      if (r != npos && sigs_[r] == s) return r;
    }
    return ranking_->rank_of_signal(s);
  }
  // The first pending rank from r on; npos when none.
  uint32_t next_rank(uint32_t r) const;
  // Where the walk goes next: a rank (other_ untouched) or the map entry at other_ (rank npos);
  // false when nothing is pending.
  bool next_place(uint32_t& rank);
  const std::string& name_of_rank(uint32_t r) const { return sigs_[r]->ident; }

  std::shared_ptr<const tm_data_ranking> ranking_;
  // The ranking's arrays, read in place on the hot path.
  tm_sig* const* sigs_ = nullptr;
  const uint32_t* by_index_ = nullptr;
  size_t by_index_size_ = 0;
  std::vector<muDS> values_;       // by rank
  std::vector<uint8_t> kinds_;     // by rank
  std::vector<uint64_t> bits_;     // pending ranks
  size_t ranks_pending_ = 0;
  size_t count_ = 0;
  other_map others_;
  other_map::node_type taken_;     // the map entry taken last (its name)
  std::string resume_;
  uint32_t at_rank_ = 0;                        // the walk's position among the ranks
  other_map::iterator at_other_ = others_.end();  // and in the map
};

class tm_ws_protocol_DATA : public tm_ws_protocol, public tm_nsub {
public:
  // The most bytes of an object cut by the end of a round that are kept for the next one.
  static constexpr size_t k_max_kept_request = tm_ws_protocol::k_max_input;
  // The first message waits for its "#" while fewer characters than this follow its "*".
  static constexpr size_t k_max_first_kind = 81;
  // A reply's items stop when it has grown past this many characters.
  static constexpr size_t k_reply_soft_limit = 3500;
  // The room a reply text starts with, and the most room it keeps between replies.
  static constexpr size_t k_reply_room = 4080;
  static constexpr size_t k_kept_reply_room = 4 * k_reply_room;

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
  // The room the reply text keeps between replies, and the ranking the pending set uses
  // (null before the first items came): for tests.
  size_t reply_room() const { return reply_.capacity(); }
  const tm_data_ranking* ranking_in_use() const { return pending_.ranking().get(); }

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
  // The buffer's signals ranked in the pending set (the buffer's shared ranking), and the
  // watched ranks marked again.
  void rank_signals();
  // watched_ranks_ made again from watch_set_ (released while the set is empty).
  void mark_watched_ranks();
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
  std::string reply_;  // the reply being built (its room is kept between replies up to
                       // k_kept_reply_room)
  std::set<std::string> watch_set_;
  std::vector<uint8_t> watched_ranks_;  // by rank: the signal's name is in watch_set_ (empty
                                        // while watch_set_ is)
};
using tm_ws_base_DATA = tm_ws_base_of<tm_ws_protocol_DATA>;
