// The timer pass of the signal engine: what the calculation cycle does with time besides the
// clock step (tm_engine::clock_step, which runs just before it): the failure pass that kicks
// components which stayed failed for "tbaddev" seconds, the processor load into _CPU, the
// calendar signals, and the _RESCON countdown that shows whether a standby is connected.
//
// Above: the buffer installs tm_timer_pass as its engine's timer pass (tm_engine::set_timer_pass);
// the engine calls it on the calculation thread at most every 100 ms of monotonic time (and in
// STOP's last cycle, on STOP's thread, after the engine's threads ended). Below: the buffer's
// lost-link map, its server-made signals (tm_auto_sigs.h), its redundancy link state, and the
// processor statistics (xq_cpu_load, whose file is a seam of xq_process.h). Its updates go to the
// input queue with one put_values, like any component's.
//
// Locks: the lost-link lock, the redundancy (link-state) lock and the input lock, one at a time
// and each alone; the thread group's lock for the flags. Components are kicked with no buffer
// lock held, so that a kick may report its state (set_ok) at once.
#pragma once

#include <cstdint>

#include "foundation/xq_process.h"

class tm_buff;

// What the timer pass keeps per buffer between passes (the pass times themselves are
// tm_buff::timer_pass_ns). Calculation thread only.
struct tm_timer_state {
  xqKIT::xq_cpu_load cpu;        // the previous reading of the processor statistics
  int32_t rescon_countdown = 1;  // _RESCON: the link is read at 1, then counted down from 10
};

// One timer pass at monotonic now_ns and wall-clock now_ms (ms since 1970):
// 1. failure pass: every component of the lost-link map failed for at least bad_device_s whole
//    seconds leaves the map and is kicked; nothing while the buffer stops or is stopped (a
//    component stopped by STOP must not be started again by a kick);
// 2. processor load, when more than 970 ms passed since the previous load pass: the load in
//    percent as _CPU {load, 0, now_ms}; a load of 0 or less (unreadable statistics) is not
//    written;
// 3. calendar, when any calendar signal is used: one update per used calendar signal whose value
//    changed;
// 4. _RESCON, while its countdown is armed: every tenth pass the link state is read and a new
//    value (1 while a standby is connected, link state 2; else 0) is written when it differs.
// Signals the buffer does not have are skipped. The updates reach the input queue together.
void tm_timer_pass(tm_buff& buff, int64_t now_ns, int64_t now_ms);
