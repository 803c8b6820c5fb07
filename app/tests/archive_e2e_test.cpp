// The built server archiving end to end in a sandboxed installation: signals computed from the
// calendar signals fill the events archive "ts/ts.sqlite" and the measurements archive
// "ti/ti.sqlite"; every run leaves its row in tLOG, a clean stop closes it (fAC 1) and gives a
// STOP event at the next start, a killed run gives a WORK event ("аварийная остановка") at the
// last time it was known alive, and every run a START event. The files are read with the
// sqlite3 shell after each run (a running archive holds its file exclusively).
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/console_fixture.h"
#include "app/tests/process_fixture.h"
#include "foundation/xq_file.h"
#include "testkit/test_tools.h"

namespace {

using tm_test::console_run;
using tm_test::program_sandbox;

const std::string k_server = TM_SERVER_BIN;

// E_EV flips every second (events archive), E_MS follows the seconds (measurements archive),
// E_NA is not archived.
const char* const k_conf =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
    "<ref tp=\"SIGS\" a=\"1\" calct=\"100\">\n"
    "<ref tp=\"vol\" a=\"1\" var=\"E\" nm=\"Проба\">\n"
    "<ref tp=\"sig\" a=\"1\" db=\"1\" var=\"EV\" nm=\"Чётная секунда\"><exp>_SEC % 2</exp></ref>\n"
    "<ref tp=\"sig\" a=\"1\" db=\"1\" var=\"MS\" nm=\"Секунды\" sigtp=\"2\" sigpr=\"1\">"
    "<exp>_SEC * 0.5</exp></ref>\n"
    "<ref tp=\"sig\" a=\"1\" var=\"NA\" nm=\"Без архива\"><exp>_SEC % 2</exp></ref>\n"
    "</ref>\n</ref>\n</REFs>\n";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

class archive_e2e : public ::testing::Test {
protected:
  program_sandbox box{k_server};

  archive_e2e() {
    tm_test::prepare(box, k_conf);
    // The persistent database folder, as the system's set-up prepares it (without it the
    // archives live in the temporary folder).
    xqKIT::xq_dir_force(box.root() + "dbbase/tm_db/");
  }
  std::string ts() const { return box.root() + "dbbase/tm_db/ts/ts.sqlite"; }
  std::string ti() const { return box.root() + "dbbase/tm_db/ti/ti.sqlite"; }
  std::string archive_log(const char* name) const {
    return tm_test::read_file(box.root() + "vol/logs/" + name + ".log");
  }
  // Both archives opened their file for the n-th time (their "привязка архивов" line) and
  // wrote a few batches.
  bool archives_working(size_t n) const {
    const bool opened = tm_test::wait_until(
        [&] {
          return tm_test::count_of(archive_log("tm_dbts"), "привязка архивов") >= n &&
                 tm_test::count_of(archive_log("tm_dbti"), "привязка архивов") >= n;
        },
        30000);
    // Long enough for several changes of the seconds to pass the writers (100 ms / 500 ms).
    tm_test::pause_ms(2500);
    return opened;
  }
  std::string sql(const std::string& file, const std::string& query) const {
    return tm_test::sqlite_cli(file, query);
  }
};

TEST_F(archive_e2e, runs_changes_and_their_ends_are_archived) {
  {
    console_run run(box);
    ASSERT_TRUE(archives_working(1)) << archive_log("tm_dbts") << box.main_log();
    EXPECT_EQ(run.stop(), 0) << run.output();
  }
  // The first run: closed, its changes in both files, the not-archived signal nowhere.
  EXPECT_EQ(sql(ts(), "SELECT fNL, fAC FROM tLOG"), "1|1\n");
  EXPECT_EQ(sql(ti(), "SELECT fNL, fAC FROM tLOG"), "1|1\n");
  EXPECT_EQ(sql(ts(), "SELECT fVR, fTP, fNM FROM tSIG WHERE fID > 0"), "E_EV|0|Чётная секунда\n");
  EXPECT_EQ(sql(ti(), "SELECT fVR, fTP, fNM FROM tSIG WHERE fID > 0"), "E_MS|2|Секунды\n");
  EXPECT_GE(std::stoi(sql(ts(), "SELECT count(*) FROM tMES WHERE fID > 0")), 2);
  EXPECT_GE(std::stoi(sql(ti(), "SELECT count(*) FROM tMES WHERE fID > 0")), 2);
  EXPECT_EQ(sql(ts(), "SELECT DISTINCT fVL FROM tMES WHERE fID > 0 ORDER BY fVL"), "0.0\n1.0\n");
  EXPECT_EQ(sql(ti(), "SELECT count(*) FROM tMES WHERE fID > 0 AND fVL*2 <> CAST(fVL*2 AS INT)"),
            "0\n");
  const std::string run1_end = sql(ts(), "SELECT fD2 FROM tLOG WHERE fNL = 1");

  // The second run dies without a stop.
  {
    console_run run(box);
    ASSERT_TRUE(archives_working(2)) << archive_log("tm_dbts");
    run.kill();
  }
  EXPECT_EQ(sql(ts(), "SELECT fNL, fAC FROM tLOG ORDER BY fNL"), "1|1\n2|0\n");
  const std::string run2_end = sql(ts(), "SELECT fD2 FROM tLOG WHERE fNL = 2");

  // The third run reads the first two from the file: STOP at the end of the first, WORK at the
  // last time the second was known alive, START for each run. A start within 300 s of a run
  // that did not stop counts as a restart loop and leaves the engine stopped: the start mark
  // the killed run left goes, as if that run lay further back.
  std::remove((box.bin() + "timestart").c_str());
  {
    console_run run(box);
    ASSERT_TRUE(archives_working(3)) << archive_log("tm_dbts") << archive_log("tm_dbti")
                                     << box.main_log() << run.output();
    EXPECT_EQ(run.stop(), 0) << run.output();
  }
  EXPECT_EQ(sql(ts(), "SELECT fDT FROM tMES WHERE fID = -3"), run1_end);
  EXPECT_EQ(sql(ts(), "SELECT fDT FROM tMES WHERE fID = -2"), run2_end);
  EXPECT_EQ(sql(ts(), "SELECT count(*) FROM tMES WHERE fID = -1"), "3\n");
  EXPECT_EQ(sql(ts(), "SELECT fID, fVR, fTP, fGR, fNM FROM tSIG WHERE fID < 0 ORDER BY fID DESC"),
            "-1|START|31|3|ТМ-сервер: старт\n-2|WORK|31|1|ТМ-сервер: аварийная остановка\n"
            "-3|STOP|31|3|ТМ-сервер: СТОП\n");
  // The measurements archive keeps no run events, only its runs.
  EXPECT_EQ(sql(ti(), "SELECT count(*) FROM tMES WHERE fID < 0"), "0\n");
  EXPECT_EQ(lines(sql(ti(), "SELECT fNL FROM tLOG")).size(), 3u);
  EXPECT_EQ(sql(ts(), "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sql(ti(), "PRAGMA integrity_check"), "ok\n");
}

}  // namespace
