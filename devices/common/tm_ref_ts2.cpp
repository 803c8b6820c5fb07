#include "devices/common/tm_ref_ts2.h"

#include "core/tm_buff_access.h"
#include "signals/tm_locks.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

// Takes the pair lock for one setter or getter call when the halves run on different threads.
class pair_guard {
public:
  explicit pair_guard(bool locked) : locked_(locked) {
    if (locked_) tm_pair_lock().lock();
  }
  ~pair_guard() {
    if (locked_) tm_pair_lock().unlock();
  }
  pair_guard(const pair_guard&) = delete;
  pair_guard& operator=(const pair_guard&) = delete;

private:
  bool locked_;
};

}  // namespace

xq_mutex& tm_pair_lock() {
  static xq_mutex lock;
  return lock;
}

namespace {
// Made at program start, before any device thread can ask for it.
xq_mutex& pair_lock_at_start = tm_pair_lock();
}  // namespace

tm_ref_ts2::tm_ref_ts2(tm_ref* parent) : tm_ref(parent) {}

void tm_ref_ts2::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  sig_name_ = attrs.get_str("isig");
  if (sig_name_.empty()) sig_name_ = attrs.get_str("sig");
  its_ = attrs.get_int("its");
  ito_ = attrs.get_int("ito");
  ict_ = attrs.get_int("ict");
}

std::string tm_ref_ts2::sig_text(const char* message_key, const std::string& name) {
  std::string text = par_text(message_key, "isig");
  xq_locstr::replace(text, "%sig_var%", name);
  return text;
}

void tm_ref_ts2::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase == 1) {
    require_container();
    check_par_int(ito_, 0, 1000, "ito", 0);
    check_par_int(ict_, 0, 2, "ict", 0);
    buff_ = buff;
    tables_ = reg_tables_of(buff);
    if (ict_ == 2) {
      check_par_int(its_, 0, 60, "its");
      // The first half owns the signal; the second only names it.
      sig_ = check_sig(buff, sig_name_, "isig", false);
    } else {
      sig_ = check_sig_own(buff, sig_name_, "isig", false);
      if (ict_ == 1) {
        check_par_int(its_, 0, 60, "its");
        // Reached only for a signal with several sources: check_sig_own refuses a second writer
        // of any other signal.
        auto found = tables_->pairs.find(sig_);
        if (found != tables_->pairs.end()) {
          raise_conflict(found->second, sig_text("refCheckTsNR", sig_name_), 1);
        }
        tables_->pairs[sig_] = this;
      } else {
        its_ = 0;
      }
    }
    if (its_ != 0) its_ = -1000 * its_;
  } else if (phase == 2 && ict_ == 2) {
    auto found = tables_->pairs.find(sig_);
    if (found == tables_->pairs.end()) raise_error(sig_text("refCheckTsNRno", sig_name_), 1);
    tm_ref_ts2* first = found->second;
    // Tested before the two are joined: the earlier second half must not be lost unnoticed.
    if (first->partner_ != nullptr) {
      raise_conflict(first->partner_, sig_text("refCheckTsNZ", first->sig_name_), 1);
    }
    partner_ = first;
    first->partner_ = this;
  }
}

void tm_ref_ts2::bind_as(source from, bool locked) {
  source_ = from;
  hold_ = its_ != 0;
  locked_ = locked;
}

bool tm_ref_ts2::signal_invalid() const {
  if (sig_ == nullptr || buff_ == nullptr) return false;
  tm_lock_guard g(queue_of(buff_)->calc_mutex(), tm_lock::calc);
  return (sig_->current.status & tm_status::_aBAD) != 0;
}

int tm_ref_ts2::set_input(int bit) {
  const int b = bit != 0 ? 1 : 0;
  pair_guard g(locked_);
  if (hold_ && partner_ != nullptr) {
    // The hold belongs to this half alone; only its own thread changes it.
    if (b == 0 && partner_->input() == 0) {
      if (its_ < 0) its_ = -its_;  // both inputs 0: the hold starts
    } else if (its_ > 0) {
      its_ = -its_;  // an input is 1 again: nothing to wait for
    }
  }
  store_bit(b);
  return b;
}

int tm_ref_ts2::get_value(muDS& record) {
  if (source_ == source::single || partner_ == nullptr) {
    record.value = input() != 0 ? 1.0 : 0.0;
    return 1;
  }
  // The status is read before the pair lock is taken, so that no lock is ever taken under it.
  const bool pending = hold_ && its_ > 0;
  const bool invalid = pending && signal_invalid();
  {
    pair_guard g(locked_);
    const int own = input();
    const int other = partner_->input();
    record.value = (source_ == source::own ? own : other) != 0 ? 1.0 : 0.0;
    if (own != other) {
      record.status &= ~tm_status::_aUNC;
    } else {
      record.status |= tm_status::_aUNC;
    }
  }
  if (!pending) return 1;
  if (!invalid && xq_time_ms() < change_time_ + its_) return 0;
  its_ = -its_;
  return 1;
}

void bind_ts2_pairs(tm_ts2_pair_table& pairs) {
  struct clear_at_end {
    tm_ts2_pair_table& t;
    ~clear_at_end() { t.clear(); }
  } clear{pairs};
  for (auto& entry : pairs) {
    tm_ref_ts2* first = entry.second;
    tm_ref_ts2* second = first->partner_;
    if (second == nullptr) {
      first->raise_error(tm_ref_ts2::sig_text("refCheckTsNZno", first->sig_name_), 1);
    }
    const bool locked = first->owner_context() != second->owner_context();
    first->bind_as(tm_ref_ts2::source::own, locked);
    second->bind_as(tm_ref_ts2::source::partner, locked);
  }
}
