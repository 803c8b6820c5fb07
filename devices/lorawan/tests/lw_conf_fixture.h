// A whole configuration with a "port", its channel and a "LoRaWANen" loaded into the signal
// buffer of a temporary installation (and started when asked), for the component's tests: the
// configuration text is built from the channel element, the component's keys and its children;
// the component is found among the buffer's components to look at its queues under its mutex.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/tm_config_load.h"
#include "devices/lorawan/tm_lorawan.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_sig.h"
#include "signals/tm_stored.h"
#include "testkit/device_e2e.h"
#include "testkit/installation.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/udp_peer.h"
#include "testkit/wait.h"

namespace lw_test {

// The signals of the configurations: D1 and D2 discrete, M1 and M2 measured, P1 discrete.
inline std::string signals_xml() {
  std::string s;
  for (const char* n : {"PORT", "CH", "LINK", "D1", "D2", "P1"}) {
    s += "  <ref tp=\"sig\" a=\"1\" var=\"" + std::string(n) + "\"/>\n";
  }
  for (const char* n : {"M1", "M2"}) {
    s += "  <ref tp=\"sig\" a=\"1\" var=\"" + std::string(n) + "\" sigtp=\"2\" sigpr=\"3\"/>\n";
  }
  return s;
}

inline std::string par(const std::string& keys) {
  return "  <ref tp=\"LoRaWANenPAR\" a=\"1\" " + keys + "/>\n";
}

// The configuration: the signals, the port with the channel and the component with its keys and
// children; with under_port false the component stands beside the port.
inline std::string conf_xml(const std::string& channel, const std::string& keys,
                            const std::string& children, bool under_port = true) {
  const std::string modem = " <ref tp=\"LoRaWANen\" a=\"1\" var_ok=\"LINK\" " + keys + ">\n" +
                            children + " </ref>\n";
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\">\n" +
      signals_xml() + "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log_sz=\"100\">\n" +
      channel + (under_port ? modem : "") + "</ref>\n" + (under_port ? "" : modem) + "</REFs>\n";
  return s;
}

class conf_fixture : public tm_test::device_e2e {
 protected:
  void run(const std::string& xml) {
    ASSERT_NO_FATAL_FAILURE(device_e2e::run(xml));
    ASSERT_NE(modem(), nullptr);
  }
  std::string modem_log() { return tm_test::read_file(path_log_file("LINK", false)); }

  tm_LoRaWANen* modem() {
    for (size_t i = 0; buff && i < buff->component_count(); ++i) {
      tm_LoRaWANen* m = dynamic_cast<tm_LoRaWANen*>(buff->component(i));
      if (m != nullptr) return m;
    }
    return nullptr;
  }

  // Values handed to signals as a component hands them (valid, now), in one list.
  void put(const std::vector<std::pair<std::string, double>>& values) {
    tm_upd_list list;
    for (const auto& v : values) {
      tm_sig* s = buff->find_sig(v.first);
      ASSERT_NE(s, nullptr) << v.first;
      push_update(list, s, muDS{v.second, 0, 0, clock.time_ms()});
    }
    buff->put_values(list);
  }
  // The number of values in an event queue of the component (0..3).
  size_t queued(int queue) {
    xqKIT::xq_mutex_guard g(modem()->mutex());
    return modem()->queued(queue);
  }
  // Whether the component thread ran its start (the periodic table is made).
  bool thread_ready(size_t periodic) {
    xqKIT::xq_mutex_guard g(modem()->mutex());
    return modem()->periodic().size() == periodic;
  }
  bool wait_link(double v) { return wait_state("LINK", v); }
};

}  // namespace lw_test
