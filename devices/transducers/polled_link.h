// The link state of a polled device (PC6806, MS1218C, 3020 instruments): a count of requests since
// the last valid answer, 8 when a connection starts, one more for every request, 0 after a valid
// answer. After each exchange a count above 7 is lowered by one and the link is reported down
// (xqtm_OK::set_ok(false)) when it was up; otherwise it is reported up (set_ok(true)) when it was
// down. Eight requests in a row without a valid answer take the link down, one valid answer
// brings it back.
//
// While the device stays silent the count is held at 8 (request +1, evaluation -1), so it never
// grows and never wraps however long the device is away; request() also saturates.
//
// Threads: one object belongs to one channel thread (the engine or component that polls); no lock.
#pragma once

#include <cstdint>

#include "foundation/xq_buf_parser.h"

class polled_link {
 public:
  // Requests without a valid answer after which the link counts as down.
  static constexpr uint32_t start_count = 8;
  static constexpr uint32_t limit = 7;

  // Count 8, link down; nothing is reported.
  polled_link() = default;

  // A new connection: count 8, link down, nothing reported.
  void start() {
    count_ = start_count;
    up_ = false;
  }
  // One request sent that waits for an answer (saturates well below any wrap).
  void request() {
    if (count_ < 0x7FFFFFFFu) ++count_;
  }
  // A valid answer: count 0.
  void answered() { count_ = 0; }
  // After each exchange: a count above 7 is lowered by one and the link goes down (reported on
  // the change only); otherwise the link goes up (reported on the change only). ok may be null.
  // Returns the link flag after the evaluation.
  bool evaluate(xqKIT::xqtm_OK* ok) {
    if (count_ > limit) {
      --count_;
      if (up_) {
        up_ = false;
        if (ok != nullptr) ok->set_ok(false);
      }
    } else if (!up_) {
      up_ = true;
      if (ok != nullptr) ok->set_ok(true);
    }
    return up_;
  }
  // The connection ends: the link is reported down whatever its flag (ok may be null).
  void report_down(xqKIT::xqtm_OK* ok) {
    up_ = false;
    if (ok != nullptr) ok->set_ok(false);
  }

  bool up() const { return up_; }
  uint32_t count() const { return count_; }

 private:
  uint32_t count_ = start_count;
  bool up_ = false;
};
