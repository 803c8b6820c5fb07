// Values in, news out: the input queue, subscriptions, news lists and their delivery.
#include <gtest/gtest.h>

#include <atomic>

#include "testkit/signal_doubles.h"
#include "signals/tm_buff.h"
#include "foundation/xq_sys.h"

namespace {

// A buffer with three signals: A and B plain, C a command signal.
class news_fixture : public ::testing::Test {
protected:
  // The current records carry different values and times (10, 20, 30), so a snapshot entry can be
  // traced back to the signal it came from.
  news_fixture() : buff(nullptr, false, false) {
    a.ident = "A";
    b.ident = "B";
    c.ident = "C";
    c.sigcmd = 1;
    a.current = muDS{1.0, 0, 0, 10};
    b.current = muDS{2.0, 0x80, 0, 20};
    c.current = muDS{3.0, 0, 0, 30};
    for (tm_sig* s : {&a, &b, &c}) buff.add_signal(s);
  }

  // Reduces a list to its values in list order, so one vector comparison checks count, order and
  // content together. The signal of an entry is lost here, which is why the tests give the updates
  // they compare different values.
  std::vector<double> values(const tm_upd_list& l) {
    std::vector<double> v;
    for (const tUPD& u : l) v.push_back(u.val.value);
    return v;
  }

  tm_buff buff;
  tm_sig a, b, c;
  // Only the addresses identify the subscribers; the stored zeros are not read.
  int sub1 = 0, sub2 = 0;  // subscriber identities
};

// Both batches are queued before the single take_input, so the second has to be appended behind
// the first: {1.0, 2.0} and then {3.0} come out as 1.0, 2.0, 3.0.
TEST_F(news_fixture, put_values_empties_caller_list_and_keeps_batches_in_order) {
  tm_upd_list first, second;
  push_update(first, &a, muDS{1.0, 0, 0, 1});
  push_update(first, &b, muDS{2.0, 0, 0, 1});
  push_update(second, &a, muDS{3.0, 0, 0, 2});
  buff.put_values(first);
  buff.put_values(second);
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty());
  tm_upd_list work;
  buff.take_input(work);
  EXPECT_EQ(values(work), (std::vector<double>{1.0, 2.0, 3.0}));
  tm_upd_list again;
  // The first take moved everything out, so a second one finds nothing and no update is processed
  // twice.
  buff.take_input(again);
  EXPECT_TRUE(again.empty());
}

// An empty list must not wait for the input lock: another thread holds it here.
TEST_F(news_fixture, put_values_with_empty_list_takes_no_lock) {
  // Handshake between the two threads: 1 means the lock is held, 2 means both puts have returned,
  // 3 means the lock is released.
  std::atomic<int> state{0};
  struct ctx_t {
    tm_buff* buff;
    std::atomic<int>* state;
  } ctx{&buff, &state};
  xqKIT::xq_thread_start(
      [](void* p) -> void* {
        auto* c = static_cast<ctx_t*>(p);
        c->buff->input_mutex().lock();
        c->state->store(1);
        // The lock stays held until the main thread gets past both puts. A put that waited for
        // this lock could not reach the store of 2 that ends this wait.
        tm_test::wait_until([&] { return c->state->load() == 2; });
        c->buff->input_mutex().unlock();
        c->state->store(3);
        return nullptr;
      },
      &ctx);
  ASSERT_TRUE(tm_test::wait_until([&] { return state.load() == 1; }));
  tm_upd_list empty;
  tm_upd_pack pack;
  buff.put_values(empty);
  buff.put_updates(pack);
  state.store(2);
  // ctx and state live on this stack frame, so the test waits for the thread's last access to
  // them, the store of 3.
  EXPECT_TRUE(tm_test::wait_until([&] { return state.load() == 3; }));
}

TEST_F(news_fixture, put_updates_hands_both_lists_over) {
  tm_dig d;
  d.ident = "_d";
  d.sig = &a;
  d.current = muDS{7.0, 0, 0, 70};
  tm_upd_pack pack;
  // One call fills both lists of the pack: an update for the signal behind the dig and an entry
  // for the dig itself. They are then drained separately by take_input and take_dig_input.
  push_dig_update(pack, &d);
  buff.put_updates(pack);
  EXPECT_TRUE(pack.upds.empty());
  EXPECT_TRUE(pack.digs.empty());
  tm_upd_list work;
  tm_dig_list digs;
  buff.take_input(work);
  buff.take_dig_input(digs);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work.front().sig, &a);
  ASSERT_EQ(digs.size(), 1u);
  EXPECT_EQ(digs.front().dig, &d);
  EXPECT_EQ(digs.front().val.value, 7.0);
}

TEST_F(news_fixture, subscribe_gives_snapshot_of_outputs_but_not_commands_or_news_links) {
  EXPECT_EQ(buff.add_output(&a, &sub1), 0);
  EXPECT_EQ(buff.add_output(&c, &sub1), 1);
  // Three kinds of link for one subscriber: an output, a command and a bare news link. Only the
  // output a yields a snapshot entry, recognisable by its time 10.
  buff.add_news_link(&b, &sub1);
  buff.subscribe(&sub1);
  tm_news_ptr news = buff.take_news(&sub1);
  ASSERT_TRUE(news);
  ASSERT_EQ(news->size(), 1u);
  EXPECT_EQ(news->front().sig, &a);
  EXPECT_EQ(news->front().val.time, 10);
  // Taking the news moves them out, so until something new is delivered the answer is null.
  EXPECT_FALSE(buff.take_news(&sub1));
  // A second subscribe adds nothing.
  buff.subscribe(&sub1);
  EXPECT_FALSE(buff.take_news(&sub1));
}

// b is linked before a, although a was added to the buffer first. The snapshot 2.0, 1.0 therefore
// follows the links and not the signal table.
TEST_F(news_fixture, snapshot_follows_link_order) {
  buff.add_output(&b, &sub1);
  buff.add_output(&a, &sub1);
  buff.subscribe(&sub1);
  tm_news_ptr news = buff.take_news(&sub1);
  ASSERT_TRUE(news);
  EXPECT_EQ(values(*news), (std::vector<double>{2.0, 1.0}));
}

TEST_F(news_fixture, take_news_without_list_is_null) {
  EXPECT_FALSE(buff.take_news(&sub1));
  EXPECT_TRUE(buff.add_news_list(&sub1));
  EXPECT_FALSE(buff.add_news_list(&sub1));
  // Null has two meanings: the subscriber has no list, or its list is empty. Unlike subscribe,
  // add_news_list puts no snapshot in, and it answers true only when it made the list.
  EXPECT_FALSE(buff.take_news(&sub1));
}

TEST_F(news_fixture, deliver_news_copies_to_every_linked_subscriber_in_order) {
  buff.add_output(&a, &sub1);
  buff.add_output(&a, &sub2);
  buff.add_news_link(&b, &sub2);
  // The lists must exist before delivery, because news for a linked subscriber without one are not
  // kept.
  buff.add_news_list(&sub1);
  buff.add_news_list(&sub2);
  tm_upd_list processed;
  push_update(processed, &a, muDS{5.0, 0, 0, 1});
  push_update(processed, &b, muDS{6.0, 0, 0, 1});
  push_update(processed, &c, muDS{7.0, 0, 0, 1});  // nobody linked
  push_update(processed, &a, muDS{8.0, 0, 0, 2});
  buff.deliver_news(processed);
  EXPECT_EQ(processed.size(), 4u);  // the processed list itself stays for the NEWS thread
  tm_news_ptr n1 = buff.take_news(&sub1);
  tm_news_ptr n2 = buff.take_news(&sub2);
  ASSERT_TRUE(n1);
  ASSERT_TRUE(n2);
  EXPECT_EQ(values(*n1), (std::vector<double>{5.0, 8.0}));
  // sub2 is linked to both signals and gets their news interleaved as processed, 5.0, 6.0, 8.0,
  // not grouped by signal.
  EXPECT_EQ(values(*n2), (std::vector<double>{5.0, 6.0, 8.0}));
}

TEST_F(news_fixture, deliver_news_drops_news_of_subscriber_without_list) {
  buff.add_output(&a, &sub1);
  tm_upd_list processed;
  push_update(processed, &a, muDS{5.0, 0, 0, 1});
  buff.deliver_news(processed);
  // The list is made after the delivery and starts empty: a link alone does not store news for
  // later.
  buff.add_news_list(&sub1);
  EXPECT_FALSE(buff.take_news(&sub1));
}

TEST_F(news_fixture, unsubscribe_frees_list_and_later_news_are_dropped) {
  buff.add_output(&a, &sub1);
  buff.subscribe(&sub1);
  // Only the list goes; the output link stays, so a later subscribe can build a snapshot from it
  // again.
  buff.unsubscribe(&sub1);
  tm_upd_list processed;
  push_update(processed, &a, muDS{5.0, 0, 0, 1});
  buff.deliver_news(processed);
  EXPECT_FALSE(buff.take_news(&sub1));
  buff.unsubscribe(&sub1);  // twice: harmless
}

TEST_F(news_fixture, unsubscribe_guard_unsubscribes_when_scope_ends) {
  buff.add_output(&a, &sub1);
  {
    // The guard is declared before subscribe, so its destructor removes the list however the scope
    // is left.
    news_unsubscribe_guard guard(&sub1, &buff);
    buff.subscribe(&sub1);
  }
  // Subscribing again works only because the list is gone: the snapshot comes again.
  buff.subscribe(&sub1);
  tm_news_ptr news = buff.take_news(&sub1);
  ASSERT_TRUE(news);
  EXPECT_EQ(news->size(), 1u);
}

TEST_F(news_fixture, news_list_can_be_shortened_in_place_under_the_news_lock) {
  buff.add_output(&a, &sub1);
  buff.add_output(&b, &sub1);
  buff.subscribe(&sub1);
  {
    // The lock is held for as long as the raw list pointer is used, and released before take_news
    // is called.
    tm_lock_guard g(buff.news_mutex(), tm_lock::news);
    tm_upd_list* list = buff.news_list_locked(&sub1);
    ASSERT_NE(list, nullptr);
    // The snapshot holds 1.0 and 2.0; removing a's entry leaves 2.0, which shows that the edit
    // reached the stored list and not a copy.
    list->remove_if([&](const tUPD& u) { return u.sig == &a; });
    EXPECT_EQ(buff.news_list_locked(&sub2), nullptr);
  }
  tm_news_ptr news = buff.take_news(&sub1);
  ASSERT_TRUE(news);
  EXPECT_EQ(values(*news), (std::vector<double>{2.0}));
}

TEST_F(news_fixture, news_links_dedupe_only_through_add_news_link) {
  buff.add_news_link(&a, &sub1);
  buff.add_news_link(&a, &sub1);
  EXPECT_EQ(buff.news_links().count(&a), 1u);
  // link_sig adds the pair without looking for an equal one; its answer 2 matches the number of
  // links a then has. A caller that needs unique links has to go through add_news_link.
  EXPECT_EQ(buff.link_sig(&a, &sub1), 2u);
  EXPECT_EQ(buff.news_links().count(&a), 2u);
  EXPECT_EQ(buff.snapshot_links().count(&sub1), 0u);
}

TEST_F(news_fixture, processed_list_is_handed_to_the_news_thread_whole) {
  tm_upd_list p;
  push_update(p, &a, muDS{1.0, 0, 0, 1});
  buff.hand_processed(p);
  // The same list is refilled after the hand-over. Had hand_processed left 1.0 in it, that value
  // would come out twice below.
  push_update(p, &b, muDS{2.0, 0, 0, 1});
  buff.hand_processed(p);
  EXPECT_TRUE(p.empty());
  tm_upd_list out;
  buff.take_processed(out);
  EXPECT_EQ(values(out), (std::vector<double>{1.0, 2.0}));
}

}  // namespace
