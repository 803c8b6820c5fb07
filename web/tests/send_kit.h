// The kit of the "tm_send" command tests: the command frame, the counted reply text, stubs of
// the external tools that record the words they were called with, and an application stand-in
// that records what the web server asks of it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/xq_file.h"
#include "foundation/xq_process.h"
#include "signals/tm_component.h"
#include "web/tm_ws_text.h"
#include "web/tests/ws_fixture.h"

namespace tm_web_test {

// A "tm_send" frame: session id, "*", command word, "$", payload length, "#", payload.
inline std::string send_frame(const std::string& sid, const std::string& word,
                              const std::string& payload) {
  return sid + "*" + word + "$" + std::to_string(payload.size()) + "#" + payload;
}

// What tm_ws_protocol::reply makes of a text: its character count, "#", the text.
inline std::string counted_text(const std::string& text) {
  return std::to_string(tm_ws_char_count(text)) + "#" + text;
}

// A stub of an external tool: a shell script in a folder of the test that appends the words it
// was called with to its record file (one call per line, the words separated by the byte 0x1f),
// writes a fixed text to its standard output and ends with a fixed status. The tool seam points
// at it while the stub lives.
class tool_stub {
public:
  tool_stub(xqKIT::xq_tool tool, const std::string& folder, const std::string& name,
            const std::string& output = std::string(), int status = 0)
      : tool_(tool), script_(folder + name), record_(folder + name + ".calls") {
    xqKIT::xq_dir_force(folder);
    std::string body = "#!/bin/sh\n";
    body += "first=1\nfor a in \"$@\"; do\n";
    body += "  if [ $first -eq 0 ]; then printf '\\037' >> " + sh_quote(record_) + "; fi\n";
    body += "  printf '%s' \"$a\" >> " + sh_quote(record_) + "\n  first=0\ndone\n";
    body += "printf '\\n' >> " + sh_quote(record_) + "\n";
    if (!output.empty()) body += "printf '%s' " + sh_quote(output) + "\n";
    body += "exit " + std::to_string(status) + "\n";
    xqKIT::xq_file_write_str(script_, body, false);
    chmod(script_.c_str(), 0755);
    xqKIT::xq_tool_path_set(tool_, script_);
  }
  ~tool_stub() { xqKIT::xq_tool_path_set(tool_, std::string()); }
  tool_stub(const tool_stub&) = delete;
  tool_stub& operator=(const tool_stub&) = delete;

  // Every call so far, each the list of its words.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> all;
    const std::string text = tm_test::read_file(record_);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::vector<std::string> words;
      const std::string line = text.substr(start, end - start);
      size_t w = 0;
      for (;;) {
        const size_t sep = line.find('\x1f', w);
        words.push_back(line.substr(w, sep == std::string::npos ? std::string::npos : sep - w));
        if (sep == std::string::npos) break;
        w = sep + 1;
      }
      if (line.empty()) words.clear();
      all.push_back(words);
      start = end + 1;
    }
    return all;
  }
  const std::string& path() const { return script_; }

private:
  xqKIT::xq_tool tool_;
  std::string script_;
  std::string record_;
};

// A stub of an external tool whose body the test writes (the lines behind "#!/bin/sh"), for
// tools whose behaviour the test looks at from inside (what their output goes to, for one).
// The tool seam points at it while the stub lives.
class script_stub {
public:
  script_stub(xqKIT::xq_tool tool, const std::string& folder, const std::string& name,
              const std::string& body)
      : tool_(tool), script_(folder + name) {
    xqKIT::xq_dir_force(folder);
    xqKIT::xq_file_write_str(script_, "#!/bin/sh\n" + body, false);
    chmod(script_.c_str(), 0755);
    xqKIT::xq_tool_path_set(tool_, script_);
  }
  ~script_stub() { xqKIT::xq_tool_path_set(tool_, std::string()); }
  script_stub(const script_stub&) = delete;
  script_stub& operator=(const script_stub&) = delete;
  const std::string& path() const { return script_; }

private:
  xqKIT::xq_tool tool_;
  std::string script_;
};

// The application as the web server holds it, recording what it is asked.
class restart_stub : public i_restart {
public:
  void restart() override { ++restarts; }
  int end_application() override {
    ++ends;
    return end_result.load();
  }
  int standby_refusal(std::string& text) override {
    if (standby.load()) {
      text = refusal;
      return 0;
    }
    return 1;
  }
  int reserve_mode() override { return standby.load() ? 2 : 0; }
  void request_db_reset() override { ++db_resets; }

  std::atomic<int> restarts{0};
  std::atomic<int> ends{0};
  std::atomic<int> end_result{0};
  std::atomic<int> db_resets{0};
  std::atomic<bool> standby{false};
  std::string refusal = "standby";
};

// A further shell line for a stub, run after it has recorded its words and before it ends (a
// stub that must also leave a trace in the file system, as a mounted disk would). $1, $2 ...
// are the stub's words.
inline void tool_stub_add_action(const tool_stub& stub, const std::string& shell_line) {
  std::string body = tm_test::read_file(stub.path());
  const size_t exit_at = body.rfind("exit ");
  if (exit_at == std::string::npos) return;
  body.insert(exit_at, shell_line + "\n");
  xqKIT::xq_file_write_str(stub.path(), body, false);
}

}  // namespace tm_web_test
