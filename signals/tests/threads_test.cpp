// Producers, the calculation side and several subscribers at once: every value reaches every
// subscriber, in order, and the buffer's locks are taken only in the order of the lock table
// (debug builds abort otherwise; the thread sanitizer build watches the data).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "testkit/signal_doubles.h"
#include "signals/tm_buff.h"

namespace {

constexpr int signal_count = 60;
constexpr int producer_count = 3;
constexpr int subscriber_count = 3;
constexpr int values_per_signal = 40;

struct shared_state {
  tm_buff* buff;
  std::vector<tm_sig*> sigs;
  tm_sig* command = nullptr;
  int commands_allowed = 0;
  std::atomic<int> producers_left{producer_count};
  std::atomic<int> subscribed{0};
  std::atomic<bool> calc_done{false};
};

struct producer_arg {
  shared_state* st;
  int index;
};

struct subscriber_arg {
  shared_state* st;
  int index;
  // Per signal: the values received, in order.
  std::vector<std::vector<double>> seen;
  int taken_in_place = 0;
  bool order_ok = true;
};

// Producer i writes the signals i, i + 3, ...: value v with time 1000 + v, one list per round,
// each value once per signal.
void* producer(void* p) {
  auto* a = static_cast<producer_arg*>(p);
  shared_state* st = a->st;
  st->buff->register_thread("prod" + std::to_string(a->index));
  tm_test::wait_until([&] { return st->subscribed.load() == subscriber_count; });
  for (int v = 1; v <= values_per_signal; ++v) {
    tm_upd_pack pack;
    for (int s = a->index; s < signal_count; s += producer_count) {
      push_update(pack.upds, st->sigs[s], muDS{double(v), 0, 0, 1000 + v});
    }
    st->buff->put_updates(pack);
  }
  st->producers_left.fetch_sub(1);
  st->buff->thread_group().thread_exit();
}

// One pass of the calculation side as the cycle does it: apply the work list under the
// calculation lock (one change of a signal per pass), merge the signals that changed, release
// the lock, then hand the changes to the subscribers and the NEWS thread.
void calc_pass(tm_buff& buff, tm_upd_list& work) {
  tm_upd_list processed;
  {
    tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
    std::set<tm_sig*> dirty;
    while (!work.empty()) {
      tUPD& u = work.front();
      const tm_apply_result r = apply_input(*u.sig, u.val, dirty.count(u.sig) != 0);
      if (r == tm_apply_result::wait) break;
      if (r == tm_apply_result::pending) dirty.insert(u.sig);
      work.pop_front();
    }
    for (tm_sig* s : dirty) {
      if (!tm_sig::value_differs(s, s->pending, s->current)) continue;
      merge_value(s->current, s->pending);
      normalize_status(s->current);
      push_update(processed, s, s->current);
    }
  }
  buff.deliver_news(processed);
  buff.hand_processed(processed);
}

void* calculator(void* p) {
  auto* st = static_cast<shared_state*>(p);
  st->buff->register_thread("CALC");
  tm_upd_list work;
  for (int i = 0; i < 200000; ++i) {
    const bool last = st->producers_left.load() == 0;
    st->buff->take_input(work);
    while (!work.empty()) calc_pass(*st->buff, work);
    if (last) break;
  }
  st->calc_done.store(true);
  st->buff->thread_group().thread_exit();
}

// Judges commands while the cycle runs: each check puts the requested value in place under the
// calculation lock and takes it back.
void* commander(void* p) {
  auto* st = static_cast<shared_state*>(p);
  st->buff->register_thread("web");
  for (int i = 0; i < 300; ++i) {
    if (st->buff->check_command(st->command, muDS{double(i % 2), 0, 0, 5000 + i})) {
      ++st->commands_allowed;
    }
  }
  st->buff->thread_group().thread_exit();
}

void* subscriber(void* p) {
  auto* a = static_cast<subscriber_arg*>(p);
  shared_state* st = a->st;
  tm_buff& buff = *st->buff;
  buff.register_thread("sub" + std::to_string(a->index));
  news_unsubscribe_guard guard(a, &buff);
  buff.subscribe(a);
  st->subscribed.fetch_add(1);
  a->seen.assign(signal_count, {});
  std::map<tm_sig*, int> index;
  for (int s = 0; s < signal_count; ++s) index[st->sigs[s]] = s;
  const size_t expected = signal_count * (values_per_signal + 1);
  size_t got = 0;
  for (int round = 0; round < 100000 && got < expected; ++round) {
    if (round % 7 == 3) {
      // Take the first pending item out in place, as some components do.
      tm_lock_guard g(buff.news_mutex(), tm_lock::news);
      tm_upd_list* list = buff.news_list_locked(a);
      if (list != nullptr && !list->empty()) {
        const tUPD u = list->front();
        list->pop_front();
        a->seen[index[u.sig]].push_back(u.val.value);
        ++a->taken_in_place;
        ++got;
      }
      continue;
    }
    if (round % 5 == 1) {
      // Read a current record as components do.
      tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
      volatile double v = st->sigs[round % signal_count]->current.value;
      (void)v;
    }
    tm_news_ptr news = buff.take_news(a);
    if (!news) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    for (const tUPD& u : *news) {
      a->seen[index[u.sig]].push_back(u.val.value);
      ++got;
    }
  }
  buff.thread_group().thread_exit();
}

TEST(buffer_threads, every_value_reaches_every_subscriber_in_order) {
  tm_buff buff(nullptr, false, false);
  std::vector<std::unique_ptr<tm_sig>> owned;
  shared_state st;
  st.buff = &buff;
  for (int s = 0; s < signal_count; ++s) {
    owned.emplace_back(new tm_sig());
    owned.back()->ident = "S" + std::to_string(s);
    buff.add_signal(owned.back().get());
    st.sigs.push_back(owned.back().get());
  }
  std::vector<subscriber_arg> subs(subscriber_count);
  for (int i = 0; i < subscriber_count; ++i) {
    subs[i].st = &st;
    subs[i].index = i;
    for (tm_sig* s : st.sigs) buff.add_output(s, &subs[i]);
  }
  tm_sig cmd;
  cmd.ident = "CMD";
  cmd.sigcmd = 1;
  cmd.set_expr_texts(new std::vector<std::string>{"CMD"});
  auto* parsers = new tm_test::fake_parsers();
  // The interlock reads the record under trial: allowed for 1, refused for 0.
  parsers->fns.push_back([&cmd] { return cmd.current; });
  cmd.set_parsers(parsers);
  const muDS cmd_before = cmd.current;
  st.command = &cmd;
  std::vector<producer_arg> prods(producer_count);
  for (int i = 0; i < producer_count; ++i) prods[i] = producer_arg{&st, i};

  for (auto& s : subs) buff.thread_group().start(subscriber, &s);
  for (auto& p : prods) buff.thread_group().start(producer, &p);
  buff.thread_group().start(calculator, &st);
  buff.thread_group().start(commander, &st);
  buff.thread_group().wait(0, 60000);

  ASSERT_TRUE(st.calc_done.load());
  EXPECT_EQ(st.commands_allowed, 150);
  EXPECT_EQ(cmd.current.value, cmd_before.value);
  EXPECT_EQ(cmd.current.status, cmd_before.status);
  EXPECT_EQ(cmd.current.time, cmd_before.time);
  for (const subscriber_arg& a : subs) {
    for (int s = 0; s < signal_count; ++s) {
      const std::vector<double>& seen = a.seen[s];
      // The snapshot of the new signal, then every value once, in order.
      ASSERT_EQ(seen.size(), size_t(values_per_signal + 1)) << "subscriber " << a.index;
      for (int v = 0; v <= values_per_signal; ++v) EXPECT_EQ(seen[v], double(v));
    }
  }
  tm_upd_list processed;
  buff.take_processed(processed);
  EXPECT_EQ(processed.size(), size_t(signal_count * values_per_signal));
  // The subscribers unsubscribed when their threads ended.
  EXPECT_FALSE(buff.add_news_list(&subs[0]) == false);
}

}  // namespace
