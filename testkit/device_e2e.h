// The running installation of the end-to-end tests of device components: a conf.xml text
// loaded with the real loader into a signal buffer of a temporary installation and started in
// work mode, the platform's clock behind a shift the test moves, a loopback NTP server that
// never answers (the engine's ntpget thread asks it), a socat pseudo-terminal pair for serial
// lines, and the signal look-ups and bounded waits those tests share. The pieces of conf.xml the
// tests build their configurations from come with it.
//
// Called from the test thread only; the buffer's own threads run meanwhile.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/tm_config_load.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_sig.h"
#include "signals/tm_stored.h"
#include "testkit/channel_fixture.h"
#include "testkit/installation.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/udp_peer.h"
#include "testkit/wait.h"

namespace tm_test {

// Whether socat, which makes the pseudo-terminal pairs of the serial tests, is installed.
inline bool socat_available() { return access("/usr/bin/socat", X_OK) == 0; }

// ---- Pieces of conf.xml ----------------------------------------------------------------------

// A plain signal (link and channel states) or a measured one with three decimals.
inline std::string conf_signal(const std::string& name, bool measured) {
  return "  <ref tp=\"sig\" a=\"1\" var=\"" + name + "\"" +
         (measured ? " sigtp=\"2\" sigpr=\"3\"" : "") + "/>\n";
}

// A "canalTCP" with the validity signal "CH": a client of 127.0.0.1:port, or a server on it.
inline std::string conf_tcp_channel(int port, bool server = false) {
  return std::string(" <ref tp=\"canalTCP\" a=\"1\" var_ok=\"CH\"") + (server ? " svr=\"1\"" : "") +
         " ip=\"127.0.0.1\" port=\"" + std::to_string(port) + "\"/>\n";
}

// A "canalSerial" with the validity signal "CH" on the device at the speed, 8 bits, no parity.
inline std::string conf_serial_channel(const std::string& device, int baud = 115200) {
  return " <ref tp=\"canalSerial\" a=\"1\" var_ok=\"CH\" cfn=\"" + device + "\" cbod=\"" +
         std::to_string(baud) + "\" cbit=\"8\" cpar=\"0\"/>\n";
}

// ---- The installation --------------------------------------------------------------------------

class device_e2e : public ::testing::Test {
 protected:
  static constexpr int wait_ms = 20000;

  device_e2e() {
    previous_clock_ = xqKIT::xq_clock_use(&clock);
    tm_vals_store_close();
    tm_stored_table::reset_first_restore();
    log.open(inst.dir.file("e2e.log"), 100000000, 0);
  }
  // The buffer stops (its channels and components with it) before the pty pair goes.
  ~device_e2e() override {
    if (buff && started_) buff->stop();
    buff.reset();
    pty.stop();
    tm_vals_store_close();
    log.close();
    xqKIT::xq_clock_use(previous_clock_);
  }

  // Loads the configuration into a new buffer: 1 when it loads, 0 with the messages in the
  // main log.
  int load(const std::string& xml) {
    EXPECT_TRUE(xqKIT::xq_file_write_str(path_conf_xml(), xml, false));
    buff.reset(new tm_buff(&log, false, false));
    return load_config(*buff, std::string(), false, true);
  }
  // Loads and starts the configuration.
  void run(const std::string& xml) {
    ASSERT_EQ(load(xml), 1) << main_log();
    buff->engine().set_thread_step_ms(2);
    buff->start(0);
    started_ = true;
  }
  std::string main_log() { return read_file(inst.dir.file("e2e.log")); }

  // The signal's current record, read under the calculation lock.
  muDS current(const std::string& ident) {
    tm_sig* s = buff->find_sig(ident);
    if (s == nullptr) {
      ADD_FAILURE() << "no signal " << ident;
      return muDS{};
    }
    tm_lock_guard g(buff->calc_mutex(), tm_lock::calc);
    return s->current;
  }
  bool valid(const std::string& ident) { return (current(ident).status & 0x80) == 0; }
  // Waits until the signal holds the value with a valid status.
  bool wait_value(const std::string& ident, double v, int ms = wait_ms) {
    return wait_until(
        [&] {
          const muDS r = current(ident);
          return r.value == v && (r.status & 0x80) == 0;
        },
        ms);
  }
  bool wait_invalid(const std::string& ident, int ms = wait_ms) {
    return wait_until([&] { return !valid(ident); }, ms);
  }
  // Waits until the signal (a validity signal as a rule) holds the value, whatever its status.
  bool wait_state(const std::string& ident, double v, int ms = wait_ms) {
    return wait_until([&] { return current(ident).value == v; }, ms);
  }
  // A value handed to the signal as a component hands it (valid, now).
  void put(const std::string& ident, double v) {
    tm_sig* s = buff->find_sig(ident);
    ASSERT_NE(s, nullptr) << ident;
    tm_upd_list list;
    push_update(list, s, muDS{v, 0, 0, clock.time_ms()});
    buff->put_values(list);
  }
  // The end (at most keep bytes) of the own log of the component with that validity signal.
  static std::string log_end(const std::string& var_ok, size_t keep = 4000) {
    const std::string text = read_file(path_log_file(var_ok, false));
    return text.size() > keep ? text.substr(text.size() - keep) : text;
  }

  installation inst;
  shifted_clock clock;
  ntp_peer ntp;
  xqKIT::xq_log log;
  std::unique_ptr<tm_buff> buff;
  pty_pair pty;

 private:
  bool started_ = false;
  xqKIT::i_clock* previous_clock_ = nullptr;
};

}  // namespace tm_test
