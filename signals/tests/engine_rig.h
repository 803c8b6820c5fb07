// Test rig of the signal engine: a buffer in a temporary installation with its log, an engine
// over it, signals made and parsed directly in the buffer, a clock the test moves, and doubles
// of the engine's neighbours (stored table, watchers, archives, components, application).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testkit/installation.h"
#include "testkit/test_env.h"
#include "testkit/signal_doubles.h"
#include "signals/tm_buff.h"
#include "signals/tm_engine.h"
#include "signals/tm_expr_functions.h"
#include "signals/tm_expr_parser.h"
#include "signals/tm_component.h"
#include "signals/tm_locks.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_time.h"

namespace tm_test {

// The application as the engine holds it.
class fake_application : public i_restart {
public:
  void restart() override { ++restarts; }
  int end_application() override { return 0; }
  int standby_refusal(std::string&) override { return 1; }
  int reserve_mode() override { return mode; }
  void request_db_reset() override {}
  std::atomic<int> restarts{0};
  int mode = 0;
};

// The stored signal table: records what the engine asked, with the records it saw.
class fake_store : public i_engine_store {
public:
  void restore(tm_sig_set& dirty, bool wal, bool normal) override {
    ++restores;
    db_wal = wal;
    db_normal = normal;
    for (tm_sig* s : to_dirty) dirty.insert(s);
  }
  void write_all() override {
    ++writes;
    for (const auto& kv : *signals) written[kv.first] = kv.second->current;
  }
  void write_kept(const std::map<std::string, tm_sig*>& keep,
                  const std::set<tm_sig*>& released) override {
    std::vector<std::string> k;
    for (const auto& kv : keep) k.push_back(kv.first);
    std::vector<std::string> r;
    for (tm_sig* s : released) r.push_back(s->ident);
    xqKIT::xq_mutex_guard g(lock);
    kept.push_back(k);
    releases.push_back(r);
  }
  std::vector<tm_sig*> to_dirty;  // what the restore puts into the dirty set
  const tm_sig_index* signals = nullptr;
  std::atomic<int> restores{0};
  std::atomic<int> writes{0};
  bool db_wal = false, db_normal = false;
  std::map<std::string, muDS> written;
  xqKIT::xq_mutex lock;
  std::vector<std::vector<std::string>> kept;
  std::vector<std::vector<std::string>> releases;
};

// The watchers: every delivery as (states flag, kinds, objects).
class fake_watchers : public i_engine_watchers {
public:
  struct delivery {
    bool states;
    std::vector<tm_watch_item> items;
  };
  void deliver(tm_watch_list& items, bool states) override {
    delivery d{states, std::vector<tm_watch_item>(items.begin(), items.end())};
    items.clear();
    xqKIT::xq_mutex_guard g(lock);
    deliveries.push_back(d);
  }
  void serve_snapshots() override { ++serves; }
  std::vector<delivery> taken() {
    xqKIT::xq_mutex_guard g(lock);
    return deliveries;
  }
  xqKIT::xq_mutex lock;
  std::vector<delivery> deliveries;
  std::atomic<int> serves{0};
};

// A component with work of its own: records what it saw of the engine when started and stopped.
class fake_started : public i_started {
public:
  explicit fake_started(tm_buff& b, std::vector<std::string>* order = nullptr, const char* name = "")
      : buff(b), order_(order), name_(name) {}
  void start() override {
    ++starts;
    cycle_done_at_start = buff.first_cycle_done();
    if (order_ != nullptr) order_->push_back(std::string("start ") + name_);
  }
  void stop() override {
    ++stops;
    stopping_at_stop = buff.is_stopping();
    if (order_ != nullptr) order_->push_back(std::string("stop ") + name_);
  }
  tm_buff& buff;
  int starts = 0, stops = 0;
  bool cycle_done_at_start = false;
  bool stopping_at_stop = false;

private:
  std::vector<std::string>* order_;
  const char* name_;
};

// An archive whose writer thread lives in the buffer's component group until it is stopped.
class writer_archive : public fake_archive {
public:
  explicit writer_archive(tm_buff& b) : buff(b) {}
  void start(xqKIT::xq_cfg&) override {
    {
      xqKIT::xq_mutex_guard g(lock);
      stopped = false;
      ++started;
    }
    buff.thread_group().start(&writer, this);
  }
  bool is_stopped() override {
    xqKIT::xq_mutex_guard g(lock);
    return stopped;
  }
  void set_stopped() override {
    xqKIT::xq_mutex_guard g(lock);
    stopped = true;
  }
  void append_queue(tm_upd_list& list) override {
    xqKIT::xq_mutex_guard g(lock);
    queue.splice(queue.end(), list);
  }
  void set_sig_disk_free(tm_sig* s) override { disk_free = s; }
  void set_sig_state(tm_sig* s) override { state = s; }
  void set_sig_size(tm_sig* s) override { size = s; }

  tm_buff& buff;
  xqKIT::xq_mutex lock;
  int started = 0;
  tm_sig* disk_free = nullptr;
  tm_sig* state = nullptr;
  tm_sig* size = nullptr;

private:
  static void* writer(void* p) {
    auto* a = static_cast<writer_archive*>(p);
    a->buff.thread_group().thread_enter("archive");
    wait_until([&] { return a->is_stopped(); });
    a->buff.thread_group().thread_exit();
  }
};

// The buffer, its engine and a few helpers to make signals. links: what the buffer is given of
// the layers above (an archive factory, a text query); they must outlive the rig.
class engine_rig {
public:
  explicit engine_rig(const tm_buff_links& links = tm_buff_links())
      : buff(&log.log, false, false, links), engine(buff) {
    proto = &define_expr_functions(buff.expr_engine(), false, 0.1);
    engine.set_store(&store);
    engine.set_watchers(&watchers);
    store.signals = &buff.signals();
    buff.application = &app;
  }
  ~engine_rig() { engine.stop(); }

  // A plain signal with a current record, registered and known to expressions.
  tm_sig* sig(const std::string& ident, double v = 0.0, uint32_t status = 0, int64_t time = 1) {
    tm_sig* s = new tm_sig();
    owned_.push_back(s);
    s->ident = ident;
    s->current = muDS{v, status, 0, time};
    s->pending = s->current;
    buff.add_signal(s);
    proto->define_var(ident, &s->current);
    return s;
  }
  // A signal computed by expressions; the dependency tables follow the variables they use.
  tm_sig* expr_sig(const std::string& ident, const std::vector<std::string>& texts,
                   double v = 0.0, uint32_t status = 0, int64_t time = 1) {
    tm_sig* s = sig(ident, v, status, time);
    set_expressions(s, texts);
    return s;
  }
  void set_expressions(tm_sig* s, const std::vector<std::string>& texts) {
    s->set_expr_texts(new std::vector<std::string>(texts));
    tm_expr_list* list = new tm_expr_list();
    std::set<tm_sig*> operands;
    for (const std::string& t : texts) {
      tm_expr_parser* p = new tm_expr_parser(*proto);
      p->set_expr(t);
      list->add(p);
      for (const std::string& v : p->used_vars()) {
        tm_sig* o = buff.find_sig(v);
        if (o != nullptr) operands.insert(o);
      }
    }
    s->set_parsers(list);
    for (tm_sig* o : operands) {
      buff.uses().emplace(s, o);
      buff.used_by().emplace(o, s);
    }
  }
  void put(tm_sig* s, double v, uint32_t status, int64_t time) {
    tm_upd_list l;
    push_update(l, s, muDS{v, status, 0, time});
    buff.put_values(l);
  }
  // The values a subscriber received, in order.
  std::vector<double> news_values(const void* sub) {
    std::vector<double> out;
    tm_news_ptr n = buff.take_news(sub);
    if (n) {
      for (const tUPD& u : *n) out.push_back(u.val.value);
    }
    return out;
  }
  std::vector<std::string> processed_idents() {
    tm_upd_list l;
    buff.take_processed(l);
    std::vector<std::string> out;
    for (const tUPD& u : l) out.push_back(u.sig->ident);
    return out;
  }

  installation inst;
  test_clock clock{1700000000000LL, 5000000000000LL};
  test_log log;
  fake_application app;
  fake_store store;
  fake_watchers watchers;
  tm_buff buff;
  tm_engine engine;
  tm_expr_prototype* proto;

private:
  xqKIT::xq_ptr_set<std::vector<tm_sig*>> owned_;
};

}  // namespace tm_test
