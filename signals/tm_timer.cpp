// The timer pass: failure pass, processor load, calendar signals and the _RESCON countdown.
#include "signals/tm_timer.h"

#include <atomic>
#include <map>
#include <vector>

#include "signals/tm_auto_sigs.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"

namespace {


// The load is computed over about a second of ticks; a shorter span gives too few to count.
constexpr int64_t cpu_pass_gap_ns = 970000000LL;
// _RESCON is read at every tenth pass (the passes are at least 100 ms apart).
constexpr int32_t rescon_passes = 10;
// Link state of the redundancy link while a standby is connected to this main.
constexpr int8_t link_standby_connected = 2;

void failure_pass(tm_buff& buff, int64_t now_ms) {
  if (buff.is_stopping() || buff.is_stopped()) return;
  std::vector<i_validity*> due;
  {
    tm_lock_guard g(buff.lost_link_mutex(), tm_lock::lost_link);
    std::map<i_validity*, int64_t>& lost = buff.lost_links();
    const int64_t limit_s = buff.bad_device_s;
    for (auto it = lost.begin(); it != lost.end();) {
      if ((now_ms - it->second) / 1000 >= limit_s) {
        due.push_back(it->first);
        it = lost.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock: a kick that reports the component's state at once goes through the
  // validity tracking (lost-link lock) and the input queue (input lock), which must not nest.
  for (i_validity* c : due) c->kick();
}

void cpu_step(tm_buff& buff, int64_t now_ns, int64_t now_ms, tm_upd_list& out) {
  if (now_ns - buff.timer_pass_ns[1] <= cpu_pass_gap_ns) return;
  buff.timer_pass_ns[1] = now_ns;
  const double load = buff.timer_state().cpu.get();
  if (load <= 0.0) return;
  tm_sig* cpu = tm_system_signal(buff, sys_CPU);
  if (cpu != nullptr) push_update(out, cpu, muDS{load, 0, 0, now_ms});
}

void rescon_step(tm_buff& buff, int64_t now_ms, tm_upd_list& out) {
  if (!tm_auto_rescon_armed(buff)) return;
  int32_t& countdown = buff.timer_state().rescon_countdown;
  if (countdown > 1) {
    --countdown;
    return;
  }
  countdown = rescon_passes;
  const double value = buff.link_state() == link_standby_connected ? 1.0 : 0.0;
  tm_sig* rescon = tm_system_signal(buff, sys_RESCON);
  // The current record is written only by the calculation cycle, which runs this pass.
  if (rescon != nullptr && rescon->current.value != value) {
    push_update(out, rescon, muDS{value, 0, 0, now_ms});
  }
}

}  // namespace

void tm_timer_pass(tm_buff& buff, int64_t now_ns, int64_t now_ms) {
  failure_pass(buff, now_ms);
  tm_upd_list out;
  cpu_step(buff, now_ns, now_ms, out);
  if (tm_auto_calendar_needed(buff)) tm_auto_calendar_updates(buff, now_ms, out);
  rescon_step(buff, now_ms, out);
  buff.put_values(out);
}
