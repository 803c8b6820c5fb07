// The archive list sub-protocols "tm_list" (the events journal) and "tm_ti" (measurement
// histories). Each connection carries one query: the session id, "*", the archive's request
// text and "#". The archive answers with lines ended by "#", forwarded to the client as they
// come; "tm_list" then follows the journal live, "tm_ti" sends its stored rows page by page and
// then, for a query without an end, the live values of the asked signals.
//
// Request ids: the archives keep the pending result of a query under a 32-bit id. A
// connection's address does not fit 32 bits on 64-bit hosts, so every connection takes an id
// of its own from a process-wide counter (never 0, never one that a living connection holds).
//
// Threads and locks: the sub-protocol's worker runs every handler (under the base mutex). The
// archives are called without the connection mutex; the connection mutex is taken only to move
// text between the request, the input and the output. Nothing logs and nothing calls the
// session table while the connection mutex is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "web/tm_ws.h"

class tm_dbts;
class tm_dbti;

// A fresh request id: never 0 and not held by another living connection (released by
// tm_ws_release_request_id).
uint32_t tm_ws_take_request_id();
void tm_ws_release_request_id(uint32_t id);

// The session a following connection acts for, looked at once a second without renewing it
// (tm_ws_sessions::is_open): a logout or a time-out ends the connection.
class tm_ws_session_watch {
public:
  static constexpr int64_t k_period_ns = int64_t{1000} * 1000000;
  void set(const std::string& id) { id_ = id; }
  // False once the session has ended. Call without holding a connection mutex (an expired
  // session is ended and logged by the table).
  bool still_open();

private:
  std::string id_;
  int64_t last_ns_ = 0;  // monotonic time of the last look
  bool checked_ = false;
  bool ended_ = false;
};

class tm_ws_protocol_LIST : public tm_ws_protocol {
public:
  // The longest request text (session id included), in characters of the text.
  static constexpr size_t k_max_request = 10000;
  // A client that lets more than this much of the live journal pile up is closed at once.
  static constexpr size_t k_max_output = 1024000;

  tm_ws_protocol_LIST(tm_ws_base* base, const std::string& name);
  // Drops the pending journal result, so that the archive stops collecting lines for it.
  ~tm_ws_protocol_LIST() override;

  void run() override;
  void set_session(const std::string& id) override;
  uint32_t request_id() const { return id_; }

private:
  void request_step();
  void follow_step();
  tm_dbts* archive() const;

  void (tm_ws_protocol_LIST::*handler_)() = &tm_ws_protocol_LIST::request_step;
  tm_ws_buffer request_{1};
  const uint32_t id_;
  bool checked_ = false;  // the session check passed
  tm_ws_session_watch session_;
};
using tm_ws_base_LIST = tm_ws_base_of<tm_ws_protocol_LIST>;

class tm_ws_protocol_TI : public tm_ws_protocol {
public:
  static constexpr size_t k_max_request = 10000;
  // Stored rows asked of the archive per page.
  static constexpr int k_page_rows = 10000;
  // The next page is read only while less than this much output waits for the client, so a
  // slow client never makes the server hold a whole history.
  static constexpr size_t k_page_bound = 256000;
  // A client that lets more than this much of the live values pile up is closed at once.
  static constexpr size_t k_max_output = 1024000;

  tm_ws_protocol_TI(tm_ws_base* base, const std::string& name);
  // Drops the pending history (result, pages, listeners) of the connection's query.
  ~tm_ws_protocol_TI() override;

  void run() override;
  void set_session(const std::string& id) override;
  uint32_t request_id() const { return id_; }

  // For tests: the rows per page of every connection (below 1: k_page_rows again), so that a
  // history of a few thousand rows comes in several pages.
  static void set_page_rows(int rows);

private:
  void request_step();
  void rows_step();
  void follow_step();
  tm_dbti* archive() const;

  void (tm_ws_protocol_TI::*handler_)() = &tm_ws_protocol_TI::request_step;
  std::unique_ptr<tm_ws_buffer> request_;  // gone once the query has started
  const uint32_t id_;
  bool checked_ = false;  // the session and the right passed
  tm_ws_session_watch session_;
};
using tm_ws_base_TI = tm_ws_base_of<tm_ws_protocol_TI>;
