// The web watchers of one signal buffer and the acknowledgement state of the web users.
//
// A watcher is a web data session. It asks once for a snapshot (of every signal, or of named
// ones); from the first served snapshot on, its queue receives every processed change of a
// signal (kind 2), every state-record change when its state flag is set (kind 1), and the
// answers of its further snapshot requests (kind 6); the session takes the whole queue when it
// polls. Per web user the buffer also keeps the text of the user's unacknowledged events with
// a change counter, so sessions can tell when to fetch it again.
//
// Above: the web server's session threads (requests, polls, removal, acknowledgements), the
// events archive (cvit_rebuild after it stored an acknowledgement), and the engine through
// i_engine_watchers (tm_engine.h): the NEWS thread delivers changes, the calculation thread
// serves the snapshot requests after every cycle. Below: the buffer's identifier map, state
// records and published records (tm_queue.h), and tm_queue::cvit_refill for the texts.
//
// A watcher key is the address of a watcher object its session owns; the object's first byte
// is the state flag (non-zero: the session also wants the state records). The session keeps
// the object alive until remove_watcher has returned. Items name their signal or state record
// without owning it.
//
// Locks: the watcher lock (tm_lock::watcher) guards the watcher map and both request tables;
// under it the published lock or the state-publish lock may be taken, never the other way
// round. The acknowledgement lock (tm_lock::ack, the buffer's ack_mutex) guards the user map;
// cvit_refill runs under it and queries the events archive, which takes only its own locks.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "signals/tm_engine.h"
#include "signals/tm_queue.h"
#include "foundation/xq_mutex.h"

// The watcher part of a subscriber (a web data connection, the redundancy link), as the
// watchers read it: its address is the watcher key and its first byte the state flag
// (non-zero: a full snapshot includes the state records, and their changes are queued too).
struct tm_nsub {
  uint8_t state_flag = 1;
};

class tm_watchers : public i_engine_watchers {
public:
  explicit tm_watchers(tm_queue& buff);
  ~tm_watchers() override;
  tm_watchers(const tm_watchers&) = delete;
  tm_watchers& operator=(const tm_watchers&) = delete;

  // ---- Watchers (web session threads) -------------------------------------------------------
  // Asks for a snapshot of every signal, served after the next cycle; asking again before that
  // gives one snapshot.
  void request_snapshot(const void* watcher);
  // Asks for a snapshot of the signals of those identifiers (the set is copied); every request
  // is served, in order, identifiers that name no signal skipped.
  void request_named_snapshot(const void* watcher, const std::set<std::string>& idents);
  // Moves the watcher's whole queue behind out; nothing for a watcher that was never served.
  void take_watch_items(const void* watcher, tm_watch_list& out);
  // The watcher leaves the map and its queue is freed; its requests not yet served are
  // dropped too, so a session's object can go once this returns.
  void remove_watcher(const void* watcher);
  // Whether the watcher is in the map (its first snapshot was served and it was not removed).
  bool has_watcher(const void* watcher);

  // ---- i_engine_watchers (engine threads) -----------------------------------------------------
  // Calculation thread after every cycle: the named requests, then the full ones, each in key
  // order, from the published records; a full snapshot adds the state records for a watcher
  // whose state flag is set.
  void serve_snapshots() override;
  // NEWS thread: a copy of items behind every queue but the last in key order, items moved
  // behind the last (states: only the watchers whose state flag is set). Without such watchers
  // the items are dropped; items is empty afterwards.
  void deliver(tm_watch_list& items, bool states) override;

  // ---- Acknowledgements (web server, events archive) ----------------------------------------
  // One more open session of the user (the entry is made when missing, counter 1, no text).
  void cvit_add_user(const std::string& user);
  // One session less; the entry goes when no session is left (also for a user without one).
  void cvit_release_user(const std::string& user);
  // The change counter; 1 for a user without an entry.
  int32_t cvit_version(const std::string& user);
  // Copies the user's text into out (built first when there is none yet) and returns the
  // counter; 0 and out untouched for a user without an entry.
  int32_t cvit_text(const std::string& user, std::string& out);
  // Builds the user's text again when the user has an entry.
  void cvit_rebuild(const std::string& user);

private:
  static bool wants_states(const void* watcher) {
    return *static_cast<const uint8_t*>(watcher) != 0;
  }

  tm_queue& buff_;
  xqKIT::xq_mutex lock_;  // tm_lock::watcher
  std::map<const void*, tm_watch_list> watchers_;
  std::set<const void*> full_requests_;
  std::multimap<const void*, std::set<std::string>> named_requests_;
  std::map<std::string, tm_queue::t_cvit> users_;  // buffer's acknowledgement lock
};
