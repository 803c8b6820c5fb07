// The NEWS thread (published records, watcher deliveries) and the ntpget thread (_ntpST from a
// loopback NTP responder), with the engine running in work mode on a stubbed clock.
#include <gtest/gtest.h>

#include "signals/tests/engine_rig.h"
#include "testkit/udp_peer.h"
#include "foundation/xq_process.h"

namespace {

using tm_test::engine_rig;
using tm_test::wait_until;

// A loopback NTP server that answers every 48-byte request with the given leap indicator, or
// stays silent (answer < 0).
tm_test::ntp_peer::answer_fn ntp_answer(int answer) {
  if (answer < 0) return nullptr;
  return [answer](const tm_test::ntp_peer::bytes& request) {
    return request.size() == 48 ? tm_test::ntp_peer::leap_answer(answer)
                                : tm_test::ntp_peer::bytes();
  };
}

class news_test : public ::testing::Test {
protected:
  news_test() {
    r.buff.cycle_period_us = 1000;
    r.engine.set_thread_step_ms(2);
  }
  muDS current(tm_sig* s) {
    tm_lock_guard g(r.buff.calc_mutex(), tm_lock::calc);
    return s->current;
  }
  muDS published(tm_sig* s) {
    tm_lock_guard g(r.buff.published_mutex(), tm_lock::published);
    return s->published;
  }
  engine_rig r;
};

// Without any watcher the published records still follow the processed changes.
TEST_F(news_test, published_records_follow_changes_without_watchers) {
  tm_sig* a = r.sig("A", 0.0, 0, 10);
  r.engine.set_watchers(nullptr);
  r.engine.start(0);
  r.put(a, 5.0, 0, 20);
  EXPECT_TRUE(wait_until([&] { return published(a).value == 5.0; }));
  EXPECT_EQ(published(a).time, 20);
  r.engine.stop();
}

// Signal changes reach the watchers as kind 2 for every watcher; state records as kind 1 for
// watchers with the state flag, with the state record's published record set.
TEST_F(news_test, watchers_get_changes_as_kind_2_and_state_records_as_kind_1) {
  tm_sig* a = r.sig("A", 0.0, 0, 10);
  tm_dig dig;
  dig.ident = "_ok";
  r.buff.add_dig_item(&dig);
  r.engine.start(0);
  r.put(a, 3.0, 0, 20);
  tm_dig_list states;
  states.push_back(tm_dig_update{&dig, muDS{1.0, 0, 0, 30}});
  r.buff.put_dig_values(states);
  auto both_seen = [&] {
    bool change = false, state = false;
    for (const auto& d : r.watchers.taken()) {
      for (const tm_watch_item& it : d.items) {
        if (!d.states && it.kind == watch_kind_change && it.object == a && it.value.value == 3.0)
          change = true;
        if (d.states && it.kind == watch_kind_state && it.object == &dig && it.value.time == 30)
          state = true;
      }
    }
    return change && state;
  };
  EXPECT_TRUE(wait_until(both_seen));
  r.engine.stop();
  for (const auto& d : r.watchers.taken()) {
    for (const tm_watch_item& it : d.items) {
      EXPECT_EQ(it.kind, d.states ? watch_kind_state : watch_kind_change);
    }
  }
  EXPECT_EQ(dig.published.value, 1.0);
  EXPECT_GT(r.watchers.serves.load(), 0);
}

// _ntpST carries the leap indicator of the local NTP server plus one.
TEST_F(news_test, ntpget_sets_ntp_state_from_loopback_server) {
  tm_test::ntp_peer server(ntp_answer(2));
  tm_sig* ntp = r.sig("_ntpST", 0.0, st_new_signal, 1);
  r.engine.start(0);
  EXPECT_TRUE(wait_until([&] { return current(ntp).value == 3.0; }));
  EXPECT_EQ(current(ntp).status, 0u);
  r.engine.stop();
  EXPECT_EQ(r.log.text().find("ntpget: "), std::string::npos);
}

// A server that stays silent gives _ntpST 0 and one error line, however often it is asked.
TEST_F(news_test, silent_ntp_server_gives_zero_and_one_error_line) {
  tm_test::ntp_peer server(ntp_answer(-1));
  tm_sig* ntp = r.sig("_ntpST", 2.0, 0, 1);
  r.engine.start(0);
  EXPECT_TRUE(wait_until([&] { return server.count() >= 3; }));
  r.engine.stop();
  EXPECT_EQ(ntp->current.value, 0.0);
  const std::string text = r.log.text();
  const size_t first = text.find("ntpget: . strerror: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("ntpget: ", first + 1), std::string::npos);
}

}  // namespace
