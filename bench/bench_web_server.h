// What the web benchmarks share on the server side: the user "admin" in the users store, the
// web server on a free loopback port of the installation (plain HTTP, no websocket log),
// started and stopped around a benchmark's world, and one "tm_send" command read until its
// final answer. The installation itself (and every path the server reads) belongs to the caller.
#pragma once

#include <unistd.h>

#include <memory>
#include <random>
#include <string>

#include "bench/bench_raw_ws.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_thread_registry.h"
#include "testkit/tcp_peer.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"

class tm_buff;

namespace tm_bench {

// Writes users.xml with the one user "admin" of the group "admin" and loads it into the users
// store, which it returns.
inline tm_users_buff& load_admin_user() {
  xqKIT::xq_file_write_str(
      path_users_xml(),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n"
      "<user a=\"1\" n=\"admin\"></user>\r\n<group n=\"admin\"></group>\r\n</MAIN>",
      false);
  tm_users_buff& users = tm_users_buff::instance();
  users.load(false);
  return users;
}

// The web server of a benchmark. Declare it after the thread group (and after the signal
// buffer it serves) so that it goes first; stop() it earlier where the order matters.
struct web_server {
  web_server() = default;
  ~web_server() { stop(); }
  web_server(const web_server&) = delete;
  web_server& operator=(const web_server&) = delete;

  // Starts the server over buff (null: none) on a free port of 127.0.0.1, written to "all.cfg"
  // too; true once it accepts a connection (within 10 s).
  bool start(tm_buff* buff, xqKIT::xq_thread_registry& group) {
    port = tm_test::free_port();
    tm_ws_listen_override("127.0.0.1", port);
    xqKIT::xq_cfg cfg(path_all_cfg());
    cfg.set_str("HTTP_ADDR", "127.0.0.1");
    cfg.set_int("HTTP_PORT", port);
    cfg.set_int("HTTP_SSL", 0);
    cfg.set_int("HTTP_WSLOG", 0);
    cfg.save();
    ws.reset(new tm_ws(buff, &group, nullptr));
    ws->start();
    const int fd = tm_test::connect_to(port, 10000);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  // Stops the server and ends the listening override; nothing when it was not started.
  void stop() {
    if (!ws) return;
    ws->stop();
    ws.reset();
    tm_ws_listen_override(std::string(), 0);
  }

  std::unique_ptr<tm_ws> ws;
  int port = 0;
};

// One "tm_send" command (frame: "<session>*<command>$<length>#<text>") over a new connection,
// the answer's payloads read until they end with `end`: true then. False when the connection
// fails, a read waits longer than io_ms, the server closes first or, with a non-empty `fail`,
// the payloads hold that text.
inline bool send_command_until(int port, const std::string& frame, const std::string& end,
                               const std::string& fail, std::mt19937& random, int io_ms) {
  std::string rest;
  const int fd = ws_open(port, "tm_send", random, rest, io_ms);
  if (fd < 0) return false;
  bool done = false;
  if (send_all(fd, client_text_frame(frame, random))) {
    std::string payloads;
    for (;;) {
      take_frames(rest, payloads);
      if (payloads.size() >= end.size() &&
          payloads.compare(payloads.size() - end.size(), end.size(), end) == 0) {
        done = true;
        break;
      }
      if (!fail.empty() && payloads.find(fail) != std::string::npos) break;
      if (!read_some(fd, rest, io_ms)) break;
    }
  }
  close(fd);
  return done;
}

}  // namespace tm_bench
