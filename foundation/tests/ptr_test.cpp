// Ownership helpers: what each owner deletes, hand-over between owners (the sanitizer run checks
// that nothing leaks or is freed twice), and the stdio close guard.
#include "foundation/xq_ptr.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"

using namespace xqKIT;

namespace {

// Each destructor appends its id to the caller's log, so a test reads from the log which objects
// were deleted and in what order. The log is borrowed and must outlive the object.
struct tracked {
  explicit tracked(std::vector<int>* log, int id) : log_(log), id_(id) {}
  virtual ~tracked() { log_->push_back(id_); }
  std::vector<int>* log_;
  int id_;
};

// The text is set only if this destructor runs, which a delete through tracked* reaches because
// the base destructor is virtual.
struct derived : tracked {
  derived(std::vector<int>* log, int id, std::string* s) : tracked(log, id), s_(s) {}
  ~derived() override { *s_ = "derived gone"; }
  std::string* s_;
};

TEST(ptr, owner_deletes_and_non_owner_leaves_alive) {
  std::vector<int> log;
  tracked* kept = new tracked(&log, 2);
  {
    // The second argument decides ownership: true deletes at scope end, false only borrows.
    xq_ptr<tracked> owning(new tracked(&log, 1), true);
    xq_ptr<tracked> borrowed(kept, false);
    EXPECT_EQ(borrowed->id_, 2);
  }
  // Only id 1 is logged, so kept is still alive and has to be deleted by hand.
  EXPECT_EQ(log, std::vector<int>{1});
  delete kept;
}

TEST(ptr, deletes_through_the_virtual_destructor) {
  std::vector<int> log;
  std::string s;
  { xq_ptr<tracked> p(new derived(&log, 1, &s)); }
  EXPECT_EQ(s, "derived gone");
}

// A list of updates handed from one xq_ptr to another: the giver is left empty and deletes
// nothing when it goes, the taker deletes the list once.
TEST(ptr, hand_over_moves_ownership_once) {
  auto* giver = new xq_ptr<std::list<int>>(new std::list<int>{1, 2, 3});
  xq_ptr<std::list<int>> taker(giver->release());
  // After release() the giver tests false, so deleting it cannot touch the list the taker now
  // holds.
  EXPECT_FALSE(*giver);
  delete giver;
  EXPECT_EQ(taker->size(), 3u);
}

TEST(ptr_set, deletes_non_null_elements_in_order) {
  std::vector<int> log;
  {
    xq_ptr_set<std::vector<tracked*>> set;
    set.push_back(new tracked(&log, 1));
    set.push_back(nullptr);
    set.push_back(new tracked(&log, 3));
  }
  EXPECT_EQ(log, (std::vector<int>{1, 3}));

  log.clear();
  {
    // The ids descend here, so the result shows container order rather than sorted order.
    xq_ptr_set<std::list<tracked*>> set;
    set.push_back(new tracked(&log, 5));
    set.push_back(new tracked(&log, 4));
  }
  EXPECT_EQ(log, (std::vector<int>{5, 4}));
}

TEST(ptr_set, element_moved_to_another_owner_is_deleted_once) {
  std::vector<int> log;
  xq_ptr_set<std::vector<tracked*>> to;
  {
    xq_ptr_set<std::vector<tracked*>> from;
    from.push_back(new tracked(&log, 1));
    from.push_back(new tracked(&log, 2));
    // For a moment both sets hold object 2. The pop_back must follow before from ends, or the
    // object would be deleted twice; it drops the pointer without deleting.
    to.push_back(from.back());
    from.pop_back();
  }
  EXPECT_EQ(log, std::vector<int>{1});
  to.clear_owned();
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_TRUE(to.empty());
}

TEST(ptr_map, deletes_values_in_key_order_including_mapped_sets) {
  std::vector<int> log;
  {
    xq_ptr_map<std::map<std::string, tracked*>> users;
    // Inserted as b, a, c but deleted in key order, which logs 1 then 2; the null under c logs
    // nothing.
    users["b"] = new tracked(&log, 2);
    users["a"] = new tracked(&log, 1);
    users["c"] = nullptr;
    xq_ptr_map<std::map<std::string, std::set<int>*>> rights;
    rights["admins"] = new std::set<int>{1, 2, 3};
  }
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(buff, allocates_count_and_frees) {
  xq_buff<char> b(16);
  EXPECT_NE(b.data, nullptr);
  EXPECT_EQ(b.count, 16);
  EXPECT_EQ(b.unit, 1u);
  b.data[15] = 'x';
  xq_buff<unsigned char> empty(0);
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.count, 0);
}

TEST(fclose_guard, closes_what_the_variable_holds_at_scope_end) {
  tm_test::temp_dir dir;
  FILE* f = nullptr;
  {
    // The guard watches the variable, not its value at construction, so the file opened afterwards
    // is closed and f reset to null.
    xq_fclose_guard guard(f);  // null now: nothing to close
    f = std::fopen(dir.file("x").c_str(), "w");
    ASSERT_NE(f, nullptr);
  }
  EXPECT_EQ(f, nullptr);
  { FILE* none = nullptr; xq_fclose_guard guard(none); }
}

}  // namespace
