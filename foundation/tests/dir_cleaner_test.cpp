#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testkit/installation.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"
#include "foundation/tm_dir_cleaner.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_thread_registry.h"

using tm_test::installation;
using tm_test::temp_dir;

namespace {

// Files f00 .. f<n-1> of size bytes each in folder.
void make_files(const std::string& folder, int n, int size) {
  const std::string data(static_cast<size_t>(size), 'x');
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d", i);
    xqKIT::xq_file_write_str(folder + name, data, false);
  }
}

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> found;
  xqKIT::xq_file_find_pars pars;
  pars.max_count = 1000;
  pars.folder = folder;
  pars.pattern = "*";
  xqKIT::xq_file_find(found, pars);
  std::set<std::string> names;
  for (const auto& path : found) names.insert(xqKIT::xq_path_part(path, xqKIT::ppNAME_EXT));
  return names;
}

// Some emulators cannot list folders (readdir fails there); the cleaner's tests need listing.
bool listing_works(const std::string& folder) {
  xqKIT::xq_file_write_str(folder + "probe", "x", false);
  const bool found = !names_in(folder).empty();
  std::remove((folder + "probe").c_str());
  return found;
}

#define SKIP_WITHOUT_LISTING(folder) \
  if (!listing_works(folder)) GTEST_SKIP() << "folder listing does not work here"

// A folder "dis/" of n files of size bytes each in a temporary folder, with a cleaner log beside
// it; a test using it skips where folders cannot be listed.
struct dis_folder : ::testing::Test {
  void make(int n, int size) {
    xqKIT::xq_dir_force(folder);
    if (!listing_works(folder)) GTEST_SKIP() << "folder listing does not work here";
    make_files(folder, n, size);
    ASSERT_TRUE(log.open(dir.path() + "clean.log", 100000, 0));
  }
  // Cleaner settings for the folder with the mask "*", logging to the test's log.
  dir_cleaner::t_settings settings(int64_t size_limit, int32_t count_limit) {
    dir_cleaner::t_settings s;
    s.size_limit = size_limit;
    s.count_limit = count_limit;
    s.folder = folder;
    s.mask = "*";
    s.log = &log;
    return s;
  }

  temp_dir dir;
  const std::string folder = dir.path() + "dis/";
  xqKIT::xq_log log;
};

}  // namespace

// The count rule deletes the first files in path order.
TEST_F(dis_folder, count_limit_deletes_first_files_in_path_order) {
  make(20, 10);
  if (IsSkipped() || HasFatalFailure()) return;
  dir_cleaner cleaner;
  dir_cleaner::t_settings settings = this->settings(1000000, 16);
  cleaner.configure(settings);
  const auto left = names_in(folder);
  EXPECT_EQ(left.size(), 16u);
  EXPECT_EQ(left.count("f03"), 0u);
  EXPECT_EQ(left.count("f04"), 1u);
  EXPECT_NE(tm_test::read_file(log.file_name()).find("4 файлов удалено (количество) из: " + folder),
            std::string::npos);
  // A cleaner is configured once.
  settings.count_limit = 2;
  cleaner.configure(settings);
  EXPECT_EQ(names_in(folder).size(), 16u);
}

// The size rule keeps the newest files in path order that fit.
TEST_F(dis_folder, size_limit_keeps_last_files_that_fit) {
  make(20, 100);
  if (IsSkipped() || HasFatalFailure()) return;
  dir_cleaner cleaner;
  dir_cleaner::t_settings settings = this->settings(1000, 16);  // ten files of 100 bytes fit
  settings.mask = "f*";
  cleaner.configure(settings);
  const auto left = names_in(folder);
  EXPECT_EQ(left, (std::set<std::string>{"f10", "f11", "f12", "f13", "f14", "f15", "f16", "f17",
                                          "f18", "f19"}));
  const std::string text = tm_test::read_file(log.file_name());
  EXPECT_NE(text.find("4 файлов удалено (количество)"), std::string::npos);
  EXPECT_NE(text.find("6 файлов удалено (размер) из: " + folder), std::string::npos);
}

// Exactly as many files as the count limit: the count rule applies, deletes none and says so.
TEST_F(dis_folder, count_at_the_limit_writes_the_count_message_with_zero) {
  make(16, 10);
  if (IsSkipped() || HasFatalFailure()) return;
  dir_cleaner cleaner;
  cleaner.configure(settings(1000000, 16));
  EXPECT_EQ(names_in(folder).size(), 16u);
  const std::string text = tm_test::read_file(log.file_name());
  EXPECT_NE(text.find(" | MES | 0 файлов удалено (количество) из: " + folder), std::string::npos)
      << text;
  EXPECT_EQ(text.find("(размер)"), std::string::npos);
}

// A count limit near the top of the 32-bit range (twice a huge "DIS_FILE_COUNT") still collects
// every file, so the size rule sees them all.
TEST(dir_cleaner, huge_count_limit_still_collects_every_file) {
  temp_dir dir;
  const std::string folder = dir.path() + "dis/";
  xqKIT::xq_dir_force(folder);
  SKIP_WITHOUT_LISTING(folder);
  make_files(folder, 3, 100);
  for (int32_t limit : {1000000000, 2147483647}) {
    dir_cleaner cleaner;
    dir_cleaner::t_settings settings;
    settings.size_limit = 150;  // one file of 100 bytes fits
    settings.count_limit = limit;
    settings.folder = folder;
    settings.mask = "*";
    cleaner.configure(settings);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"f02"})) << limit;
    make_files(folder, 3, 100);
  }
}

// Lowering a limit starts a pass; a pass runs on a thread of the group when there is one.
TEST(dir_cleaner, lowered_limit_runs_a_pass_on_the_group) {
  temp_dir dir;
  const std::string folder = dir.path() + "dis/";
  xqKIT::xq_dir_force(folder);
  SKIP_WITHOUT_LISTING(folder);
  make_files(folder, 6, 10);
  xqKIT::xq_thread_registry group(10);
  dir_cleaner cleaner;
  dir_cleaner::t_settings settings;
  settings.size_limit = 1000000;
  settings.count_limit = 10;
  settings.folder = folder;
  settings.mask = "*";
  settings.group = &group;
  cleaner.configure(settings);
  cleaner.set_limits(1000000, 3);  // a pass follows, after the first one or as a new one
  tm_test::wait_until([&] { return !cleaner.running(); }, 2000, 10);
  EXPECT_FALSE(cleaner.running());
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"f03", "f04", "f05"}));
  EXPECT_EQ(cleaner.count_limit(), 3);
  group.wait(0, 5000);
}

// New limits given while a pass runs (here from inside the pass: its first log line) are taken
// at once, without waiting for the pass; the lowered count is applied by one more pass right
// after the running one, which began with the old limits.
TEST_F(dis_folder, limits_set_during_a_pass_are_taken_at_once_and_cleaned_after_it) {
  make(20, 10);
  if (IsSkipped() || HasFatalFailure()) return;
  dir_cleaner cleaner;
  struct lowering_view : xqKIT::i_log_view {
    dir_cleaner* cleaner = nullptr;
    std::vector<std::string> events;
    void line(const std::string& text) override {
      if (text.find("(количество)") == std::string::npos) return;
      const size_t tag = text.find(" | MES | ");
      events.push_back(tag == std::string::npos ? text : text.substr(tag + 9));
      if (events.size() != 1) return;
      events.push_back(cleaner->running() ? "set during the pass" : "set after the pass");
      cleaner->set_limits(1000000, 10);
      events.push_back("set returned, count limit " + std::to_string(cleaner->count_limit()));
    }
    void closed() override {}
  } view;
  view.cleaner = &cleaner;
  ASSERT_TRUE(xqKIT::xq_log_view_attach(log.file_name(), &view));
  cleaner.configure(settings(1000000, 16));
  EXPECT_FALSE(cleaner.running());
  EXPECT_EQ(view.events, (std::vector<std::string>{
                             "4 файлов удалено (количество) из: " + folder,
                             "set during the pass",
                             "set returned, count limit 10",
                             "6 файлов удалено (количество) из: " + folder,
                         }));
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"f10", "f11", "f12", "f13", "f14", "f15",
                                                      "f16", "f17", "f18", "f19"}));
  // Raised limits start no pass.
  cleaner.set_limits(1000000, 12);
  EXPECT_EQ(view.events.size(), 4u);
  EXPECT_TRUE(xqKIT::xq_log_view_detach(log.file_name(), &view));
}

TEST(dir_cleaner, dis_limits_are_raised_to_their_minimum_and_written_back) {
  installation inst;
  {
    xqKIT::xq_cfg cfg(path_all_cfg());
    cfg.set_int("DIS_FILE_COUNT", 5);
    cfg.set_int("DIS_DIR_SIZE", 0);
    ASSERT_EQ(cfg.save(), 1);
  }
  int32_t size = 0, count = 0;
  read_dis_limits(nullptr, size, count);
  EXPECT_EQ(count, 16);
  EXPECT_EQ(size, 1048576);
  xqKIT::xq_cfg reread(path_all_cfg());
  EXPECT_EQ(reread.value("DIS_FILE_COUNT"), "8");
  EXPECT_EQ(reread.value("DIS_DIR_SIZE"), "1");
}

TEST(dir_cleaner, dis_limits_defaults_and_temporary_databases) {
  installation inst;
  xqKIT::xq_cfg cfg(path_all_cfg());
  int32_t size = 0, count = 0;
  read_dis_limits(&cfg, size, count);
  EXPECT_EQ(count, 200);
  EXPECT_EQ(size, 104857600);
  EXPECT_EQ(cfg.value("DIS_FILE_COUNT"), "100");
  select_db_dir(1);
  read_dis_limits(&cfg, size, count);
  EXPECT_EQ(size, 1);
  cfg.set_int("DIS_DIR_SIZE", 5000);
  select_db_dir(0);
  xqKIT::xq_dir_force(path_db_root());
  select_db_dir(0);
  read_dis_limits(&cfg, size, count);
  EXPECT_EQ(size, 2147483647);
}
