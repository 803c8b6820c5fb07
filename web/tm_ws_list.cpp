// The archive list sub-protocols "tm_list" and "tm_ti" (see tm_ws_list.h).
#include "web/tm_ws_list.h"

#include <atomic>
#include <set>

#include "archives/tm_dbti.h"
#include "archives/tm_dbts.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "web/tm_users.h"
#include "web/tm_ws_sessions.h"
#include "web/tm_ws_text.h"

using namespace xqKIT;

namespace {

// The right a user needs to read the archives.
constexpr int k_right_archives = 5;

// The ids held by living connections and the counter that gives new ones. Built on first use
// and never destroyed: connections may end while the process exits.
struct request_ids {
  xq_mutex lock;
  std::set<uint32_t> held;
  uint32_t next = 1;
};
request_ids& ids() {
  static request_ids* r = new request_ids();
  return *r;
}

std::atomic<int> g_page_rows{tm_ws_protocol_TI::k_page_rows};

// Whether a request text is longer than max characters; characters are counted only once the
// bytes could be too many.
bool too_long(const std::string& text, size_t max) {
  return text.size() > max && tm_ws_char_count(text) > max;
}

tm_buff* buffer_of(tm_ws_base* base) {
  return base != nullptr && base->owner != nullptr ? base->owner->buff() : nullptr;
}


static_assert(tm_ws_protocol_LIST::k_max_output == tm_ws_protocol_TI::k_max_output,
              "both followers close at the same unread output");

// Appends a text the archive gave to the connection's output, or closes a client that leaves
// more than k_max_output unread (the writeable event logs the size).
void append_followed(tm_ws_protocol& c, const std::string& text) {
  if (text.empty()) return;
  xq_mutex_guard guard(c.mutex);
  if (c.output.text.size() > tm_ws_protocol_LIST::k_max_output) {
    c.status = -2;
    return;
  }
  c.output.shrink_step();
  c.output.text += text;
}

// One round of a live follower: the result pending for the request id joins the output; no
// list (no archive, or the session ended) or no pending result closes the connection.
void follow_round(tm_ws_protocol& c, tm_db_list* list, uint32_t id) {
  std::string text;
  if (list == nullptr || list->take_result(id, text) != 1) {
    xq_mutex_guard guard(c.mutex);
    c.status = -1;
    return;
  }
  append_followed(c, text);
}

}  // namespace

uint32_t tm_ws_take_request_id() {
  request_ids& r = ids();
  xq_mutex_guard g(r.lock);
  // The counter wraps; an id still held is skipped (there are far fewer connections than ids).
  for (;;) {
    const uint32_t id = r.next++;
    if (id != 0 && r.held.insert(id).second) return id;
  }
}

void tm_ws_release_request_id(uint32_t id) {
  request_ids& r = ids();
  xq_mutex_guard g(r.lock);
  r.held.erase(id);
}

bool tm_ws_session_watch::still_open() {
  if (ended_) return false;
  const int64_t now = xq_tick();
  if (checked_ && now - last_ns_ < k_period_ns) return true;
  checked_ = true;
  last_ns_ = now;
  if (tm_ws_sessions::instance().is_open(id_) == 0) ended_ = true;
  return !ended_;
}

// ---- "tm_list" -------------------------------------------------------------------------------
tm_ws_protocol_LIST::tm_ws_protocol_LIST(tm_ws_base* owner_base, const std::string& connection_name)
    : tm_ws_protocol(owner_base, connection_name), id_(tm_ws_take_request_id()) {}

tm_ws_protocol_LIST::~tm_ws_protocol_LIST() {
  if (tm_dbts* a = archive()) a->list().drop_result(id_);
  tm_ws_release_request_id(id_);
}

tm_dbts* tm_ws_protocol_LIST::archive() const {
  tm_buff* b = buffer_of(base);
  return b != nullptr ? dynamic_cast<tm_dbts*>(b->events_archive()) : nullptr;
}

void tm_ws_protocol_LIST::set_session(const std::string& id) { session_.set(id); }

void tm_ws_protocol_LIST::run() {
  {
    xq_mutex_guard guard(mutex);
    if (status != 0) return;
  }
  (this->*handler_)();
}

void tm_ws_protocol_LIST::request_step() {
  std::string text;
  {
    xq_mutex_guard guard(mutex);
    if (!input || input->text.empty()) return;  // examined again when more input comes
    request_.shrink_step();
    request_.text += input->text;
    input->clear();
    text = request_.text;
  }
  if (!checked_) {
    if (check_session(text) != 1) return;  // waits, or refused (closing)
    checked_ = true;
  }
  size_t from = 0;
  {
    xq_mutex_guard guard(mutex);
    // Also without the right: the text of a silent connection must not grow for ever.
    if (too_long(text, k_max_request)) {
      status = -1;
      return;
    }
    from = parse_pos;
  }
  // Without the right there is no answer; the connection stays open.
  if (tm_users_buff::instance().has_right(user, k_right_archives) != 1) return;
  const size_t end = text.find('#', from);
  if (end == std::string::npos) return;
  const std::string query = text.substr(from, end - from);
  {
    xq_mutex_guard guard(mutex);
    request_.clear();
    request_.shrink_step();
  }
  tm_dbts* a = archive();
  std::string out;
  if (a == nullptr || a->journal_query(id_, query, out) != 1) {
    xq_mutex_guard guard(mutex);
    status = -1;
    return;
  }
  handler_ = &tm_ws_protocol_LIST::follow_step;
  xq_mutex_guard guard(mutex);
  output.shrink_step();
  output.text += out;
}

void tm_ws_protocol_LIST::follow_step() {
  {
    // One query per connection: what the client sends later is of no use.
    xq_mutex_guard guard(mutex);
    if (input) input->clear();
  }
  tm_dbts* a = session_.still_open() ? archive() : nullptr;
  follow_round(*this, a != nullptr ? &a->list() : nullptr, id_);
}

// ---- "tm_ti" ---------------------------------------------------------------------------------
tm_ws_protocol_TI::tm_ws_protocol_TI(tm_ws_base* owner_base, const std::string& connection_name)
    : tm_ws_protocol(owner_base, connection_name),
      request_(new tm_ws_buffer(1)),
      id_(tm_ws_take_request_id()) {}

tm_ws_protocol_TI::~tm_ws_protocol_TI() {
  if (tm_dbti* a = archive()) a->list().drop_result(id_);
  tm_ws_release_request_id(id_);
}

tm_dbti* tm_ws_protocol_TI::archive() const {
  tm_buff* b = buffer_of(base);
  return b != nullptr ? dynamic_cast<tm_dbti*>(b->measures_archive()) : nullptr;
}

void tm_ws_protocol_TI::set_session(const std::string& id) { session_.set(id); }

void tm_ws_protocol_TI::set_page_rows(int rows) { g_page_rows = rows < 1 ? k_page_rows : rows; }

void tm_ws_protocol_TI::run() {
  {
    xq_mutex_guard guard(mutex);
    if (status != 0) return;
  }
  (this->*handler_)();
}

void tm_ws_protocol_TI::request_step() {
  std::string text;
  {
    xq_mutex_guard guard(mutex);
    if (!input || !request_ || input->text.empty()) return;
    request_->shrink_step();
    request_->text += input->text;
    input->clear();
    text = request_->text;
  }
  if (!checked_) {
    if (check_session(text) != 1) return;
    if (check_right(k_right_archives) != 1) {
      // The refusal is the reply; the connection closes once it has been sent.
      xq_mutex_guard guard(mutex);
      status = -1;
      return;
    }
    checked_ = true;
  }
  size_t from = 0;
  {
    xq_mutex_guard guard(mutex);
    if (too_long(text, k_max_request)) {
      status = -1;
      return;
    }
    from = parse_pos;
  }
  // The request parameters may hold "#" themselves: the request ends at the last one.
  const size_t end = text.rfind('#');
  if (end == std::string::npos || end <= from) return;
  const std::string query = text.substr(from, end - from);
  tm_dbti* a = archive();
  if (a == nullptr || a->history_query(id_, query) != 1) {
    xq_mutex_guard guard(mutex);
    status = -1;
    return;
  }
  // The header (descriptions of the signals, the server runs) goes first, then the pages.
  std::string header;
  a->list().take_result(id_, header);
  handler_ = &tm_ws_protocol_TI::rows_step;
  xq_mutex_guard guard(mutex);
  // One query per connection: later input is dropped as it arrives.
  request_.reset();
  input.reset();
  output.shrink_step();
  output.text += header;
}

void tm_ws_protocol_TI::rows_step() {
  if (!session_.still_open()) {
    xq_mutex_guard guard(mutex);
    status = -1;
    return;
  }
  tm_dbti* a = archive();
  bool waiting;
  {
    // The client reads slowly: the next page waits until most of the last one is out.
    xq_mutex_guard guard(mutex);
    waiting = output.text.size() >= k_page_bound;
  }
  if (waiting) {
    // Meanwhile the live lines of a query without an end are taken as they come, so that the
    // archive does not collect them for a client that does not read; such a client is closed
    // as soon as more than k_max_output waits, as while following.
    std::string text;
    if (a != nullptr && a->list().take_result(id_, text) == 1) append_followed(*this, text);
    return;
  }
  std::string out;
  bool last = false;
  const int more = a != nullptr ? a->list().next_rows(id_, out, g_page_rows.load(), &last) : -1;
  xq_mutex_guard guard(mutex);
  if (more < 0) {
    status = -1;
    return;
  }
  output.shrink_step();
  output.text += out;
  if (more == 0) {
    // A live query whose stored rows are all out: its live values follow.
    handler_ = &tm_ws_protocol_TI::follow_step;
  } else if (last) {
    // A query with an end: the connection closes once its last page has been sent.
    status = -1;
  }
}

void tm_ws_protocol_TI::follow_step() {
  tm_dbti* a = session_.still_open() ? archive() : nullptr;
  follow_round(*this, a != nullptr ? &a->list() : nullptr, id_);
}
