// The configuration test over "tm_send": the sample installation's conf.xml (argument 0) or a
// generated configuration of that many signals (the chain shape of the load benchmark) sent as
// a "test" command by a raw websocket client, every streamed check line read until the final
// "OK.", against the same check-mode load run directly through load_config into a buffer with a
// log file. The ratio is the price of the connection, the session check, the check log with its
// live view and the streaming on top of the load itself.
//
// Both sides include the destruction of the check's buffer, whose (empty) thread group waits
// one poll step of 100 ms before it looks at its members: for a configuration as small as the
// sample that wait is most of either time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <random>
#include <string>

#include "bench/bench_install.h"
#include "bench/bench_raw_ws.h"
#include "bench/bench_web_server.h"
#include "core/tm_config_load.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_thread_registry.h"
#include "signals/tm_buff.h"
#include "signals/tm_saved_vals.h"
#include "testkit/installation.h"
#include "web/tm_ws.h"
#include "web/tm_ws_conf.h"
#include "web/tm_ws_send.h"
#include "web/tm_ws_sessions.h"

namespace {

constexpr int k_io_ms = 20000;  // the longest wait for any one read

// The repository's folder, from this file's path (bench/ lies directly in it).
std::string repository_dir() {
  std::string here = __FILE__;
  const size_t slash = here.rfind('/');
  if (slash == std::string::npos) return "./";
  here.resize(slash);  // .../bench
  const size_t up = here.rfind('/');
  return up == std::string::npos ? std::string("./") : here.substr(0, up + 1);
}

// A sandboxed installation with the sample configuration's text and alias table; with server,
// also one user "admin" with a session and the web server on a loopback port with the
// configuration test as the "test" handler of "tm_send".
class conf_world {
public:
  conf_world(bool server, int signals) {
    const std::string sample = repository_dir() + "sample/";
    if (signals > 0) {
      conf = tm_bench::conf_chain_xml(signals);
    } else if (xqKIT::xq_file_read_str(sample + "conf.xml", conf) <= 0) {
      return;
    }
    std::string aliases;
    if (xqKIT::xq_file_read_str(sample + "bin/html/loc/aliases.json", aliases) <= 0) aliases = "{}";
    xqKIT::xq_dir_force(xqKIT::xq_path_parent(path_loc_json("aliases")));
    xqKIT::xq_file_write_str(path_loc_json("aliases"), aliases, false);
    component_aliases_forget();
    base_log.open(path_logs_dir(true) + "bench_check.log", 1000000, 0);
    if (!server) {
      ok = true;
      return;
    }
    tm_bench::load_admin_user();
    tm_ws_send_handlers handlers;
    handlers.test = [](tm_ws_protocol_SEND& c) { tm_ws_test_apply(c, 0); };
    tm_ws_send_set_handlers(handlers);
    if (!web.start(nullptr, group)) return;
    session = tm_ws_sessions::instance().open("admin", "h", "bench");
    ok = true;
  }
  ~conf_world() {
    if (web.ws) {
      web.stop();
      tm_ws_send_set_handlers(tm_ws_send_handlers());
    }
    base_log.close();
    tm_vals_store_close();
  }

  // One "test" over a new connection: true when the streamed lines ended with "OK.".
  bool test_once() {
    const std::string frame = session + "*test$" + std::to_string(conf.size()) + "#" + conf;
    return tm_bench::send_command_until(web.port, frame, "OK.", std::string(), random, k_io_ms);
  }

  // The same load in check mode, directly.
  bool load_once() {
    tm_buff buff(&base_log, true, true);
    return load_config(buff, conf, true, false) == 1;
  }

  tm_test::installation inst;
  xqKIT::xq_thread_registry group{50};
  tm_bench::web_server web;
  xqKIT::xq_log base_log;
  std::mt19937 random{12345};
  std::string conf;
  std::string session;
  bool ok = false;
};

void test_ours(benchmark::State& state) {
  conf_world w(true, static_cast<int>(state.range(0)));
  if (!w.ok) {
    state.SkipWithError("the sample installation or the web server is not ready");
    return;
  }
  int64_t failed = 0;
  for (auto _ : state) {
    if (!w.test_once()) ++failed;
  }
  if (failed > 0) state.SkipWithError("a test did not end with OK.");
}

void test_baseline(benchmark::State& state) {
  conf_world w(false, static_cast<int>(state.range(0)));
  if (!w.ok) {
    state.SkipWithError("the sample installation or the web server is not ready");
    return;
  }
  int64_t failed = 0;
  for (auto _ : state) {
    if (!w.load_once()) ++failed;
  }
  if (failed > 0) state.SkipWithError("the load failed");
}

}  // namespace

BENCHMARK(test_ours)->Name("conf_test/ours")->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(test_baseline)->Name("conf_test/baseline")->Arg(0)->Arg(10000)
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);
