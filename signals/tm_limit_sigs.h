// Limit signals: for a measurement signal S with a limit table the buffer makes six limit-value
// signals ("_maxv_S" ... "_minv_S") that hold the limits and can be written like any signal, and
// six limit-state signals ("_max_S" ... "_min_S") whose expressions compare S with its limits.
// Writes to a limit-value signal reach S's table through the calculation cycle and are kept in
// "vals.sqlite" (tm_saved_vals.h) across restarts.
//
// Above: the signal checks make the signals while the configuration's signals are registered;
// the calculation cycle applies the news of the limit-value signals after each distribution
// (tm_limit_apply) and saves the changed tables after each cycle (tm_limit_save). The cycle owns
// the set of changed signals that links the two. Below: the buffer's owning lists of limit
// signals, its built-in limit classes, and the limits lock (tm_limits_lock) that guards every
// limit table.
//
// Threads: making runs on the loading thread while the engine is stopped; apply and save run
// on the calculation thread. Apply takes the news lock (to take the pseudo-subscriber's list)
// and then, after releasing it, the limits lock; save takes the limits lock to copy a table and
// writes the database outside it.
#pragma once

#include <set>
#include <string>

#include "signals/tm_sig.h"

class tm_buff;
class tm_queue;
class tm_dbvals;
struct tm_auto_host;

namespace xqKIT {
class xq_log;
}

struct tm_limit_level_def {
  const char* value_prefix;  // identifier prefix of the limit-value signal
  const char* text_prefix;   // text prefix of both signals
  const char* state_prefix;  // identifier prefix of the limit-state signal
  const char* comparison;    // between the value signal and S in the state expression
  uint8_t group;             // display group of the state signal
};
// Level i: 0 maximum, 1 upper alarm, 2 upper warning, 3 lower warning, 4 lower alarm, 5 minimum.
const tm_limit_level_def& tm_limit_level(int i);

// The key of the buffer's pseudo-subscriber that receives the news of all limit-value signals
// (the address of its list of limit-value signals). Its news list is opened with the first
// limit signals (tm_queue::add_news_list; a second opening does nothing).
const void* tm_limit_subscriber(tm_queue& buff);
// Whether limit signals were made for the buffer.
bool tm_limit_signals_exist(tm_queue& buff);

// The twelve limit signals of source (which must have a limit table), in level order, each
// value signal before its state signal: the six limits are first read from the store into the
// source's table (all 0.0 without a row, or when the store fails: that failure is logged and
// does not stop the load); every value signal is registered, subscribed by the pseudo-
// subscriber and starts with its limit, status 0 and time 0; every state signal gets the
// expression "<value signal> <S" (upper levels) or "<value signal> >S" (lower levels), type 0,
// its level's group and limit class, and is archived when the source is. A failing registration
// throws (xq_exception_ref_init) and ends the call; what was made stays owned by the buffer.
void tm_limit_make_signals(tm_buff& buff, tm_sig& source, const tm_auto_host& host,
                           tm_dbvals& store);

// Limit application: the pseudo-subscriber's pending news; for every update of a limit-value
// signal its value (status and time are ignored) becomes that level of the source's table,
// under the limits lock, and the source joins changed. Nothing when no news are pending.
void tm_limit_apply(tm_queue& buff, std::set<tm_sig*>& changed);
// Limit saving: each changed signal's table, copied under the limits lock, is saved with the
// signal's precision as decimals; then changed is emptied. A database failure is logged (into
// log, the main log when null) and the remaining signals are still saved.
void tm_limit_save(std::set<tm_sig*>& changed, tm_dbvals& store, xqKIT::xq_log* log);
