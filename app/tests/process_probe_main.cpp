// A program built like tm_server, with short supervisor timings (restart 100 ms, stop bound
// 300 ms) and an application whose behaviour the environment variable TM_PROBE_APP chooses, for
// the cases the stand-in never shows:
//   "hang_stop"  its stop never returns (a stop that overruns its bound)
//   "end_exit0"  100 ms after the start a thread ends the application through the end hook and
//                ends the process with exit code 0, as an update does
//   "fault"      50 ms after the start a thread writes to address 0x10
//   "fail_start" its start returns 7
//   otherwise    it starts and stops normally
// Every start writes "probe: start" into the main log.
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/tm_main.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_sys.h"

using namespace xqKIT;

namespace {

void nap_ms(int ms) {
  struct timespec t = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

void* end_then_exit(void*) {
  nap_ms(100);
  const int ended = tm_end_application();
  xq_log_main().mes("probe: end_application " + std::to_string(ended));
  std::exit(0);
}

void* fault(void*) {
  nap_ms(50);
  // Read through a volatile so the compiler cannot see the address it stores to.
  volatile uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
  return nullptr;
}

class probe_app : public i_app_entry {
public:
  explicit probe_app(std::string mode) : mode_(std::move(mode)) {}
  int work_start() override {
    xq_log_main().mes("probe: start");
    if (mode_ == "end_exit0") xq_thread_start(&end_then_exit, nullptr);
    if (mode_ == "fault") xq_thread_start(&fault, nullptr);
    return mode_ == "fail_start" ? 7 : 0;
  }
  int stop() override {
    xq_log_main().mes("probe: stop");
    while (mode_ == "hang_stop") nap_ms(1000);
    return 0;
  }
  xq_mutex& restart_lock() override { return lock_; }

private:
  std::string mode_;
  xq_mutex lock_;
};

i_app_entry* create_probe() {
  const char* mode = std::getenv("TM_PROBE_APP");
  return new probe_app(mode != nullptr ? mode : "");
}

}  // namespace

int main(int argc, char** argv) {
  tm_process_timing timing;
  timing.restart_delay_ms = 100;
  timing.stop_bound_ms = 300;
  timing.kill_bound_ms = 2000;
  tm_process_timing_set(timing);
  return tm_main(argc, argv, &create_probe);
}
