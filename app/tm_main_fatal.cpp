#include "app/tm_main_fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Filled before the handler is installed and only read by it.
int g_log_fd = -1;
int32_t g_zone_offset = 0;
constexpr int k_signal_count = 65;  // Linux numbers signals 1-64
char g_signal_desc[k_signal_count][48];

// A small appender over a fixed buffer: nothing here allocates, locks or touches errno-setting
// library state, so it may run inside a signal handler.
struct out_buf {
  char* at;
  size_t left;  // room for characters, the final NUL excluded
  size_t len = 0;

  void put(char c) {
    if (left == 0) return;
    *at++ = c;
    --left;
    ++len;
  }
  void put(const char* text) {
    while (*text != '\0') put(*text++);
  }
  void put_unsigned(uint64_t value, unsigned width) {
    char digits[24];
    unsigned n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < sizeof digits);
    while (n < width) {
      put('0');
      --width;
    }
    while (n > 0) put(digits[--n]);
  }
  void put_signed(int64_t value) {
    if (value < 0) {
      put('-');
      put_unsigned(static_cast<uint64_t>(-(value + 1)) + 1, 0);
    } else {
      put_unsigned(static_cast<uint64_t>(value), 0);
    }
  }
  void put_hex(uintptr_t value) {
    put("0x");
    char digits[2 * sizeof(uintptr_t)];
    unsigned n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0 && n < sizeof digits);
    while (n > 0) put(digits[--n]);
  }
};

// Days since 1970-01-01 to the civil date (proleptic Gregorian), without the C library: the
// zone functions of the library take locks and may allocate.
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

void fatal_handler_prepare(int log_fd, int32_t zone_offset_seconds) {
  g_log_fd = log_fd;
  g_zone_offset = zone_offset_seconds;
  for (int sig = 1; sig < k_signal_count; ++sig) {
    const char* desc = strsignal(sig);
    if (desc == nullptr) desc = "";
    std::strncpy(g_signal_desc[sig], desc, sizeof g_signal_desc[sig] - 1);
    g_signal_desc[sig][sizeof g_signal_desc[sig] - 1] = '\0';
  }
}

bool fatal_handlers_install() {
  static const int fatal[] = {
    SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGSYS, SIGXCPU, SIGXFSZ,
#ifdef SIGEMT
    SIGEMT,
#endif
    SIGABRT, SIGQUIT,
  };
  bool ok = true;
  int first_errno = 0;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = &on_fatal_signal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int sig : fatal) {
    if (sigaction(sig, &action, nullptr) != 0 && ok) {
      ok = false;
      first_errno = errno;
    }
  }
  // A write to a socket whose peer has gone must fail with EPIPE at the writer, not end the
  // worker: the connection loops handle the failed write.
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0 && ok) {
    ok = false;
    first_errno = errno;
  }
  if (!ok) errno = first_errno;
  return ok;
}

size_t fatal_lines_format(char* buf, size_t size, int64_t local_ms, int sig, const void* addr) {
  if (buf == nullptr || size == 0) return 0;
  out_buf out{buf, size - 1};
  int64_t days = local_ms / 86400000;
  int64_t rest = local_ms % 86400000;
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  const int64_t yy = ((year % 100) + 100) % 100;
  out.put('\n');
  out.put_unsigned(static_cast<uint64_t>(yy), 2);
  out.put('.');
  out.put_unsigned(month, 2);
  out.put('.');
  out.put_unsigned(day, 2);
  out.put(' ');
  out.put_unsigned(static_cast<uint64_t>(rest / 3600000), 2);
  out.put(':');
  out.put_unsigned(static_cast<uint64_t>(rest / 60000 % 60), 2);
  out.put(':');
  out.put_unsigned(static_cast<uint64_t>(rest / 1000 % 60), 2);
  out.put('.');
  out.put_unsigned(static_cast<uint64_t>(rest % 1000), 3);
  out.put(" | ERR | ");
  out.put("-------- EMERGENCY COMPLETION -------------------------------- ");
  out.put("\n ");
  out.put("Addr:");
  out.put_hex(reinterpret_cast<uintptr_t>(addr));
  out.put(", Signal: ");
  out.put_signed(sig);
  out.put(": ");
  if (sig > 0 && sig < k_signal_count) out.put(g_signal_desc[sig]);
  out.put("\n ");
  out.put("backtrace not supported");
  *out.at = '\0';
  return out.len;
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  (void)context;
  struct timespec now;
  int64_t ms = 0;
  // The platform clock directly: a clock installed through the time seam may run any code.
  if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
    ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }
  ms += static_cast<int64_t>(g_zone_offset) * 1000;
  char text[512];
  const size_t len = fatal_lines_format(text, sizeof text, ms, sig,
                                        info != nullptr ? info->si_addr : nullptr);
  const int fd = g_log_fd >= 0 ? g_log_fd : STDERR_FILENO;
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, text + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  _exit(1);
}
