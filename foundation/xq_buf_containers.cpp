/*
 * Lets several child parsers share one connection while the transport sees a single parser. A pass
 * begins with input in recv_buf and a call of process, which also settles what the send and
 * time-out methods answer afterwards. The passive container copies the input to its children and
 * joins their answers in an area of its own. The active container forwards calls to
 * children_[current_], and process moves that index when a child gives up the line. The listening
 * container inherits this but runs the whole list in one pass and discards output.
 */
#include "foundation/xq_buf_containers.h"

#include <cstring>

#include "foundation/xq_time.h"

namespace xqKIT {

namespace {

// The receive area of a passive container keeps this much less than the size it is given.
constexpr int k_passive_reserve = 10;
constexpr int64_t k_ns_per_ms = 1000000;
// "Poll at once": the smallest pending wait, which timeout_ms turns into 0 ms.
constexpr int64_t k_poll_ns = 1;
// Rounds in which every child answered xq_pass_end that an active container tolerates.
constexpr int k_idle_cycles_max = 3;

// Asks each child whether it belongs to the channel, so children that belong to components must
// still exist when a container is destroyed.
void delete_owned(std::vector<xq_buf_parser*>& children) {
  for (xq_buf_parser* child : children) {
    if (child != nullptr && child->owned_by_channel()) delete child;
  }
  children.clear();
}

}  // namespace

// ---- xq_buf_passive --------------------------------------------------------------------------

xq_buf_passive::xq_buf_passive(int size, const std::vector<xq_buf_parser*>& children)
    : recv_size_(size - k_passive_reserve > 0 ? size - k_passive_reserve : 0),
      recv_space_(recv_size_),
      wait_ms_(0),
      recv_data_(recv_size_ + 1),
      answer_len_(0),
      children_(children) {}

xq_buf_passive::~xq_buf_passive() { delete_owned(children_); }

uint8_t* xq_buf_passive::recv_buf() { return recv_data_.data; }

int xq_buf_passive::recv_space() { return recv_space_; }

int xq_buf_passive::process(int n) {
  // recv_space_ restarts at the full size and wait_ms_ at 0 because the loop can only lower the
  // one and raise the other; kept values would outlast the child that caused them.
  answer_len_ = 0;
  answer_parts_.clear();
  recv_space_ = recv_size_;
  wait_ms_ = 0;
  if (n > recv_size_) n = recv_size_;

  int result = xq_pass_continue;
  size_t finished = 0;
  for (xq_buf_parser* child : children_) {
    int k = child->recv_space();
    if (k > n) k = n;
    if (k > 0)
      std::memcpy(child->recv_buf(), recv_data_.data, static_cast<size_t>(k));
    else
      k = 0;
    const int r = child->process(k);
    // finished counts this pass alone: while a sibling goes on, a child that ended is called again
    // next time. Its space and wait are left out.
    if (r == xq_pass_end) {
      ++finished;
      continue;
    }
    const int space = child->recv_space();
    if (space < recv_space_) recv_space_ = space;
    const int wait = child->timeout_ms();
    if (wait > wait_ms_) wait_ms_ = wait;
    result = r;
  }
  // An empty list also ends here, as 0 equals 0.
  if (finished == children_.size()) return xq_pass_end;

  int total = 0;
  for (xq_buf_parser* child : children_) {
    const int len = child->send_len();
    if (len > 0) total += len;
  }
  if (total == 0) return result;

  answer_.assign(static_cast<size_t>(total), 0);
  size_t at = 0;
  for (xq_buf_parser* child : children_) {
    const int len = child->send_len();
    if (len <= 0) continue;
    const uint8_t* data = child->send_buf();
    // The area was filled with zeros, so a child with a length but no data sends zeros and later
    // parts keep their offsets.
    if (data != nullptr) std::memcpy(answer_.data() + at, data, static_cast<size_t>(len));
    at += static_cast<size_t>(len);
    answer_parts_.emplace_back(child, len);
    child->sent();
  }
  answer_len_ = total;
  return result;
}

uint8_t* xq_buf_passive::send_buf() { return answer_len_ > 0 ? answer_.data() : nullptr; }

int xq_buf_passive::send_len() { return answer_len_; }

void xq_buf_passive::sent() {
  std::vector<uint8_t>().swap(answer_);
  answer_len_ = 0;
  answer_parts_.clear();
}

void xq_buf_passive::mask_dump(uint8_t* copy, int len) {
  int at = 0;
  for (const std::pair<xq_buf_parser*, int>& part : answer_parts_) {
    if (part.second > len - at) break;
    part.first->mask_dump(copy + at, part.second);
    at += part.second;
  }
}

int xq_buf_passive::timeout_ms() { return wait_ms_; }

// ---- xq_buf_active ---------------------------------------------------------------------------

xq_buf_active::xq_buf_active(const std::vector<xq_buf_parser*>& children, int cycle_ms,
                             int pause_ms)
    : current_(0),
      children_(children),
      cycle_ns_(cycle_ms > 0 ? static_cast<int64_t>(cycle_ms) * k_ns_per_ms : 0),
      next_wait_ns_(0),
      finished_(0),
      idle_cycles_(0),
      cycle_start_(0),
      pause_ms_(pause_ms),
      line_state_(0) {
  if (cycle_ns_ != 0) cycle_start_ = xq_tick();
}

xq_buf_active::~xq_buf_active() { delete_owned(children_); }

uint8_t* xq_buf_active::recv_buf() {
  return children_.empty() ? nullptr : children_[current_]->recv_buf();
}

int xq_buf_active::recv_space() {
  return children_.empty() ? 0 : children_[current_]->recv_space();
}

int xq_buf_active::process(int n) {
  if (children_.empty()) return xq_pass_end;
  xq_buf_parser* c = children_[current_];
  int r = xq_pass_unchanged;
  // A skipped child leaves line_state_ as it was: with state 2, a child of level 1 is passed over
  // and the next is measured against 2 again.
  if (c->line_level() >= line_state_) {
    c->set_line_state(line_state_);
    r = c->process(n);
    line_state_ = c->line_state();
    if (r == xq_pass_continue) {
      if (pause_ms_ > 0 && c->send_len() > 0) sleep_ms(pause_ms_);
      return xq_pass_continue;
    }
    // A finished child ends only its turn; the connection goes on with the next child.
    if (r == xq_pass_end) {
      r = xq_pass_continue;
      ++finished_;
    }
  }

  // From here the transport's calls reach the next child. With several children, output therefore
  // goes out in the pass that prepared it only if its child answers xq_pass_continue.
  if (++current_ < children_.size()) {
    next_wait_ns_ = k_poll_ns;
    return r;
  }

  current_ = 0;
  if (finished_ != 0) {
    // A child skipped for its line level does not count, so such a round is not idle. The limit of
    // 3 is exceeded, and the connection ended, in the fourth idle round.
    if (static_cast<size_t>(finished_) >= children_.size()) ++idle_cycles_;
    finished_ = 0;
  }
  if (cycle_ns_ != 0) {
    const int64_t now = xq_tick();
    // With a 1000 ms cycle and a round of 300 ms, 700 ms remain; cycle_start_ moves to the moment
    // the next round is due, so the wait is not counted as part of it.
    const int64_t remaining = cycle_ns_ - (now - cycle_start_);
    if (remaining > 0) {
      next_wait_ns_ = remaining;
      cycle_start_ = now + remaining;
    } else {
      // The round overran its cycle: poll at once and count the next cycle from now.
      next_wait_ns_ = k_poll_ns;
      cycle_start_ = now;
    }
  }
  return idle_cycles_ > k_idle_cycles_max ? xq_pass_end : r;
}

uint8_t* xq_buf_active::send_buf() {
  return children_.empty() ? nullptr : children_[current_]->send_buf();
}

int xq_buf_active::send_len() { return children_.empty() ? 0 : children_[current_]->send_len(); }

void xq_buf_active::sent() {
  if (!children_.empty()) children_[current_]->sent();
}

void xq_buf_active::mask_dump(uint8_t* copy, int len) {
  if (!children_.empty()) children_[current_]->mask_dump(copy, len);
}

int xq_buf_active::timeout_ms() {
  if (next_wait_ns_ != 0) {
    // Division drops fractions: 1 ns becomes 0 ms, a poll. Clearing the field makes the next call
    // ask the child again.
    const int64_t ms = next_wait_ns_ / k_ns_per_ms;
    next_wait_ns_ = 0;
    return static_cast<int>(ms);
  }
  return children_.empty() ? 0 : children_[current_]->timeout_ms();
}

void xq_buf_active::stopped() {
  for (xq_buf_parser* child : children_) child->stopped();
}

void xq_buf_active::sleep_ms(int ms) { xq_sleep_ms(ms); }

// ---- xq_buf_listen ---------------------------------------------------------------------------

xq_buf_listen::xq_buf_listen(const std::vector<xq_buf_parser*>& children, int listen_ms)
    : xq_buf_active(children, listen_ms, 0) {}

int xq_buf_listen::process(int n) {
  // Here cycle_ns_ is the longest silence allowed and cycle_start_ the time of the last input, or
  // of construction before there was any.
  if (cycle_ns_ != 0) {
    const int64_t now = xq_tick();
    if (n > 0)
      cycle_start_ = now;
    else if (now - cycle_start_ > cycle_ns_)
      return xq_pass_end;  // the line stayed silent too long
  }

  int result = xq_pass_continue;
  finished_ = 0;
  for (xq_buf_parser* child : children_) {
    const int r = child->process(n);
    if (r == xq_pass_end) {
      ++finished_;
      // A finished child's answer must not go out either: the transport asks the first
      // child's send area after this pass.
      if (child->send_len() > 0) child->sent();
    } else {
      child->sent();
      result = r;
    }
  }
  current_ = 0;
  if (static_cast<size_t>(finished_) >= children_.size()) return xq_pass_end;
  return result;
}

}  // namespace xqKIT
