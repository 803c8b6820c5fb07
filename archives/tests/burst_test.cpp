// A burst at ten times a large station's sustained rate for a minute: 1 000 archived signals
// changing every 100 ms (10 000 values a second, against 1 000 a second sustained), handed to the
// events archive as the calculation cycle hands them, in real time, while the archive thread
// writes. Every value must be in the files afterwards and none dropped at the queue bound.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archives/tests/test_archive.h"
#include "archives/tm_dbts.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "testkit/test_tools.h"
#include "testkit/wait.h"

namespace {

constexpr int kSignals = 1000;
constexpr int kCycles = 600;  // 60 s of 100 ms cycles

TEST(archive_burst_large, ten_times_the_sustained_rate_for_a_minute_loses_no_value) {
  tm_test::db_installation inst;
  select_db_dir(0);
  tm_buff buff(nullptr, false, false);
  std::vector<std::unique_ptr<tm_sig>> sigs;
  const int64_t start = xqKIT::xq_time_ms();
  for (int i = 0; i < kSignals; ++i) {
    auto s = std::make_unique<tm_sig>();
    s->ident = "B" + std::to_string(i);
    s->current = muDS{0.0, 0, 0, start - 1000};
    s->set_archive(new std::string());
    buff.add_signal(s.get());
    sigs.push_back(std::move(s));
  }
  auto archive = std::make_unique<tm_dbts>(&buff);
  {
    xqKIT::xq_cfg cfg(path_all_cfg());
    archive->start(cfg);
  }
  ASSERT_TRUE(archive->thread_running());
  auto next = std::chrono::steady_clock::now();
  for (int c = 0; c < kCycles; ++c) {
    tm_upd_list list;
    for (int i = 0; i < kSignals; ++i)
      list.push_back(tUPD{sigs[i].get(), muDS{double(c & 1), 0, 0, start + c * 100LL}});
    archive->append_queue(list);
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
  }
  archive->set_stopped();
  ASSERT_TRUE(tm_test::wait_until([&] { return !archive->thread_running(); }, 120000));
  EXPECT_EQ(archive->dropped_records(), 0u);
  // Every file of the archive (a full file was rotated meanwhile) holds its part.
  long long rows = 0;
  const std::string dir = xqKIT::xq_path_part(path_ts_sqlite(), xqKIT::ppDIR);
  for (const std::string& name : tm_test::archive_file_names(dir)) {
    rows += std::stoll(tm_test::sqlite_cli(
        dir + name, "SELECT count(*) FROM tMES WHERE fID > 0 AND fDT >= " + std::to_string(start)));
    EXPECT_EQ(tm_test::sqlite_cli(dir + name, "PRAGMA integrity_check"), "ok\n") << name;
  }
  EXPECT_EQ(rows, static_cast<long long>(kSignals) * kCycles);
}

}  // namespace
