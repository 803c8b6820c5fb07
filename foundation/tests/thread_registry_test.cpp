// Thread groups: membership by kernel thread id and name, the start hook, threads that end
// without leaving (found by find_dead, dropped by wait), a start that fails, and the abort of a
// wait that runs out.
#include "foundation/xq_thread_registry.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testkit/wait.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_sys.h"

using namespace xqKIT;

namespace {

using tm_test::pause_ms;
using tm_test::wait_until;

// What a test thread does: enter under each of `names` in turn, report its id and kernel name,
// then either leave properly, or return without leaving (a thread that "died").
struct worker {
  xq_thread_registry* group = nullptr;
  std::vector<std::string> names;
  bool leave = true;
  std::atomic<bool> release{false};  // set by the test to let the thread end
  std::atomic<uint32_t> tid{0};
  char kernel_name[17] = {0};
};

void* worker_main(void* arg) {
  auto* w = static_cast<worker*>(arg);
  for (const std::string& name : w->names) w->group->thread_enter(name);
  prctl(PR_GET_NAME, w->kernel_name, 0, 0, 0);
  w->tid = static_cast<uint32_t>(xq_gettid());
  wait_until([w] { return w->release.load(); }, 10000, 1);
  xq_thread_registry* group = w->group;
  const bool leave = w->leave;
  if (leave) group->thread_exit();
  return nullptr;
}

bool listed(xq_thread_registry& group, uint32_t tid) { return group.members().count(tid) == 1; }

// The start hook is a plain function: it records into this process-wide place.
xq_mutex g_hook_lock;
std::vector<std::string> g_hook_names;
std::vector<bool> g_hook_saw_member;
xq_thread_registry* g_hook_group = nullptr;

void record_start(const std::string& name) {
  // Runs outside the registry lock, after the thread was listed: the group can be asked here.
  const bool member = g_hook_group->members().count(static_cast<uint32_t>(xq_gettid())) == 1;
  xq_mutex_guard guard(g_hook_lock);
  g_hook_names.push_back(name);
  g_hook_saw_member.push_back(member);
}

}  // namespace

TEST(thread_registry, enter_twice_keeps_one_entry_with_second_name) {
  xq_thread_registry group(2);
  worker w;
  w.group = &group;
  w.names = {"first", "second"};
  group.start(worker_main, &w);
  ASSERT_TRUE(wait_until([&] { return w.tid != 0; }));
  const auto members = group.members();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members.begin()->first, w.tid.load());
  EXPECT_EQ(members.begin()->second, "second");
  w.release = true;
  group.wait(0, 5000);
  EXPECT_TRUE(group.members().empty());
}

TEST(thread_registry, long_name_whole_in_map_kernel_keeps_15_bytes) {
  xq_thread_registry group(2);
  worker w;
  w.group = &group;
  w.names = {"ABCDEFGHIJKLMNOPQRST"};  // 20 characters
  group.start(worker_main, &w);
  ASSERT_TRUE(wait_until([&] { return w.tid != 0; }));
  EXPECT_EQ(group.members()[w.tid], "ABCDEFGHIJKLMNOPQRST");
  EXPECT_STREQ(w.kernel_name, "ABCDEFGHIJKLMNO");
  w.release = true;
  group.wait(0, 5000);
}

TEST(thread_registry, start_hook_gets_name_after_thread_is_listed) {
  xq_thread_registry group(2);
  g_hook_group = &group;
  group.set_start_hook(record_start);
  worker w;
  w.group = &group;
  w.names = {"CALC"};
  group.start(worker_main, &w);
  ASSERT_TRUE(wait_until([&] { return w.tid != 0; }));
  w.release = true;
  group.wait(0, 5000);
  {
    xq_mutex_guard guard(g_hook_lock);
    ASSERT_EQ(g_hook_names, std::vector<std::string>{"CALC"});
    EXPECT_TRUE(g_hook_saw_member[0]);
  }

  // A cleared hook is no longer called.
  group.set_start_hook(nullptr);
  worker w2;
  w2.group = &group;
  w2.names = {"NEWS"};
  group.start(worker_main, &w2);
  ASSERT_TRUE(wait_until([&] { return w2.tid != 0; }));
  w2.release = true;
  group.wait(0, 5000);
  xq_mutex_guard guard(g_hook_lock);
  EXPECT_EQ(g_hook_names.size(), 1u);
  g_hook_group = nullptr;
}

TEST(thread_registry, thread_exit_removes_entry_and_ends_thread) {
  xq_thread_registry group(2);
  worker w;
  w.group = &group;
  w.names = {"leaver"};
  group.start(worker_main, &w);
  ASSERT_TRUE(wait_until([&] { return w.tid != 0; }));
  const uint32_t tid = w.tid;
  EXPECT_TRUE(listed(group, tid));
  w.release = true;
  ASSERT_TRUE(wait_until([&] { return !listed(group, tid); }));
  std::string name = "untouched";
  // A member that left properly is never reported dead.
  EXPECT_EQ(group.find_dead(name), 0u);
  EXPECT_EQ(name, "untouched");
}

TEST(thread_registry, returned_without_exit_found_dead_and_stays_listed) {
  xq_thread_registry group(2);
  worker alive;
  alive.group = &group;
  alive.names = {"alive"};
  worker dead;
  dead.group = &group;
  dead.names = {"quitter"};
  dead.leave = false;
  group.start(worker_main, &alive);
  group.start(worker_main, &dead);
  ASSERT_TRUE(wait_until([&] { return alive.tid != 0 && dead.tid != 0; }));

  std::string name;
  EXPECT_EQ(group.find_dead(name), 0u);  // both still run
  dead.release = true;
  uint32_t found = 0;
  ASSERT_TRUE(wait_until([&] { return (found = group.find_dead(name)) != 0; }));
  EXPECT_EQ(found, dead.tid.load());
  EXPECT_EQ(name, "quitter");
  // find_dead only reports: the same member again, still listed.
  name.clear();
  EXPECT_EQ(group.find_dead(name), dead.tid.load());
  EXPECT_EQ(name, "quitter");
  EXPECT_TRUE(listed(group, dead.tid));

  alive.release = true;
  group.wait(0, 5000);
  EXPECT_TRUE(group.members().empty());
}

TEST(thread_registry, two_dead_members_smaller_id_reported_first) {
  xq_thread_registry group(2);
  worker a;
  a.group = &group;
  a.names = {"a"};
  a.leave = false;
  worker b;
  b.group = &group;
  b.names = {"b"};
  b.leave = false;
  group.start(worker_main, &a);
  group.start(worker_main, &b);
  ASSERT_TRUE(wait_until([&] { return a.tid != 0 && b.tid != 0; }));
  a.release = true;
  b.release = true;
  // Both threads gone from the kernel, whichever order it took them in.
  ASSERT_TRUE(wait_until([&] {
    return !xq_process_alive(static_cast<int>(a.tid)) && !xq_process_alive(static_cast<int>(b.tid));
  }));
  const worker& low = a.tid < b.tid ? a : b;
  std::string name;
  EXPECT_EQ(group.find_dead(name), low.tid.load());
  EXPECT_EQ(name, low.names[0]);
  group.wait(0, 5000);
  EXPECT_TRUE(group.members().empty());
}

TEST(thread_registry, wait_drops_dead_members_and_returns) {
  xq_thread_registry group(2);
  worker dead;
  dead.group = &group;
  dead.names = {"crashed"};
  dead.leave = false;
  group.start(worker_main, &dead);
  ASSERT_TRUE(wait_until([&] { return dead.tid != 0; }));
  dead.release = true;
  ASSERT_TRUE(wait_until([&] { return !xq_process_alive(static_cast<int>(dead.tid)); }));
  // A long time-out: returning at all shows the dead member counted as gone.
  group.wait(0, 60000);
  EXPECT_TRUE(group.members().empty());
}

TEST(thread_registry, wait_returns_when_count_at_most_remaining) {
  xq_thread_registry group(2);
  worker w;
  w.group = &group;
  w.names = {"stays"};
  group.start(worker_main, &w);
  ASSERT_TRUE(wait_until([&] { return w.tid != 0; }));
  group.wait(1, 60000);  // one live member, one allowed: returns, member untouched
  EXPECT_TRUE(listed(group, w.tid));
  w.release = true;
  group.wait(0, 5000);
}

// A thread that has been started but not yet entered counts for wait: an owner that stops and
// waits right after starting must not go on to free what the new thread is about to use.
struct late_enterer {
  xq_thread_registry* group = nullptr;
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
};

void* late_enterer_main(void* arg) {
  auto* w = static_cast<late_enterer*>(arg);
  while (!w->go) pause_ms(1);
  w->group->thread_enter("late");
  w->done = true;
  w->group->thread_exit();
}

void* never_enters_main(void* arg) {
  auto* w = static_cast<late_enterer*>(arg);
  while (!w->go) pause_ms(1);
  w->done = true;
  return nullptr;
}

TEST(thread_registry, wait_counts_threads_still_starting) {
  for (auto routine : {late_enterer_main, never_enters_main}) {
    xq_thread_registry group(1);
    late_enterer w;
    w.group = &group;
    group.start(routine, &w);
    std::thread releaser([&] {
      pause_ms(30);
      w.go = true;
    });
    group.wait(0, 60000);
    EXPECT_TRUE(w.done.load()) << "wait returned while the thread was still starting";
    releaser.join();
    EXPECT_TRUE(group.members().empty());
  }
}

// A start that cannot create its thread says so; its routine never runs and it is not counted
// as starting (a wait that counted it would never return and end the process instead).
TEST(thread_registry, failed_start_returns_false_and_counts_nothing) {
  xq_thread_registry group(1);
  late_enterer w;
  w.group = &group;
  w.go = true;
  group.fail_next_starts(2);
  EXPECT_FALSE(group.start(late_enterer_main, &w));
  EXPECT_FALSE(group.start(late_enterer_main, &w));
  group.wait(0, 5000);
  EXPECT_FALSE(w.done.load()) << "the routine of a failed start ran";
  EXPECT_TRUE(group.start(late_enterer_main, &w));  // the failures asked for are used up
  group.wait(0, 60000);
  EXPECT_TRUE(w.done.load());
}

// The abort of an overdue wait ends the whole process: run in a child process.
TEST(thread_registry_death, wait_overdue_with_live_member_aborts_process) {
  auto overdue = [] {
    auto* group = new xq_thread_registry(1);  // never freed: the process is meant to end here
    auto* w = new worker;
    w->group = group;
    w->names = {"stuck"};
    group->start(worker_main, w);
    if (!wait_until([&] { return w->tid != 0; })) _exit(3);
    group->wait(0, 10);  // 10 looks at 1 ms, the member stays alive
    _exit(4);            // not reached when the wait aborts as it must
  };
  EXPECT_EXIT(overdue(), testing::KilledBySignal(SIGABRT),
              "1 thread\\(s\\) still running after 10 ms: [0-9]+ 'stuck'");
}

// A dead member dropped at the last look does not end the process.
TEST(thread_registry_death, wait_short_bound_dead_member_no_abort) {
  auto survives = [] {
    xq_thread_registry group(1);
    worker w;
    w.group = &group;
    w.names = {"gone"};
    w.leave = false;
    group.start(worker_main, &w);
    if (!wait_until([&] { return w.tid != 0; })) _exit(3);
    w.release = true;
    if (!wait_until([&] { return !xq_process_alive(static_cast<int>(w.tid)); })) _exit(3);
    group.wait(0, 1);  // one look only: it must drop the dead member and return
    std::fprintf(stderr, "survived");
    _exit(0);
  };
  EXPECT_EXIT(survives(), testing::ExitedWithCode(0), "survived");
}
