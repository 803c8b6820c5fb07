// The web server's test kit: running processes (curl, openssl, the python websocket clients),
// the frames such a client reports, and the fixture that runs a web server on loopback in a
// sandboxed installation with a few users of known passwords and rights.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_digest.h"
#include "foundation/xq_file.h"
#include "foundation/xq_thread_registry.h"
#include "foundation/xq_time.h"
#include "testkit/installation.h"
#include "testkit/tcp_peer.h"
#include "testkit/temp_dir.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/wait.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"
#include "web/tm_ws_sessions.h"

namespace tm_web_test {

using tm_test::read_file;
using tm_test::wait_until;

// ---- Running processes ------------------------------------------------------------------------
struct run_result {
  int code = -1;
  std::string out;
};

inline run_result run(const std::string& command) {
  run_result r;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// Whether python's JSON reader takes the text.
inline bool valid_json(const std::string& text) {
  return run("printf %s " + sh_quote(text) +
             " | /usr/bin/python3 -c 'import json,sys; json.loads(sys.stdin.buffer.read().decode())'")
             .code == 0;
}

inline std::string hex_of(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

inline std::string client_hash(const std::string& password, const std::string& user) {
  return xqKIT::xq_sha256_hex_std(password + user);
}

// A websocket client: connects with the sub-protocol, sends the messages (hex; pieces joined by
// "+" go as the fragments of one message) in order, then
// prints every message it receives ("FRAME", its byte length, the seconds since it sent, its
// bytes in hex) until the server closes ("CLOSED").
const char* const k_ws_peer = R"PY(
import asyncio, sys, time, websockets
async def main():
    uri, proto = sys.argv[1], sys.argv[2]
    try:
        async with websockets.connect(uri, subprotocols=[proto], max_size=None, compression=None,
                                      ping_interval=None, open_timeout=30, close_timeout=1) as ws:
            print("OPEN", flush=True)
            for m in sys.argv[3:]:
                parts = [bytes.fromhex(x).decode('utf-8') for x in m.split('+')]
                await ws.send(parts[0] if len(parts) == 1 else parts)
            t0 = time.monotonic()
            while True:
                try:
                    r = await asyncio.wait_for(ws.recv(), 60)
                except websockets.ConnectionClosed:
                    print("CLOSED", flush=True)
                    return
                except asyncio.TimeoutError:
                    print("NOCLOSE", flush=True)
                    return
                b = r.encode('utf-8') if isinstance(r, str) else r
                print("FRAME %d %.3f %s" % (len(b), time.monotonic() - t0, b.hex()), flush=True)
    except Exception as e:
        print("ERROR %s" % type(e).__name__, flush=True)
asyncio.run(main())
)PY";

struct frame {
  size_t bytes;
  double seconds;
  std::string text;
};

struct ws_result {
  std::vector<frame> frames;
  bool open = false;
  bool closed = false;
  std::string raw;
};

inline std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline ws_result parse_ws(const std::string& out) {
  ws_result r;
  r.raw = out;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line == "OPEN") r.open = true;
    if (line == "CLOSED") r.closed = true;
    if (line.compare(0, 6, "FRAME ") == 0) {
      frame f;
      char text[32] = {0};
      const size_t sp1 = line.find(' ', 6);
      const size_t sp2 = line.find(' ', sp1 + 1);
      f.bytes = std::stoul(line.substr(6, sp1 - 6));
      f.seconds = std::stod(line.substr(sp1 + 1, sp2 - sp1 - 1));
      f.text = sp2 == std::string::npos ? std::string() : unhex(line.substr(sp2 + 1));
      (void)text;
      r.frames.push_back(f);
    }
  }
  return r;
}

// A websocket client driven line by line: "S <hex>" sends a text message (hex pieces joined by
// "+" go as the fragments of one message), "C" closes. It prints "OPEN", then every message it
// receives as "FRAME <length> <seconds> <hex>" and "CLOSED" when the server closes.
const char* const k_ws_live_peer = R"PY(
import asyncio, sys, time, websockets
async def main():
    uri, proto = sys.argv[1], sys.argv[2]
    loop = asyncio.get_running_loop()
    try:
        async with websockets.connect(uri, subprotocols=[proto], max_size=None, compression=None,
                                      ping_interval=None, open_timeout=30, close_timeout=1,
                                      max_queue=None) as ws:
            print("OPEN", flush=True)
            t0 = time.monotonic()
            async def reader():
                try:
                    while True:
                        r = await ws.recv()
                        b = r.encode('utf-8') if isinstance(r, str) else r
                        print("FRAME %d %.3f %s" % (len(b), time.monotonic() - t0, b.hex()), flush=True)
                except websockets.ConnectionClosed:
                    print("CLOSED", flush=True)
            task = asyncio.ensure_future(reader())
            while True:
                line = await loop.run_in_executor(None, sys.stdin.readline)
                if not line or line.strip() == "C":
                    break
                cmd, _, arg = line.strip().partition(' ')
                if cmd == "S":
                    parts = [bytes.fromhex(x).decode('utf-8') for x in arg.split('+')] if arg else ['']
                    try:
                        await ws.send(parts[0] if len(parts) == 1 else parts)
                    except websockets.ConnectionClosed:
                        pass
            if not task.done():
                await ws.close()
                await task
    except Exception as e:
        print("ERROR %s" % type(e).__name__, flush=True)
asyncio.run(main())
)PY";

// The live peer as a child process with pipes both ways. Frames are read as they come.
class ws_live_peer {
public:
  ws_live_peer(const std::string& script, int port, const std::string& protocol) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) dup2(null_fd, 2);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
      execl("/usr/bin/python3", "python3", script.c_str(), url.c_str(), protocol.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~ws_live_peer() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      // the child ends when its input closes; a stuck one is killed
      for (int i = 0; i < 400; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) { pid_ = -1; break; }
        tm_test::pause_ms(5);
      }
      if (pid_ > 0) { kill(pid_, SIGKILL); waitpid(pid_, nullptr, 0); }
    }
    if (from_ >= 0) close(from_);
  }
  ws_live_peer(const ws_live_peer&) = delete;
  ws_live_peer& operator=(const ws_live_peer&) = delete;

  // Waits until the connection is open (false when it failed or closed).
  bool wait_open(int limit_ms = 20000) {
    while (!open_ && !closed_ && !failed_) {
      if (!read_line(limit_ms)) return false;
    }
    return open_;
  }
  // Sends one text message (pieces are sent as the fragments of one message).
  void send(const std::string& text) { command("S " + (text.empty() ? std::string() : hex_of(text))); }
  void send_fragments(const std::vector<std::string>& pieces) {
    std::string arg;
    for (const std::string& p : pieces) arg += (arg.empty() ? "" : "+") + hex_of(p);
    command("S " + arg);
  }
  void close_connection() { command("C"); }
  // The next frame received, waiting at most limit_ms; false when none came (see closed()).
  bool next(frame& f, int limit_ms = 20000) {
    while (frames_.empty() && !closed_ && !failed_) {
      if (!read_line(limit_ms)) break;
    }
    if (frames_.empty()) return false;
    f = frames_.front();
    frames_.erase(frames_.begin());
    return true;
  }
  // Waits until the server closed the connection (frames received meanwhile stay queued).
  bool wait_closed(int limit_ms = 20000) {
    while (!closed_ && !failed_) {
      if (!read_line(limit_ms)) break;
    }
    return closed_;
  }
  bool closed() const { return closed_; }
  size_t queued() const { return frames_.size(); }

private:
  void command(const std::string& line) {
    const std::string l = line + "\n";
    if (to_ >= 0) {
      ssize_t w = write(to_, l.data(), l.size());
      (void)w;
    }
  }
  // Reads one line of the child's output within limit_ms; false on time-out or end.
  bool read_line(int limit_ms) {
    for (;;) {
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        take(line);
        return true;
      }
      struct pollfd p = {from_, POLLIN, 0};
      if (poll(&p, 1, limit_ms) <= 0) return false;
      char buf[65536];
      const ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) {
        failed_ = true;
        return false;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  void take(const std::string& line) {
    if (line == "OPEN") open_ = true;
    if (line == "CLOSED") closed_ = true;
    if (line.compare(0, 6, "ERROR ") == 0) failed_ = true;
    if (line.compare(0, 6, "FRAME ") == 0) {
      ws_result r = parse_ws(line);
      if (!r.frames.empty()) frames_.push_back(r.frames.front());
    }
  }
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
  std::vector<frame> frames_;
  bool open_ = false;
  bool closed_ = false;
  bool failed_ = false;
};

// ---- The server in a sandbox ------------------------------------------------------------------
class web_server : public ::testing::Test {
protected:
  tm_test::installation inst;
  tm_test::main_log_file main_log{inst.dir.file("main.log")};
  xqKIT::xq_thread_registry group{50};
  std::unique_ptr<tm_ws> ws;
  int port = 0;
  std::string peer;
  std::string live_script;

  // A live client on the sub-protocol (wait_open before sending).
  std::unique_ptr<ws_live_peer> live(const std::string& protocol) {
    return std::unique_ptr<ws_live_peer>(new ws_live_peer(live_script, port, protocol));
  }

  void SetUp() override {
    peer = inst.dir.file("ws_peer.py");
    xqKIT::xq_file_write_str(peer, k_ws_peer, false);
    live_script = inst.dir.file("ws_live_peer.py");
    xqKIT::xq_file_write_str(live_script, k_ws_live_peer, false);
    // users: admin (every right), oper (client), viewer (no page), dis_reader (right 17),
    // op_x (a name with "_", configurator)
    xqKIT::xq_file_write_str(
        path_users_xml(),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n"
        "<user a=\"1\" n=\"admin\"></user>\r\n"
        "<user a=\"1\" n=\"oper\" g=\"clients\"></user>\r\n"
        "<user a=\"1\" n=\"viewer\" g=\"none\"></user>\r\n"
        "<user a=\"1\" n=\"dis_reader\" g=\"dis\"></user>\r\n"
        "<user a=\"1\" n=\"op_x\" g=\"conf\"></user>\r\n"
        "<group n=\"admin\"></group>\r\n<group n=\"clients\" r=\"22\"></group>\r\n"
        "<group n=\"none\" r=\"1\"></group>\r\n<group n=\"dis\" r=\"17\"></group>\r\n"
        "<group n=\"conf\" r=\"21\"></group>\r\n</MAIN>",
        false);
    tm_users_buff& users = tm_users_buff::instance();
    users.load(false);
    for (const char* u : {"admin", "oper", "viewer", "dis_reader", "op_x"})
      ASSERT_EQ(users.set_password(u, client_hash(std::string("pw_") + u, u)), 1);
    const std::string html = path_html_dir();
    put(html + "login.html", "LOGIN PAGE");
    put(html + "conf.html", "CONF PAGE");
    put(html + "client.html", "CLIENT PAGE");
    put(html + "other.html", "OTHER PAGE");
    put(html + "style.css", "STYLE");
    xqKIT::xq_dir_force(html + "xq/");
    put(html + "xq/xq_hash.js", "HASH SCRIPT");
    put(path_img_dir() + "pic.gif", "GIF IMAGE");
    put(path_confs_dir() + "copy.cfg", "CONF COPY");
    put(path_conf_xml(), "<conf/>");
    put(path_dis_dir() + "d.dat", "DIS FILE");
    put(path_logarh_dir() + "old.log", "ARCHIVED LOG");
    put(inst.bin + "secret.txt", "SECRET");
  }
  void TearDown() override {
    if (ws) ws->stop();
    ws.reset();
  }

  void put(const std::string& path, const std::string& text) {
    xqKIT::xq_dir_force(xqKIT::xq_path_parent(path));
    ASSERT_EQ(xqKIT::xq_file_write_str(path, text, false), 1) << path;
  }

  void settings(int ssl) {
    port = tm_test::free_port();
    xqKIT::xq_cfg cfg(path_all_cfg());
    cfg.set_str("HTTP_ADDR", "127.0.0.1");
    cfg.set_int("HTTP_PORT", port);
    cfg.set_int("HTTP_SSL", ssl);
    cfg.set_int("HTTP_WSLOG", 1);
    ASSERT_EQ(cfg.save(), 1);
  }

  void start(int ssl = 0) { start_with(nullptr, nullptr, ssl); }
  // The server over a signal buffer and an application stand-in of the test.
  void start_with(tm_buff* buff, i_restart* owner, int ssl = 0) {
    settings(ssl);
    ws.reset(new tm_ws(buff, &group, owner));
    ws->start();
    ASSERT_TRUE(listening());
  }

  bool listening() {
    return wait_until([&] {
      const int fd = tm_test::connect_to(port, 200);
      if (fd < 0) return false;
      close(fd);
      return true;
    });
  }

  std::string web_log() { return read_file(path_log_file("tm_web", false)); }

  std::string session_of(const std::string& user) {
    return tm_ws_sessions::instance().open(user, "h", "test");
  }

  // curl: exit code and what came back (headers, then the body)
  run_result curl(const std::string& path, const std::string& cookie = std::string(),
                  const std::string& scheme = "http", const std::string& extra = std::string()) {
    std::string c = "curl -s -i --max-time 60 " + extra + " ";
    if (!cookie.empty()) c += "-H " + sh_quote("Cookie: conf_sess=" + cookie) + " ";
    return run(c + sh_quote(scheme + "://127.0.0.1:" + std::to_string(port) + path));
  }

  // The peer with its arguments as they are (hex messages, "+" between fragments).
  ws_result ws_client_raw(const std::string& protocol, const std::string& args) {
    return parse_ws(run("/usr/bin/python3 " + sh_quote(peer) + " " +
                        sh_quote("ws://127.0.0.1:" + std::to_string(port) + "/") + " " + protocol + " " + args)
                        .out);
  }

  ws_result ws_client(const std::string& protocol, const std::vector<std::string>& messages) {
    std::string c = "/usr/bin/python3 " + sh_quote(peer) + " " +
                    sh_quote("ws://127.0.0.1:" + std::to_string(port) + "/") + " " + protocol;
    for (const std::string& m : messages) c += " " + (m.empty() ? std::string("''") : hex_of(m));
    return parse_ws(run(c).out);
  }

  // every connection of a sub-protocol
  std::vector<tm_ws_protocol*> connections(const std::string& sub) {
    std::vector<tm_ws_protocol*> out;
    tm_ws_base* b = ws->base_of(sub);
    if (b) b->for_each_connection([&](tm_ws_protocol& c) { out.push_back(&c); });
    return out;
  }

  // The websocket peer started in the background on a sub-protocol with its messages (hex
  // texts joined by blanks); its output is read with finish_peer.
  FILE* start_peer(const std::string& sub, const std::string& hex_messages) {
    return popen(("/usr/bin/python3 " + sh_quote(peer) + " " +
                  sh_quote("ws://127.0.0.1:" + std::to_string(port) + "/") + " " + sub + " " +
                  hex_messages + " 2>/dev/null")
                     .c_str(),
                 "r");
  }
  static std::string finish_peer(FILE* p) {
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
  // The connection of the sub-protocol that passed its session check (null after the wait).
  tm_ws_protocol* checked_connection(const std::string& sub) {
    tm_ws_protocol* c = nullptr;
    wait_until([&] {
      for (tm_ws_protocol* x : connections(sub)) {
        if (x->gone.load()) continue;  // closed: its worker deletes it at its next round
        xqKIT::xq_mutex_guard g(x->mutex);
        if (!x->user.empty()) c = x;
      }
      return c != nullptr;
    });
    return c;
  }
};


inline bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

}  // namespace tm_web_test
