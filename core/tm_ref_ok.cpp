/*
 * Keeps one component's validity as a stored record and mirrors it into a signal and a state item
 * of the buffer. The loading pass binds both in check; from then on set_ok turns each accepted
 * change into queued updates, while reset_ok alters the stored record alone. publish_ok later
 * brings the signal into line with what is stored. The stored buffer pointer separates the two
 * modes: while it is null the methods touch the record without a lock, because the mutex is
 * reached through the buffer.
 */
#include "core/tm_ref_ok.h"

#include "core/tm_buff_access.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

// The lock that guards a component's stored validity: the buffer's component thread group's.
xq_mutex& validity_mutex(tm_buff* buff) { return queue_of(buff)->thread_group().mutex(); }

}  // namespace

tm_ref_ok::tm_ref_ok(tm_ref* parent) : tm_ref(parent) {}

void tm_ref_ok::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  var_ok_ = attrs.get_str("var_ok");
}

void tm_ref_ok::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase == 1) {
    check_par_set(var_ok_, "var_ok");
    // Binding comes before registration, so a missing, reserved or already claimed signal raises
    // before the queue has been given the state record.
    tm_sig* sig = check_sig_own(buff, var_ok_, "var_ok", false);
    state_.ident = "_" + var_ok_;
    state_.current = muDS();
    state_.sig = sig;
    // The validity signal starts valid; its value follows the component from now on.
    sig->current.status &= ~tm_status::_aBAD;
    sig->pending.status &= ~tm_status::_aBAD;
    buff_ = buff;
    // The queue receives the address of a member, so this object must stay in place for as long as
    // the queue uses the item.
    queue_of(buff)->add_dig_item(&state_);
  } else if (phase == 2) {
    // set_ok reports changes only, so the initial failed state has to be announced here.
    queue_of(buff)->track_failed(false, this);
    queue_of(buff)->validity_components().push_back(this);
  }
}

std::string tm_ref_ok::display_name() { return var_ok_ + " " + tm_ref::display_name(); }

int tm_ref_ok::track_ok(bool ok) {
  (void)ok;
  return 0;
}

void tm_ref_ok::kick() {}

void tm_ref_ok::set_ok(bool ok) {
  if (buff_ == nullptr) {
    state_.current.value = ok ? 1.0 : 0.0;
    return;
  }
  tm_queue* queue = queue_of(buff_);
  muDS record;
  {
    tm_lock_guard guard(validity_mutex(buff_), tm_lock::thread_group);
    // Compared under the lock, so two threads reporting at once queue one change, not two.
    if ((state_.current.value != 0.0) == ok) return;
    // Leaving before the store keeps the old validity while the buffer stops.
    if (queue->is_stopping()) return;
    state_.current.time = xq_time_ms();
    state_.current.value = ok ? 1.0 : 0.0;
    // The copy lets the queueing below run without the lock and still carry a matching time and
    // value.
    record = state_.current;
  }
  queue->track_failed(ok, this);
  tm_upd_list values;
  push_update(values, state_.sig, record);
  queue->put_values(values);
  tm_dig_list states;
  states.push_back(tm_dig_update{&state_, record});
  queue->put_dig_values(states);
}

bool tm_ref_ok::is_ok() {
  if (buff_ == nullptr) return state_.current.value != 0.0;
  tm_lock_guard guard(validity_mutex(buff_), tm_lock::thread_group);
  return state_.current.value != 0.0;
}

// The next set_ok compares against v: after reset_ok(false), set_ok(true) is queued as a change
// and set_ok(false) returns early.
void tm_ref_ok::reset_ok(bool v) {
  if (buff_ == nullptr) {
    state_.current.value = v ? 1.0 : 0.0;
    state_.current.status = 0;
    return;
  }
  tm_lock_guard guard(validity_mutex(buff_), tm_lock::thread_group);
  state_.current.value = v ? 1.0 : 0.0;
  state_.current.status = 0;
}

void tm_ref_ok::publish_ok() {
  if (buff_ == nullptr || state_.sig == nullptr) return;
  tm_queue* queue = queue_of(buff_);
  double pending;
  {
    tm_lock_guard guard(queue->calc_mutex(), tm_lock::calc);
    pending = state_.sig->pending.value;
  }
  muDS record;
  {
    tm_lock_guard guard(validity_mutex(buff_), tm_lock::thread_group);
    // With 1 stored and 0 pending, a record holding 1 is queued; equal values need no update.
    if (pending == state_.current.value) return;
    state_.current.time = xq_time_ms();
    record = state_.current;
  }
  tm_upd_list values;
  push_update(values, state_.sig, record);
  queue->put_values(values);
}

bool tm_ref_ok::buffer_stopping() {
  if (buff_ == nullptr) return false;
  return queue_of(buff_)->is_stopping();
}
