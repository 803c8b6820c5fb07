// The evaluation state of one signal buffer's expressions.
#include "signals/tm_expr_state.h"

tm_expr_state::tm_expr_state() = default;

void tm_expr_state::clear_pauses() {
  pause_deadlines.clear();
  pause_running.clear();
  pause_expired.clear();
}

void tm_expr_state::take_due_pauses(int64_t now, bool all, std::vector<tm_sig*>& due) {
  while (!pause_deadlines.empty()) {
    const auto first = pause_deadlines.begin();
    if (!all && first->first > now) break;
    tm_sig* s = first->second;
    pause_deadlines.erase(first);
    pause_expired.insert(s);
    due.push_back(s);
  }
}

bool tm_expr_state::pause_take_expired(tm_sig* s) {
  if (pause_expired.erase(s) == 0) return false;
  pause_running.erase(s);
  return true;
}

void tm_expr_state::pause_arm(tm_sig* s, int64_t deadline) {
  if (!pause_running.insert(s).second) erase_deadlines(s);
  pause_deadlines.emplace(deadline, s);
}

void tm_expr_state::pause_cancel(tm_sig* s) {
  pause_expired.erase(s);
  if (pause_running.erase(s) != 0) erase_deadlines(s);
}

// Linear in the number of pending pauses: the table is ordered by deadline, not by signal.
void tm_expr_state::erase_deadlines(tm_sig* s) {
  for (auto it = pause_deadlines.begin(); it != pause_deadlines.end();) {
    if (it->second == s)
      it = pause_deadlines.erase(it);
    else
      ++it;
  }
}
