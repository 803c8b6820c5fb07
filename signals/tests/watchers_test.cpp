// Watchers of web sessions (snapshots, delivered changes, polls, removal) and the
// acknowledgement state of web users, with signals and state records made in a test buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit/signal_doubles.h"
#include "signals/tm_buff.h"
#include "signals/tm_watch.h"

namespace {

// A session's watcher object: its first byte is the state flag.
struct session {
  uint8_t states;
};

class watchers_test : public ::testing::Test {
protected:
  watchers_test() : buff(&log.log, false, false), watchers(buff) {}

  tm_sig* sig(const std::string& ident, double published) {
    auto* s = new tm_sig();
    sigs.emplace_back(s);
    s->ident = ident;
    s->published = muDS{published, 0, 0, 1000};
    s->current = muDS{-published, 0, 0, 2000};  // snapshots must not show this one
    EXPECT_TRUE(buff.add_signal(s));
    return s;
  }
  tm_dig* dig(const std::string& ident, double value) {
    auto* d = new tm_dig();
    digs.emplace_back(d);
    d->ident = ident;
    d->current = muDS{value, 0, 0, 3000};
    EXPECT_EQ(1, buff.add_dig_item(d));
    return d;
  }
  // What the watcher's poll takes, as "kind:identifier=value" texts.
  std::vector<std::string> poll(const session& w) {
    tm_watch_list items;
    watchers.take_watch_items(&w, items);
    std::vector<std::string> out;
    for (const tm_watch_item& i : items) {
      const std::string& id = i.kind == watch_kind_state ? static_cast<tm_dig*>(i.object)->ident
                                                         : static_cast<tm_sig*>(i.object)->ident;
      out.push_back(std::to_string(i.kind) + ":" + id + "=" +
                    std::to_string(static_cast<int>(i.value.value)));
    }
    return out;
  }
  static tm_watch_list items_of(const std::vector<std::pair<void*, double>>& list,
                                uint32_t kind) {
    tm_watch_list out;
    for (const auto& p : list) out.push_back(tm_watch_item{muDS{p.second, 0, 0, 5}, p.first, kind});
    return out;
  }

  tm_test::test_log log;
  std::vector<std::unique_ptr<tm_sig>> sigs;  // outlive the buffer
  std::vector<std::unique_ptr<tm_dig>> digs;
  tm_buff buff;
  tm_watchers watchers;
};

// ---- Snapshots -------------------------------------------------------------------------------

// A full snapshot: every signal's published record in identifier order, then the state records
// for a watcher that wants them; nothing before the calculation thread served it.
TEST_F(watchers_test, full_snapshot_in_identifier_order) {
  sig("b", 2);
  sig("a", 1);
  sig("c", 3);
  dig("d2", 20);
  dig("d1", 10);
  session plain{0}, with_states{1};
  watchers.request_snapshot(&plain);
  watchers.request_snapshot(&with_states);

  EXPECT_TRUE(poll(plain).empty());
  EXPECT_FALSE(watchers.has_watcher(&plain));
  watchers.serve_snapshots();

  EXPECT_EQ((std::vector<std::string>{"6:a=1", "6:b=2", "6:c=3"}), poll(plain));
  EXPECT_EQ((std::vector<std::string>{"6:a=1", "6:b=2", "6:c=3", "1:d1=10", "1:d2=20"}),
            poll(with_states));
  EXPECT_TRUE(poll(plain).empty());
}

TEST_F(watchers_test, full_snapshot_requested_twice_is_served_once) {
  sig("a", 1);
  session w{0};
  watchers.request_snapshot(&w);
  watchers.request_snapshot(&w);
  watchers.serve_snapshots();
  watchers.serve_snapshots();
  EXPECT_EQ(std::vector<std::string>{"6:a=1"}, poll(w));
}

// Named snapshots: identifiers that name no signal are skipped; every request is served.
TEST_F(watchers_test, named_snapshots_skip_unknown_identifiers) {
  sig("a", 1);
  sig("b", 2);
  sig("c", 3);
  session w{1};
  watchers.request_named_snapshot(&w, {"c", "zz", "a"});
  watchers.request_named_snapshot(&w, {"b"});
  watchers.serve_snapshots();
  EXPECT_EQ((std::vector<std::string>{"6:a=1", "6:c=3", "6:b=2"}), poll(w));
}

// ---- Delivery --------------------------------------------------------------------------------

TEST_F(watchers_test, deliver_copies_changes_to_all_and_states_to_flagged) {
  tm_sig* x = sig("x", 0);
  tm_sig* y = sig("y", 0);
  tm_dig* d = dig("d", 0);
  session w1{0}, w2{1}, w3{0}, never{1};
  for (session* w : {&w1, &w2, &w3}) watchers.request_named_snapshot(w, {});
  watchers.serve_snapshots();

  tm_watch_list changes = items_of({{x, 7}, {y, 8}}, watch_kind_change);
  watchers.deliver(changes, false);
  EXPECT_TRUE(changes.empty());
  tm_watch_list states = items_of({{d, 9}}, watch_kind_state);
  watchers.deliver(states, true);
  EXPECT_TRUE(states.empty());

  EXPECT_EQ((std::vector<std::string>{"2:x=7", "2:y=8"}), poll(w1));
  EXPECT_EQ((std::vector<std::string>{"2:x=7", "2:y=8", "1:d=9"}), poll(w2));
  EXPECT_EQ((std::vector<std::string>{"2:x=7", "2:y=8"}), poll(w3));
  EXPECT_TRUE(poll(never).empty());
  EXPECT_FALSE(watchers.has_watcher(&never));
}

TEST_F(watchers_test, deliver_without_watchers_drops_items) {
  tm_sig* x = sig("x", 0);
  session plain{0};
  tm_watch_list changes = items_of({{x, 1}}, watch_kind_change);
  watchers.deliver(changes, false);
  EXPECT_TRUE(changes.empty());

  // A watcher without the state flag is no receiver of state items.
  watchers.request_named_snapshot(&plain, {});
  watchers.serve_snapshots();
  tm_watch_list states = items_of({{x, 2}}, watch_kind_state);
  watchers.deliver(states, true);
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(poll(plain).empty());
}

TEST_F(watchers_test, take_appends_behind_what_the_caller_holds) {
  tm_sig* x = sig("x", 4);
  session w{0};
  watchers.request_snapshot(&w);
  watchers.serve_snapshots();
  tm_watch_list out = items_of({{x, 1}}, watch_kind_change);
  watchers.take_watch_items(&w, out);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(1.0, out.front().value.value);
  EXPECT_EQ(4.0, out.back().value.value);
  EXPECT_EQ(watch_kind_snapshot, out.back().kind);
}

// ---- Removal ---------------------------------------------------------------------------------

TEST_F(watchers_test, removed_watcher_receives_nothing_more) {
  tm_sig* x = sig("x", 0);
  session w{0};
  watchers.request_snapshot(&w);
  watchers.serve_snapshots();
  watchers.remove_watcher(&w);
  EXPECT_FALSE(watchers.has_watcher(&w));
  tm_watch_list changes = items_of({{x, 1}}, watch_kind_change);
  watchers.deliver(changes, false);
  EXPECT_TRUE(poll(w).empty());
}

// A session that closes before its request was served: the request goes with it, so its
// object (freed by then) is never read and the watcher never comes back.
TEST_F(watchers_test, remove_before_serve_drops_the_requests) {
  sig("x", 0);
  auto w = std::make_unique<session>(session{1});
  const void* key = w.get();
  watchers.request_snapshot(w.get());
  watchers.request_named_snapshot(w.get(), {"x"});
  watchers.remove_watcher(w.get());
  w.reset();
  watchers.serve_snapshots();
  EXPECT_FALSE(watchers.has_watcher(key));
}

// Session threads poll, the NEWS thread delivers and the calculation thread serves snapshots
// at once; every delivered item reaches the polling watcher exactly once.
TEST_F(watchers_test, concurrent_deliver_poll_and_serve) {
  tm_sig* x = sig("x", 0);
  session w{0}, other{0};
  watchers.request_named_snapshot(&w, {});
  watchers.serve_snapshots();
  constexpr int batches = 200;
  std::atomic<bool> done{false};
  std::thread news([&] {
    for (int i = 0; i < batches; ++i) {
      tm_watch_list l = items_of({{x, 1}, {x, 2}}, watch_kind_change);
      watchers.deliver(l, false);
    }
    done = true;
  });
  std::thread calc([&] {
    while (!done) {
      watchers.request_named_snapshot(&other, {"x"});
      watchers.serve_snapshots();
    }
  });
  size_t got = 0;
  for (int i = 0; i < 1000000 && (!done || got < 2u * batches); ++i) got += poll(w).size();
  news.join();
  calc.join();
  got += poll(w).size();
  EXPECT_EQ(2u * batches, got);
}

// ---- Acknowledgement state -------------------------------------------------------------------

class acks_test : public watchers_test {
protected:
  acks_test() {
    archive = new tm_test::fake_archive();
    buff.install_archives(archive, archive, nullptr);
  }
  tm_test::fake_archive* archive;  // owned by the buffer
};

TEST_F(acks_test, counter_starts_at_one_and_grows_with_each_text) {
  EXPECT_EQ(1, watchers.cvit_version("ivan"));
  watchers.cvit_add_user("ivan");
  EXPECT_EQ(1, watchers.cvit_version("ivan"));

  std::string text;
  EXPECT_EQ(2, watchers.cvit_text("ivan", text));
  EXPECT_EQ("[[\"ivan\",1]]", text);
  EXPECT_EQ(2, watchers.cvit_version("ivan"));
  // The text is built once; a rebuild after an acknowledgement asks the archive again.
  EXPECT_EQ(2, watchers.cvit_text("ivan", text));
  EXPECT_EQ(1, archive->calls);
  watchers.cvit_rebuild("ivan");
  EXPECT_EQ(2, archive->calls);
  EXPECT_EQ(3, watchers.cvit_version("ivan"));
}

TEST_F(acks_test, user_without_entry_has_no_text) {
  std::string text = "kept";
  EXPECT_EQ(0, watchers.cvit_text("ivan", text));
  EXPECT_EQ("kept", text);
  watchers.cvit_rebuild("ivan");
  EXPECT_EQ(0, archive->calls);
  // A release without a session leaves no entry behind.
  watchers.cvit_release_user("ivan");
  EXPECT_EQ(0, watchers.cvit_text("ivan", text));
}

TEST_F(acks_test, entry_lives_while_a_session_of_the_user_is_open) {
  watchers.cvit_add_user("ivan");
  watchers.cvit_add_user("ivan");
  std::string text;
  watchers.cvit_text("ivan", text);
  watchers.cvit_release_user("ivan");
  EXPECT_EQ(2, watchers.cvit_version("ivan"));
  watchers.cvit_release_user("ivan");
  EXPECT_EQ(1, watchers.cvit_version("ivan"));
  EXPECT_EQ(0, watchers.cvit_text("ivan", text));
}

}  // namespace
