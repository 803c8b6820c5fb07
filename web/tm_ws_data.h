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
#include <unordered_map>
#include <set>
#include <string>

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

  // One entry of the pending display items.
  struct pending_item {
    muDS value;
    void* object = nullptr;  // tm_sig, or tm_dig when kind has 1
    uint32_t kind = 0;       // 1 display text object, 2 processed value, 4 with description
  };

private:
  class request_reader;
  friend class request_reader;

  void greeting();
  void request_loop();
  void take_watch_items();
  // Reads the request text; true when the loop goes on with the reply.
  bool handle_requests();
  std::string build_reply();
  void append_value_item(std::string& out, const std::string& name, const pending_item& item);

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
  std::map<std::string, pending_item> pending_;
  // The entry of pending_ each pending object has (entries leave both together).
  std::unordered_map<const void*, std::map<std::string, pending_item>::iterator> pending_by_object_;
  std::string resume_;
  bool reply_wanted_ = false;
  int32_t cvit_version_ = 0;
  std::string cvit_list_;
  std::set<std::string> watch_set_;
};
using tm_ws_base_DATA = tm_ws_base_of<tm_ws_protocol_DATA>;
