// Bounded waits of the tests for something another thread or process does: a pause that sleeps
// the real time whatever clock the test installed, and a poll of a condition with a deadline.
//
// The deadline is counted in pauses, never read from a clock: tests that hold the test clock
// still or move it on their own wait just as long. Nothing measures time here; a wait only
// bounds how long a failing test takes to say so. Called from the thread that waits.
#pragma once

#include <cerrno>
#include <ctime>

namespace tm_test {

// Sleeps ms milliseconds of real time (signals do not cut it short).
inline void pause_ms(int ms) {
  if (ms <= 0) return;
  struct timespec t = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Asks pred every step_ms until it holds, for at most about limit_ms; the answer is pred()'s
// last value. The default bound is generous (slow emulated runs); a passing test ends the wait
// as soon as pred holds.
template <class P>
bool wait_until(P&& pred, int limit_ms = 20000, int step_ms = 5) {
  if (step_ms < 1) step_ms = 1;
  for (int waited = 0; waited < limit_ms; waited += step_ms) {
    if (pred()) return true;
    pause_ms(step_ms);
  }
  return pred();
}

// The wait of the socket and terminal tests: every 5 ms, at most ms (5 s by default).
template <class P>
bool wait_for(P&& done, int ms = 5000) {
  return wait_until(done, ms, 5);
}

}  // namespace tm_test
