// A scripted device on the test's end of a pseudo-terminal pair: a thread that answers the
// requests of its table (hexadecimal text of the whole request -> hexadecimal text of the answer)
// and records every frame it received. A frame is the bytes read until they form a request of
// the table, or until 20 ms of quiet after bytes that form none. silent: nothing is answered (the
// frames are still recorded). A one-shot answer replaces the table's answer to one request once;
// a reply for all replaces every answer while it is set.
//
// The answers are written out by hand in the tests: the responder never encodes anything itself.
// Threads: the responder's own thread reads and writes the descriptor; the other operations may
// be called from the test thread at any time.
#pragma once

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/hex.h"
#include "testkit/wait.h"

namespace tm_test {

class line_responder {
 public:
  line_responder(int fd, std::map<std::string, std::string> table)
      : fd_(fd), table_(std::move(table)) {
    thread_ = std::thread([this] { run(); });
  }
  ~line_responder() {
    stop_ = true;
    thread_.join();
  }
  void set_silent(bool on) { silent_ = on; }
  void reply_to_all(const std::string& answer) {
    std::lock_guard<std::mutex> g(mutex_);
    all_ = answer;
  }
  void answer_once(const std::string& request, const std::string& answer) {
    std::lock_guard<std::mutex> g(mutex_);
    once_[request] = answer;
  }
  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> g(mutex_);
    return frames_;
  }
  size_t count(const std::string& frame) {
    size_t n = 0;
    for (const std::string& f : frames()) n += f == frame ? 1 : 0;
    return n;
  }

 private:
  void run() {
    std::string got;
    int quiet = 0;
    while (!stop_) {
      char buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        quiet = 0;
        continue;
      }
      if (got.empty()) {
        pause_ms(1);
        continue;
      }
      if (!known(to_hex(got))) {
        pause_ms(1);
        if (++quiet < 20) continue;
      }
      const std::string frame = to_hex(got);
      got.clear();
      std::string answer;
      {
        std::lock_guard<std::mutex> g(mutex_);
        frames_.push_back(frame);
        const auto o = once_.find(frame);
        if (!all_.empty()) {
          answer = all_;
        } else if (o != once_.end()) {
          answer = o->second;
          once_.erase(o);
        } else {
          const auto t = table_.find(frame);
          if (t != table_.end()) answer = t->second;
        }
      }
      if (silent_ || answer.empty()) continue;
      const std::vector<uint8_t> b = hex(answer);
      size_t done = 0;
      wait_for([&] {
        const ssize_t w = ::write(fd_, b.data() + done, b.size() - done);
        if (w > 0) done += static_cast<size_t>(w);
        return done == b.size();
      });
    }
  }

  bool known(const std::string& frame) {
    std::lock_guard<std::mutex> g(mutex_);
    return table_.count(frame) != 0 || once_.count(frame) != 0;
  }

  int fd_;
  std::map<std::string, std::string> table_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::mutex mutex_;
  std::vector<std::string> frames_;            // under mutex_
  std::map<std::string, std::string> once_;    // under mutex_
  std::string all_;                            // under mutex_
  std::thread thread_;
};

}  // namespace tm_test
