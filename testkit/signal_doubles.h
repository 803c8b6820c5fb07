// Test doubles of what the signal buffer meets outside this library: expression parsers,
// archives, components, and a log written into a temporary folder. The bounded wait the signal
// tests use (wait_until) comes with them from wait.h.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"
#include "signals/tm_archive.h"
#include "signals/tm_component.h"
#include "signals/tm_sig.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"

namespace tm_test {

// A component as the buffer holds it, reduced to its identity.
class plain_component : public i_buff_component {};

// A component whose validity the engine follows: answers the tracking question as told and
// counts what the engine asked (kicks and publications come from the calculation thread).
class validity_double : public i_validity {
public:
  int track_ok(bool) override {
    ++track_calls;
    return track_answer;
  }
  void kick() override {
    ++kicks;
    if (on_kick) on_kick(this);
  }
  void publish_ok() override { ++publishes; }
  int track_answer = 1;
  int track_calls = 0;
  std::atomic<int> kicks{0};
  std::atomic<int> publishes{0};
  std::function<void(validity_double*)> on_kick;
};


// A component that counts its destruction.
class counted_component : public i_buff_component {
public:
  explicit counted_component(int* deleted) : deleted_(deleted) {}
  ~counted_component() override { ++*deleted_; }

private:
  int* deleted_;
};

// Parsers whose results come from functions.
class fake_parsers : public tm_parser_list {
public:
  std::vector<std::function<muDS()>> fns;
  std::size_t count() const override { return fns.size(); }
  muDS eval(std::size_t i) override { return fns[i](); }
};

// An archive that answers from a list of records and records what it was asked.
class fake_archive : public i_archive, public i_archive_acks {
public:
  explicit fake_archive(int* deleted = nullptr) : deleted_(deleted) {}
  ~fake_archive() override {
    if (deleted_ != nullptr) ++*deleted_;
  }

  void start(xqKIT::xq_cfg&) override { stopped = false; }
  bool is_stopped() override { return stopped; }
  void set_stopped() override { stopped = true; }
  void append_queue(tm_upd_list& list) override { queue.splice(queue.end(), list); }
  void set_sig_disk_free(tm_sig*) override {}
  void set_sig_state(tm_sig*) override {}
  void set_sig_size(tm_sig*) override {}
  int read_range(tm_range_request& req) override {
    ++calls;
    req.values.push_back(muDS{1.0, 0, 0, req.start});
    return 1;
  }
  int last_value(tm_sig*, int64_t ms, muDS& out) override {
    ++calls;
    out = muDS{2.0, 0, 0, ms - 1};
    return 1;
  }
  int first_value(tm_sig*, int64_t ms, muDS& out) override {
    ++calls;
    out = muDS{3.0, 0, 0, ms + 1};
    return 1;
  }
  std::string copy_file(const std::string& source, const std::string& target,
                        xqKIT::i_backupdb_progress*) override {
    ++calls;
    copied = source + ">" + target;
    return "";
  }
  void list_files(std::list<std::string>& out) override { out.push_back(name); }
  int user_acks_json(const std::string& user, std::string& out) override {
    ++calls;
    if (!open) return 0;
    out += "[[\"" + user + "\",1]]";
    return 1;
  }

  bool stopped = true;
  bool open = true;
  int calls = 0;
  std::string name = "a.sqlite";
  std::string copied;
  tm_upd_list queue;

private:
  int* deleted_;
};

// A log file in a temporary folder.
class test_log {
public:
  test_log() { log.open(dir.file("t.log"), 1 << 20, 0); }
  std::string text() { return read_file(dir.file("t.log")); }
  temp_dir dir;
  xqKIT::xq_log log;
};

}  // namespace tm_test
