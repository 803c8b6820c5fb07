// The application object in temporary installations: the first start and its settings, the
// data-version check, the fall-back to "conf_back.xml", the standby, restarts on request, the
// database reset, the restart guard on a stubbed wall clock, the thread supervision with the
// system script replaced by a recording stub, and the failures a start reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "testkit/installation.h"
#include "testkit/tcp_peer.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"
#include "testkit/text_tools.h"
#include "testkit/wait.h"
#include "signals/tm_buff.h"
#include "core/tm_config_load.h"
#include "core/tm_plugin_types.h"
#include "foundation/tm_paths.h"
#include "core/tm_ref.h"
#include "core/tm_registry.h"
#include "signals/tm_saved_vals.h"
#include "app/tm_server.h"
#include "redundancy/tm_reserve_server.h"
#include "web/tm_standin_web.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_byte_order.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_process.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_thread_registry.h"
#include "foundation/xq_time.h"
#include "foundation/xq_xml.h"
#include "foundation/xqdb_sqlite.h"

namespace {

using xqKIT::xq_file_write_str;
using xqKIT::xq_sleep_ms;

using tm_test::count_of;
using tm_test::read_file;
// Every 5 ms, at most 20 s, counted in pauses (some tests hold the clock still).
using tm_test::wait_until;

std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n" + body + "\n</REFs>\n";
}
const std::string k_good_conf =
    doc("<ref tp=\"SIGS\" a=\"1\" calct=\"50\"><ref tp=\"sig\" a=\"1\" var=\"A\"/></ref>");
const std::string k_broken_conf = doc("<ref tp=\"SIGS\" a=\"1\">");
// The same good configuration with a component whose start throws.
const std::string k_throwing_conf =
    doc("<ref tp=\"SIGS\" a=\"1\" calct=\"50\"><ref tp=\"sig\" a=\"1\" var=\"A\"/></ref>"
        "<ref tp=\"appProbe\" a=\"1\" throw_start=\"1\"/>");

// A component that can be started and refuses its start on request.
class app_probe : public tm_ref, public i_started {
public:
  explicit app_probe(tm_ref* parent) : tm_ref(parent) {}
  void read(xqKIT::xq_xml_attrs& attrs) override {
    tm_ref::read(attrs);
    throw_start_ = attrs.get_int("throw_start") != 0;
  }
  const char* type_name() const override { return "appProbe"; }
  i_started* as_started() override { return this; }
  void start() override {
    if (throw_start_) throw xqKIT::xq_exception("probe start refused");
  }
  void stop() override {}

private:
  bool throw_start_ = false;
};
const component_registration register_probe("appProbe", &tm_make_component<app_probe>);

// A thread that enters a group and returns without leaving it: the supervision finds it dead.
struct dying_thread {
  xqKIT::xq_thread_registry* group = nullptr;
  std::atomic<int> tid{0};
  static void* run(void* self) {
    dying_thread* d = static_cast<dying_thread*>(self);
    d->group->thread_enter("dying");
    d->tid.store(static_cast<int>(xqKIT::xq_gettid()));
    return nullptr;
  }
  void start(xqKIT::xq_thread_registry& in) {
    group = &in;
    in.start(&run, this);
  }
};

struct app : ::testing::Test {
  app() {
    tm_vals_store_close();
    component_aliases_forget();
    xq_file_write_str(path_loc_json("aliases"), "{}", false);
    record = inst.dir.file("script.rec");
    write_stub(true);
    xqKIT::xq_tool_path_set(xqKIT::xq_tool::sys_script, inst.bin + "tm_sys_stub.sh");
    tm_sys_delay_set(0);
    tm_server_timing timing;
    timing.supervision_ms = 10;
    timing.restart_delay_ms = 50;
    timing.guard_poll_ms = 2;
    timing.engine_step_ms = 5;
    tm_server_timing_set(timing);
    tm_reserve_server::restart_check_forget();
    tm_server::data_version_check_forget();
    disturbance_active_set(false);
    // The web server of the application listens on loopback only, on a port of its own.
    tm_ws_listen_override("127.0.0.1", tm_test::free_port());
  }
  ~app() override {
    tm_ws_listen_override(std::string(), 0);
    server.reset();
    EXPECT_TRUE(tm_sys_wait_idle(20000));
    clock.reset();
    tm_vals_store_close();
    xqKIT::xq_log_main().close();
    tm_threads_log().close();
    xqKIT::xq_tool_path_set(xqKIT::xq_tool::sys_script, "");
    tm_sys_delay_set(1000);
    tm_server_timing_set(tm_server_timing());
    disturbance_active_set(false);
  }

  // The recording stub of the system script: every argument on a line of the record file, and
  // one line of output when asked.
  void write_stub(bool with_output) {
    const std::string path = inst.bin + "tm_sys_stub.sh";
    tm_test::write_script(path, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record +
                                    "'; done\n" + (with_output ? "echo stub-output\n" : ""));
  }
  // A wall clock that stands still until the test moves it, for the rest of the test (the
  // server's threads read it, so it goes only after the server).
  tm_test::test_clock& use_test_clock() {
    clock.reset(new tm_test::test_clock(1700000000000LL, 0));
    return *clock;
  }
  tm_server& make() {
    server.reset(new tm_server());
    return *server;
  }
  std::string main_log() const { return read_file(path_main_log(true)); }
  std::string watchdog_log() const { return read_file(path_log_file("watchdog", false)); }
  std::string settings() const { return read_file(path_all_cfg()); }
  bool engine_running() {
    bool running = false;
    server->with_buffer([](tm_buff& b, void* out) { *static_cast<bool*>(out) = !b.is_stopped(); },
                        &running);
    return running;
  }
  bool member_named(xqKIT::xq_thread_registry& group, const std::string& name) {
    for (const auto& m : group.members()) {
      if (m.second == name) return true;
    }
    return false;
  }

  tm_test::installation inst;
  std::unique_ptr<tm_test::test_clock> clock;
  std::string record;
  std::unique_ptr<tm_server> server;
};

const char k_start_banner[] = "=== ТМ-сервер 15801 СТАРТ (RU) =================================";
const char k_stop_banner[] = "=== ТМ-сервер СТОП =================================";

}  // namespace

// ---- First start, settings, stop ---------------------------------------------------------------

// A first start without "all.cfg" stores every key it reads with its default, loads conf.xml,
// starts the signal engine, the watchdog and the web server; the stop takes them down again.
TEST_F(app, first_start_stores_defaults_and_runs_engine_stop_takes_all_down) {
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  tm_server& s = make();
  ASSERT_EQ(s.work_start(), 0) << main_log();

  const std::string cfg = "\n" + settings();
  for (const char* line : {"\nLOG_SIZE_SERVER=1000\n", "\nWATCHDOG=1\n", "\nVERSION=15801\n",
                           "\nRES_ACTIVE=0\n", "\nRES_ADDR1=\n", "\nRES_ADDR2=\n",
                           "\nRES_PORT=22224\n", "\nRES_TIME_OUT=5000\n"}) {
    EXPECT_NE(cfg.find(line), std::string::npos) << line << " in:" << cfg;
  }
  EXPECT_TRUE(engine_running());
  ASSERT_NE(s.reserve_server(), nullptr);
  EXPECT_EQ(s.reserve_server()->state(), 2);
  ASSERT_NE(s.web_server(), nullptr);
  EXPECT_TRUE(s.web_server()->started());
  EXPECT_TRUE(wait_until([&] { return member_named(s.supervision_group(), "WatchDog"); }));
  EXPECT_TRUE(member_named(s.supervision_group(), "TEST THREADS"));
  EXPECT_TRUE(xqKIT::xq_file_exists(tm_reserve_server::timestart_path()));

  const std::string log = main_log();
  EXPECT_NE(log.find(" | MES | " + std::string(k_start_banner)), std::string::npos) << log;
  EXPECT_NE(log.find(" | MES | RUT9XX"), std::string::npos);
  EXPECT_NE(log.find(" | MES | pid " + std::to_string(getpid())), std::string::npos);
  EXPECT_NE(log.find(std::string(" | MES | ") +
                     (xqKIT::xq_host_big_endian() ? "big endian" : "little endian")),
            std::string::npos);
  EXPECT_NE(log.find("Load configuration " + path_conf_xml()), std::string::npos);
  // The first check of the data version finds no stored table to remove.
  EXPECT_NE(log.find(" | WAR | remove " + path_sigs_sqlite()), std::string::npos);
  const std::string threads = read_file(path_log_file("tm_threads", true));
  EXPECT_NE(threads.find(" work_start-------------"), std::string::npos) << threads;
  EXPECT_NE(threads.find(" TEST THREADS"), std::string::npos);
  EXPECT_NE(threads.find(" CALC"), std::string::npos);

  std::string text = "untouched";
  EXPECT_EQ(s.standby_refusal(text), 1);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(s.reserve_mode(), 0);

  EXPECT_EQ(s.tm_server_stop(), 0);
  EXPECT_FALSE(s.has_buffer());
  EXPECT_EQ(s.web_server(), nullptr);
  EXPECT_EQ(s.reserve_server(), nullptr);
  EXPECT_FALSE(xqKIT::xq_file_exists(tm_reserve_server::timestart_path()));
  EXPECT_EQ(count_of(main_log(), " | MES | " + std::string(k_stop_banner)), 1u);
  // A second stop finds nothing to stop.
  EXPECT_EQ(s.tm_server_stop(), 0);
  EXPECT_EQ(count_of(main_log(), k_stop_banner), 1u);
}

// "LOG_SIZE_SERVER" in kB becomes the main log's limit in bytes within 10 000 .. 10 000 000.
TEST(app_limits, main_log_limit_clamps_the_product) {
  struct row {
    int kb;
    int32_t bytes;
  } rows[] = {{5, 10000},           {10, 10000},         {11, 11000},
              {1000, 1000000},      {10000, 10000000},   {20000, 10000000},
              {0, 10000},           {-7, 10000},         {3000000, 10000000},
              {INT_MAX, 10000000},  {INT_MIN, 10000}};
  for (const row& r : rows) EXPECT_EQ(tm_server::main_log_limit(r.kb), r.bytes) << r.kb;
}

// "VERSION" below the base data version and below 84 removes the stored signal table; every
// other stored version is only rewritten. A main (no partner yet) keeps the engine stopped, so
// the table is only touched by the check.
TEST_F(app, data_version_old_version_removes_stored_table) {
  struct row {
    const char* stored;
    bool removed;
  } rows[] = {{"83", true}, {"0", true}, {"84", false}, {"15801", false}, {"20000", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.stored);
    tm_server::data_version_check_forget();
    xq_file_write_str(path_all_cfg(), std::string("RES_ACTIVE=1\nVERSION=") + r.stored + "\n",
                      false);
    xq_file_write_str(path_sigs_sqlite(), "stored", false);
    xq_file_write_str(path_conf_xml(), k_good_conf, false);
    tm_server& s = make();
    ASSERT_EQ(s.work_start(), 0) << main_log();
    EXPECT_NE(("\n" + settings()).find("\nVERSION=15801\n"), std::string::npos) << settings();
    EXPECT_EQ(xqKIT::xq_file_exists(path_sigs_sqlite()), !r.removed);
    EXPECT_EQ(main_log().find(" | WAR | remove " + path_sigs_sqlite()) != std::string::npos,
              r.removed);
    server.reset();
    std::remove(path_main_log(true).c_str());
  }
}

// The check runs once per process: a restart with an old "VERSION" leaves the table alone.
TEST_F(app, data_version_checked_once_per_process) {
  xq_file_write_str(path_all_cfg(), "RES_ACTIVE=1\n", false);
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  tm_server& s = make();
  ASSERT_EQ(s.work_start(), 0);
  xqKIT::xq_cfg cfg(path_all_cfg());
  cfg.set_int("VERSION", 83);
  ASSERT_EQ(cfg.save(), 1);
  xq_file_write_str(path_sigs_sqlite(), "stored", false);
  s.restart();
  ASSERT_TRUE(wait_until([&] { return s.restarts_done() == 1; }));
  EXPECT_TRUE(xqKIT::xq_file_exists(path_sigs_sqlite()));
  EXPECT_NE(settings().find("VERSION=83"), std::string::npos);
}

// An "all.cfg" that cannot be read (a folder in its place) leaves its "VERSION" unknown, not 0:
// the check is not run and the stored signal table stays, at the start and at its fall-back
// restart; the first start that reads the file runs the check. Neither configuration loads at
// first, so nothing but the check could touch the table.
TEST_F(app, data_version_unreadable_settings_keep_stored_table_until_readable) {
  ASSERT_TRUE(xqKIT::xq_mkdir(path_all_cfg()));
  xq_file_write_str(path_sigs_sqlite(), "stored", false);
  xq_file_write_str(path_conf_xml(), k_broken_conf, false);
  xq_file_write_str(path_conf_back_xml(), k_broken_conf, false);
  tm_server& s = make();
  EXPECT_EQ(s.work_start(), static_cast<int>(tm_start_failure::settings));
  ASSERT_TRUE(wait_until([&] { return s.restarts_done() == 1; }));
  EXPECT_EQ(read_file(path_sigs_sqlite()), "stored");
  std::string log = main_log();
  EXPECT_EQ(log.find("remove "), std::string::npos) << log;
  EXPECT_EQ(count_of(log, " | WAR | data version not checked, stored data kept: could not read " +
                              path_all_cfg() + "\n"),
            2u)
      << log;

  ASSERT_EQ(::rmdir(path_all_cfg().c_str()), 0);
  xq_file_write_str(path_all_cfg(), "RES_ACTIVE=1\nVERSION=83\n", false);
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  s.restart();
  ASSERT_TRUE(wait_until([&] { return s.restarts_done() == 2; }));
  EXPECT_FALSE(xqKIT::xq_file_exists(path_sigs_sqlite()));
  log = main_log();
  EXPECT_EQ(count_of(log, " | WAR | remove " + path_sigs_sqlite()), 1u) << log;
  EXPECT_EQ(count_of(log, "data version not checked"), 2u);
  EXPECT_NE(("\n" + settings()).find("\nVERSION=15801\n"), std::string::npos) << settings();
}

namespace {
// Three records r0..r2 in the disturbance folder. The persistent database folder does not
// exist, so a start puts the databases into the temporary folder; the records go where the
// start will look. Returns the folder.
std::string dis_records() {
  select_db_dir(0);
  const std::string dis = path_dis_dir();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(xq_file_write_str(dis + "r" + std::to_string(i), "record", false), 1) << dis;
  }
  return dis;
}
}  // namespace

// While an IEC 103 station runs, a start creates the cleaner of the disturbance folder with the
// limits of "all.cfg" (stored with their defaults); its first pass runs at once.
TEST_F(app, disturbance_active_start_creates_folder_cleaner) {
  xq_file_write_str(path_all_cfg(), "RES_ACTIVE=1\n", false);
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  const std::string dis = dis_records();
  disturbance_active_set(true);
  tm_server& s = make();
  ASSERT_EQ(s.work_start(), 0);
  const std::string cfg = "\n" + settings();
  EXPECT_NE(cfg.find("\nDIS_FILE_COUNT=100\n"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\nDIS_DIR_SIZE=100\n"), std::string::npos);
  // The databases live in the temporary folder here, where the cleaner keeps 1 byte at most.
  EXPECT_TRUE(wait_until([&] { return !xqKIT::xq_file_exists(dis + "r2"); }));
}

// With "all.cfg" unreadable the cleaner's limits are unknown: the default ones could delete
// records that the installation keeps, so no cleaner is made (the stop waits for the main group,
// where a cleaner's pass would run).
TEST_F(app, disturbance_active_unreadable_settings_no_cleaner) {
  ASSERT_TRUE(xqKIT::xq_mkdir(path_all_cfg()));
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  const std::string dis = dis_records();
  disturbance_active_set(true);
  tm_server& s = make();
  EXPECT_EQ(s.work_start(), static_cast<int>(tm_start_failure::settings));
  EXPECT_EQ(s.tm_server_stop(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(xqKIT::xq_file_exists(dis + "r" + std::to_string(i)));
  EXPECT_NE(main_log().find(" | WAR | disturbance folder not cleaned: could not read " +
                            path_all_cfg() + "\n"),
            std::string::npos)
      << main_log();
}

// Component logs of the running server: its signal buffer asks for volatile logs, so a
// component with "log" 1 and one with "log" 2 both log into the volatile log folder. A main
// without a partner keeps the engine stopped; the logs are opened by the load.
TEST_F(app, component_logs_running_server_keeps_them_in_the_volatile_folder) {
  xq_file_write_str(path_all_cfg(), "RES_ACTIVE=1\n", false);
  const std::string automate =
      "<ref tp=\"automate\" a=\"1\" workper=\"10\" autmax=\"3\" startpause=\"0\" "
      "log_sz=\"10\" ";
  xq_file_write_str(path_conf_xml(),
                    doc("<ref tp=\"SIGS\" a=\"1\" calct=\"50\"><ref tp=\"sig\" a=\"1\" "
                        "var=\"AU1\"/><ref tp=\"sig\" a=\"1\" var=\"AU2\"/></ref>" +
                        automate + "var_ok=\"AU1\" log=\"1\"/>" + automate +
                        "var_ok=\"AU2\" log=\"2\"/>"),
                    false);
  ASSERT_NE(path_logs_dir(false), path_logs_dir(true));
  ASSERT_EQ(make().work_start(), 0) << main_log();
  EXPECT_TRUE(xqKIT::xq_file_exists(path_logs_dir(true) + "AU1.log"));
  EXPECT_TRUE(xqKIT::xq_file_exists(path_logs_dir(true) + "AU2.log"));
  EXPECT_FALSE(xqKIT::xq_file_exists(path_logs_dir(false) + "AU1.log"));
  EXPECT_FALSE(xqKIT::xq_file_exists(path_logs_dir(false) + "AU2.log"));
}

// The saved values open anew at every start: a start that finds "vals.sqlite" locked by another
// connection (busy) loads the limits as 0; the restart after the lock is gone reads them.
TEST_F(app, saved_values_failed_open_at_first_start_is_retried_by_the_restart) {
  xq_file_write_str(path_all_cfg(), "RES_ACTIVE=1\n", false);
  xq_file_write_str(path_conf_xml(),
                    doc("<ref tp=\"SIGS\" a=\"1\" calct=\"50\"><ref tp=\"sig\" a=\"1\" "
                        "var=\"L\" sigtp=\"2\" sigpr=\"1\" lim=\"1\"/></ref>"),
                    false);
  const std::string vals = path_vals_sqlite();
  xqKIT::xqdb_base_sqlite holder;
  holder.open(vals);
  holder.exec(
      "CREATE TABLE tRAN ( fVR varchar NOT NULL, fMAX double NOT NULL, fhhLim double NOT NULL, "
      "fhLim double NOT NULL, flLim double NOT NULL, fllLim double NOT NULL, fMIN double NOT "
      "NULL, PRIMARY KEY( fVR) );INSERT INTO tRAN VALUES('L',90,80,70,30,20,10);");
  holder.exec("BEGIN EXCLUSIVE");
  auto max_limit = [this] {
    double value = -1.0;
    server->with_buffer(
        [](tm_buff& b, void* out) {
          const tm_sig* sig = b.find_sig("_maxv_L");
          if (sig != nullptr) *static_cast<double*>(out) = sig->current.value;
        },
        &value);
    return value;
  };
  tm_server& s = make();
  ASSERT_EQ(s.work_start(), 0) << main_log();
  EXPECT_EQ(max_limit(), 0.0);
  EXPECT_FALSE(tm_vals_store().is_open());
  holder.exec("ROLLBACK");
  holder.close();

  s.restart();
  ASSERT_TRUE(wait_until([&] { return s.restarts_done() == 1; }));
  EXPECT_TRUE(tm_vals_store().is_open());
  EXPECT_EQ(max_limit(), 90.0);
}

// ---- Restarts and the fall-back configuration ------------------------------------------------------

// A restart on request writes ".reboot", stops and starts again in the same object.
TEST_F(app, restart_request_stops_and_starts_again) {
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  tm_server& s = make();
  ASSERT_EQ(s.work_start(), 0);
  s.restart();
  ASSERT_TRUE(wait_until([&] { return s.restarts_done() == 1; }));
  EXPECT_TRUE(engine_running());
  const std::string log = main_log();
  EXPECT_EQ(count_of(log, " | MES | перезапуск"), 1u);
  EXPECT_EQ(count_of(log, k_start_banner), 2u);
  EXPECT_EQ(count_of(log, k_stop_banner), 1u);
  EXPECT_LT(log.find(" | MES | перезапуск"), log.find(k_stop_banner));
  EXPECT_EQ(s.starts(), 2);
}

// A broken conf.xml with a good conf_back.xml: one error, one warning, a restart with
// conf_back.xml, and the restart after that loads conf.xml again.
TEST_F(app, broken_conf_restarts_with_backup_once_then_conf_again) {
  xq_file_write_str(path_conf_xml(), k_broken_conf, false);
  xq_file_write_str(path_conf_back_xml(), k_good_conf, false);
  tm_server& s = make();
  // Not a failed start yet: the restart with conf_back.xml is pending and settles it.
  EXPECT_EQ(s.work_start(), static_cast<int>(tm_start_failure::none));
  EXPECT_TRUE(s.fallback_pending());
  EXPECT_FALSE(s.web_server()->started());
  // That start saved only the data version (the check runs once per process, so it must not
  // be lost); the fall-back start stores the other defaults.
  EXPECT_EQ(settings(), "VERSION=15801\n");

  ASSERT_TRUE(wait_until([&] { return s.restarts_done() == 1; }));
  EXPECT_TRUE(engine_running());
  EXPECT_FALSE(s.fallback_pending());
  EXPECT_TRUE(s.web_server()->started());
  std::string log = main_log();
  EXPECT_EQ(count_of(log, " | ERR | Ошибка запуска конфигурации"), 1u) << log;
  EXPECT_EQ(count_of(log, " | WAR | Перезапуск с conf_back.xml"), 1u);
  EXPECT_NE(log.find("Load configuration " + path_conf_back_xml()), std::string::npos);
  EXPECT_EQ(s.restarts_requested(), 1);
  EXPECT_NE(settings().find("LOG_SIZE_SERVER=1000\n"), std::string::npos);
  EXPECT_NE(settings().find("VERSION=15801\n"), std::string::npos);

  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  s.restart();
  ASSERT_TRUE(wait_until([&] { return s.restarts_done() == 2; }));
  log = main_log();
  EXPECT_LT(log.find("Load configuration " + path_conf_back_xml()),
            log.rfind("Load configuration " + path_conf_xml()));
  EXPECT_EQ(count_of(log, "Ошибка запуска конфигурации"), 1u);
  EXPECT_TRUE(engine_running());
}

// When conf_back.xml fails too, the web server still comes up, the engine does not, and no
// further restart is asked for.
TEST_F(app, both_confs_broken_web_server_starts_without_engine) {
  xq_file_write_str(path_conf_xml(), k_broken_conf, false);
  xq_file_write_str(path_conf_back_xml(), k_broken_conf, false);
  tm_server& s = make();
  EXPECT_EQ(s.work_start(), static_cast<int>(tm_start_failure::none));
  ASSERT_TRUE(wait_until([&] { return s.restarts_done() == 1; }));
  EXPECT_TRUE(s.has_buffer());
  EXPECT_FALSE(engine_running());
  EXPECT_TRUE(s.web_server()->started());
  EXPECT_FALSE(s.fallback_pending());
  EXPECT_EQ(s.restarts_requested(), 1);
  EXPECT_EQ(count_of(main_log(), " | ERR | Ошибка запуска конфигурации"), 2u);
  EXPECT_NE(settings().find("RES_PORT=22224"), std::string::npos);
}

// On a standby a configuration that fails to load still starts the redundancy, with no
// fall-back; a standby refuses with ".reserve" + " " + ".tmServer".
TEST_F(app, standby_broken_conf_still_starts_redundancy_and_refuses) {
  xq_file_write_str(path_all_cfg(), "RES_ACTIVE=2\n", false);
  xq_file_write_str(path_conf_xml(), k_broken_conf, false);
  tm_server& s = make();
  EXPECT_EQ(s.work_start(), static_cast<int>(tm_start_failure::config));
  EXPECT_EQ(s.reserve_server()->state(), 3);
  EXPECT_EQ(s.restarts_requested(), 0);
  EXPECT_FALSE(s.fallback_pending());
  EXPECT_EQ(main_log().find("Ошибка запуска конфигурации"), std::string::npos);
  EXPECT_EQ(s.reserve_mode(), 2);
  std::string text;
  EXPECT_EQ(s.standby_refusal(text), 0);
  EXPECT_EQ(text, "Резервный ТМ-сервер");
  s.tm_server_stop();
  text = "untouched";
  EXPECT_EQ(s.standby_refusal(text), 1);
  EXPECT_EQ(text, "untouched");
}

// A requested database reset runs at the next start, before "all.cfg" is read: the stored table
// and every "*.sqlite" of the two archive folders go, in name order, other files stay.
TEST_F(app, db_reset_deletes_stored_table_and_archives_at_next_start) {
  // A main without its partner: the engine stays stopped and leaves the stored table alone.
  xq_file_write_str(path_all_cfg(), "RES_ACTIVE=1\n", false);
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  tm_server& s = make();
  ASSERT_EQ(s.work_start(), 0);
  const std::string ts = xqKIT::xq_path_part(path_ts_sqlite(), xqKIT::ppDRIVE_DIR);
  const std::string ti = xqKIT::xq_path_part(path_ti_sqlite(), xqKIT::ppDRIVE_DIR);
  for (const std::string& f : {ts + "b.sqlite", ts + "a.sqlite", ts + "keep.txt", ti + "c.sqlite"}) {
    xq_file_write_str(f, "x", false);
  }
  xq_file_write_str(path_sigs_sqlite(), "x", false);
  s.request_db_reset();
  s.restart();
  ASSERT_TRUE(wait_until([&] { return s.restarts_done() == 1; }));

  EXPECT_FALSE(xqKIT::xq_file_exists(ts + "a.sqlite"));
  EXPECT_FALSE(xqKIT::xq_file_exists(ts + "b.sqlite"));
  EXPECT_FALSE(xqKIT::xq_file_exists(ti + "c.sqlite"));
  EXPECT_TRUE(xqKIT::xq_file_exists(ts + "keep.txt"));
  const std::string log = main_log();
  const size_t begin = log.find(" | MES | сброс БД: --- старт ---------------------------------");
  const size_t a = log.find(" | MES | удалён файл: " + ts + "a.sqlite");
  const size_t b = log.find(" | MES | удалён файл: " + ts + "b.sqlite");
  const size_t c = log.find(" | MES | удалён файл: " + ti + "c.sqlite");
  const size_t end = log.find(" | MES | сброс БД: --- стоп ---------------------------------");
  const size_t banner = log.rfind(k_start_banner);
  ASSERT_NE(begin, std::string::npos) << log;
  ASSERT_NE(end, std::string::npos);
  // The stored table goes without a line of its own; then the archive files in the order of
  // their paths ("ti/" sorts before "ts/").
  EXPECT_EQ(log.find("не удалось удалить файл", begin), std::string::npos) << log;
  EXPECT_LT(begin, c);
  EXPECT_LT(c, a);
  EXPECT_LT(a, b);
  EXPECT_LT(b, end);
  EXPECT_LT(end, banner);
  EXPECT_FALSE(xqKIT::xq_file_exists(path_sigs_sqlite()));
  // A reset runs once.
  s.restart();
  ASSERT_TRUE(wait_until([&] { return s.restarts_done() == 2; }));
  EXPECT_EQ(count_of(main_log(), "сброс БД: --- старт"), 1u);
}

// ---- Restart guard ---------------------------------------------------------------------------

namespace {
void write_timestart(int64_t ms) {
  unsigned char bytes[8];
  std::memcpy(bytes, &ms, sizeof bytes);  // the file holds the host's byte order
  xqKIT::xq_file_write(tm_reserve_server::timestart_path(), bytes, sizeof bytes, false);
}
}  // namespace

// A start refused after an unexpected restart arms the guard; once more than 120 000 ms of wall
// clock have passed it asks for exactly one restart, which starts the engine.
TEST_F(app, restart_guard_restarts_once_after_limit) {
  tm_test::test_clock& clock = use_test_clock();
  write_timestart(clock.now_ms() - 10000);
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  tm_server& s = make();
  ASSERT_EQ(s.work_start(), 0);
  EXPECT_EQ(s.reserve_server()->state(), 6);
  EXPECT_TRUE(s.guard_armed());
  EXPECT_FALSE(engine_running());
  EXPECT_NE(main_log().find(" | WAR | Зафиксирована неожиданная перегрузка через 10 секунд после "
                            "старта."),
            std::string::npos);
  EXPECT_TRUE(wait_until([&] { return member_named(s.main_group(), "RESTART GUARD"); }));
  EXPECT_EQ(s.restarts_requested(), 0);

  clock.advance_ms(120001);
  ASSERT_TRUE(wait_until([&] { return s.restarts_done() == 1; }));
  EXPECT_EQ(s.restarts_requested(), 1);
  EXPECT_FALSE(s.guard_armed());
  EXPECT_FALSE(member_named(s.main_group(), "RESTART GUARD"));
  EXPECT_EQ(s.reserve_server()->state(), 2);
  EXPECT_TRUE(engine_running());
  EXPECT_EQ(count_of(main_log(), " | MES | перезапуск"), 1u);
  EXPECT_TRUE(clock.set_calls().empty());
}

// A stop disarms the guard: it leaves the main group and never asks for a restart.
TEST_F(app, restart_guard_stop_disarms) {
  tm_test::test_clock& clock = use_test_clock();
  write_timestart(clock.now_ms() - 299000);
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  tm_server& s = make();
  ASSERT_EQ(s.work_start(), 0);
  ASSERT_TRUE(s.guard_armed());
  EXPECT_EQ(s.tm_server_stop(), 0);
  EXPECT_FALSE(s.guard_armed());
  EXPECT_TRUE(s.main_group().members().empty());
  clock.advance_ms(1000000);
  EXPECT_EQ(s.restarts_requested(), 0);
}

// 300 s after the previous start (or a start in the past that far) is not unexpected.
TEST_F(app, restart_guard_not_armed_after300s) {
  tm_test::test_clock& clock = use_test_clock();
  write_timestart(clock.now_ms() - 300000);
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  tm_server& s = make();
  ASSERT_EQ(s.work_start(), 0);
  EXPECT_FALSE(s.guard_armed());
  EXPECT_EQ(s.reserve_server()->state(), 2);
  EXPECT_TRUE(engine_running());
}

// ---- Thread supervision ----------------------------------------------------------------------------

namespace {
enum class dead_in { buffer, main, web, supervision };
std::string dead_in_name(const ::testing::TestParamInfo<dead_in>& info) {
  static const char* const names[] = {"buffer", "main", "web", "supervision"};
  return names[static_cast<int>(info.param)];
}
}  // namespace

class app_supervision : public app, public ::testing::WithParamInterface<dead_in> {};

// A thread that died without leaving its group is reported with its id and name in the
// watchdog log and the main log, the application is stopped, and the system script is called
// with "REBOOT" (through the recording stub).
TEST_P(app_supervision, dead_thread_stops_application_and_reboots) {
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  tm_server& s = make();
  ASSERT_EQ(s.work_start(), 0);
  dying_thread dying;
  switch (GetParam()) {
    case dead_in::buffer:
      s.with_buffer(
          [](tm_buff& b, void* d) { static_cast<dying_thread*>(d)->start(b.thread_group()); },
          &dying);
      break;
    case dead_in::main: dying.start(s.main_group()); break;
    case dead_in::web: dying.start(s.web_group()); break;
    case dead_in::supervision: dying.start(s.supervision_group()); break;
  }
  ASSERT_TRUE(wait_until([&] { return read_file(record) == "REBOOT\n"; })) << read_file(record);
  ASSERT_NE(dying.tid.load(), 0);

  const std::string line =
      " | ERR | СТОП: завершился поток " + std::to_string(dying.tid.load()) + " 'dying'";
  const std::string wd = watchdog_log();
  ASSERT_NE(wd.find(line), std::string::npos) << wd;
  EXPECT_LT(wd.find(line), wd.find(" | ERR | REBOOT"));
  EXPECT_NE(main_log().find(line), std::string::npos);
  EXPECT_EQ(count_of(main_log(), k_stop_banner), 1u);
  EXPECT_FALSE(s.has_buffer());
  EXPECT_EQ(s.web_server(), nullptr);
  EXPECT_TRUE(wait_until([&] { return !member_named(s.supervision_group(), "TEST THREADS"); }));

  ASSERT_TRUE(tm_sys_wait_idle(20000));
  const std::string sys = read_file(path_log_file("tm_sys", false));
  const std::string command = "'" + inst.bin + "tm_sys_stub.sh' 'REBOOT' > '" +
                              path_log_file("tm_sys_sh", false) + "' 2>&1";
  EXPECT_NE(sys.find(" | MES | изменение параметров системы\n " + command), std::string::npos)
      << sys;
  EXPECT_NE(sys.find("\n stub-output"), std::string::npos);
  // Nothing restarts the application afterwards.
  s.restart();
  EXPECT_EQ(s.restarts_pending(), 0);
}

INSTANTIATE_TEST_SUITE_P(groups, app_supervision,
                         ::testing::Values(dead_in::buffer, dead_in::main, dead_in::web,
                                           dead_in::supervision),
                         &dead_in_name);

// A member of the main group that stays until the test releases it: a stop waits for it.
struct holding_thread {
  xqKIT::xq_thread_registry* group = nullptr;
  std::atomic<bool> release{false};
  static void* run(void* self) {
    holding_thread* h = static_cast<holding_thread*>(self);
    h->group->thread_enter("holder");
    while (!h->release.load()) xq_sleep_ms(2);
    h->group->thread_exit();
  }
  void start(xqKIT::xq_thread_registry& in) {
    group = &in;
    in.start(&run, this);
  }
};

// A thread found dead while a delayed restart is in the middle of its stop: the supervision's
// stop waits until the restart has stopped and started again, then stops once; the two stops
// never run at once, and the script is called once.
TEST_F(app, supervision_and_delayed_restart_never_stop_at_once) {
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  tm_server& s = make();
  ASSERT_EQ(s.work_start(), 0);
  holding_thread holder;
  holder.start(s.main_group());
  ASSERT_TRUE(wait_until([&] { return member_named(s.main_group(), "holder"); }));
  s.restart();
  // The restart's stop has begun (the web server is stopped) and now waits for the holder.
  ASSERT_TRUE(wait_until([&] { return !s.web_server()->started(); }));
  dying_thread dying;
  dying.start(s.web_group());
  ASSERT_TRUE(wait_until(
      [&] { return watchdog_log().find("завершился поток") != std::string::npos; }));
  ASSERT_TRUE(wait_until([&] { return dying.tid.load() != 0; }));
  holder.release.store(true);

  ASSERT_TRUE(wait_until([&] { return read_file(record) == "REBOOT\n"; }));
  ASSERT_TRUE(wait_until([&] { return s.restarts_pending() == 0; }));
  EXPECT_EQ(s.restarts_done(), 1);
  EXPECT_FALSE(s.has_buffer());
  EXPECT_EQ(count_of(watchdog_log(), " | ERR | REBOOT"), 1u);
  // Banners alternate: start, stop (the restart's), start, stop (the supervision's).
  const std::string log = main_log();
  std::string order;
  for (size_t at = log.find("=== ТМ-сервер"); at != std::string::npos;
       at = log.find("=== ТМ-сервер", at + 1)) {
    order += log.compare(at, std::strlen(k_stop_banner), k_stop_banner) == 0 ? "S" : "B";
  }
  EXPECT_EQ(order, "BSBS");
}

// After the final stop nothing starts again: a restart asked for later does nothing, a start is
// refused, and a restart still pausing when the object goes ends without touching it.
TEST_F(app, final_stop_ends_restarts) {
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  tm_server_timing timing = tm_server_timing_get();
  timing.restart_delay_ms = 600000;
  tm_server_timing_set(timing);
  tm_server& s = make();
  ASSERT_EQ(s.work_start(), 0);
  s.restart();
  EXPECT_EQ(s.restarts_pending(), 1);
  EXPECT_EQ(s.stop(), 0);
  EXPECT_FALSE(s.has_buffer());
  ASSERT_TRUE(wait_until([&] { return s.restarts_pending() == 0; }));
  EXPECT_EQ(s.restarts_done(), 0);
  s.restart();
  EXPECT_EQ(s.restarts_pending(), 0);
  EXPECT_EQ(s.work_start(), static_cast<int>(tm_start_failure::start));
  EXPECT_FALSE(s.has_buffer());

  // A fresh object destroyed while its restart pauses.
  server.reset();
  tm_server& t = make();
  ASSERT_EQ(t.work_start(), 0);
  t.restart();
  server.reset();
  EXPECT_EQ(count_of(main_log(), " | MES | перезапуск"), 0u);
}

// Delayed restarts queued on the restart lock when the application ends (the final stop, or the
// supervision's stop for a reboot) do nothing once they get the lock: the end is marked before
// the stop waits for the lock, so no further stop and start of theirs runs and nothing starts
// after the last stop. The test holds the lock so that the restarts and the stop all queue.
namespace {
struct ending_case {
  const char* name;
  bool reboot;  // a dead thread makes the supervision stop, else the final stop
};
void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

struct final_stopper {
  tm_server* server = nullptr;
  std::atomic<int> result{-1};
  static void* run(void* self) {
    final_stopper* f = static_cast<final_stopper*>(self);
    f->result.store(f->server->stop());
    return nullptr;
  }
};
}  // namespace

class app_ending : public app, public ::testing::WithParamInterface<ending_case> {};

TEST_P(app_ending, queued_restarts_do_nothing_after_the_end) {
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  tm_server& s = make();
  ASSERT_EQ(s.work_start(), 0);
  constexpr size_t k_queued = 5;
  final_stopper stopper;
  stopper.server = &s;
  dying_thread dying;
  {
    xqKIT::xq_mutex_guard held(s.restart_lock());
    for (size_t i = 0; i < k_queued; ++i) s.restart();
    // Each has paused and written ".reboot"; the next thing it does is wait for the lock.
    EXPECT_TRUE(
        wait_until([&] { return count_of(main_log(), " | MES | перезапуск") == k_queued; }));
    if (GetParam().reboot) {
      dying.start(s.web_group());
    } else {
      ASSERT_NE(xqKIT::xq_thread_start(&final_stopper::run, &stopper), pthread_t{});
    }
    // The end is marked while the stop still waits for the lock.
    EXPECT_TRUE(wait_until([&] { return s.ended(); }));
  }
  if (GetParam().reboot) {
    ASSERT_TRUE(wait_until([&] { return read_file(record) == "REBOOT\n"; }));
    // The dying thread's last write is seen before its object goes with the test.
    ASSERT_TRUE(wait_until([&] { return dying.tid.load() != 0; }));
  } else {
    ASSERT_TRUE(wait_until([&] { return stopper.result.load() == 0; }));
  }
  ASSERT_TRUE(wait_until([&] { return s.restarts_pending() == 0; }));
  EXPECT_EQ(s.restarts_done(), 0);
  EXPECT_FALSE(s.has_buffer());
  const std::string log = main_log();
  std::string order;
  for (size_t at = log.find("=== ТМ-сервер"); at != std::string::npos;
       at = log.find("=== ТМ-сервер", at + 1)) {
    order += log.compare(at, std::strlen(k_stop_banner), k_stop_banner) == 0 ? "S" : "B";
  }
  EXPECT_EQ(order, "BS");
}

INSTANTIATE_TEST_SUITE_P(rows, app_ending,
                         ::testing::Values(ending_case{"finalStop", false},
                                           ending_case{"supervisionReboot", true}),
                         [](const ::testing::TestParamInfo<ending_case>& info) {
                           return info.param.name;
                         });

// Restarts inside the process leave nothing behind: after each one the thread groups have as
// many members and the process as many open descriptors as after the first start.
namespace {
struct resources {
  size_t main = 0, supervision = 0, web = 0, buffer = 0, fds = 0;
  bool operator==(const resources& o) const {
    return main == o.main && supervision == o.supervision && web == o.web &&
           buffer == o.buffer && fds == o.fds;
  }
};
std::ostream& operator<<(std::ostream& os, const resources& r) {
  return os << "main " << r.main << ", supervision " << r.supervision << ", web " << r.web
            << ", buffer " << r.buffer << ", fds " << r.fds;
}
}  // namespace

TEST_F(app, repeated_restarts_leave_no_threads_or_descriptors_behind) {
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  tm_server& s = make();
  ASSERT_EQ(s.work_start(), 0);
  auto now = [&] {
    resources r;
    r.main = s.main_group().members().size();
    r.supervision = s.supervision_group().members().size();
    r.web = s.web_group().members().size();
    s.with_buffer([](tm_buff& b, void* out) {
      *static_cast<size_t*>(out) = b.thread_group().members().size();
    }, &r.buffer);
    r.fds = static_cast<size_t>(tm_test::open_descriptors());
    return r;
  };
  ASSERT_TRUE(wait_until([&] { return engine_running(); }));
  // The baseline is taken after one restart: what the first run opens late (after the engine
  // reports running) is then counted in it, and a leak still grows with every further restart.
  s.restart();
  ASSERT_TRUE(wait_until([&] { return s.restarts_done() == 1; }));
  ASSERT_TRUE(wait_until([&] { return engine_running(); }));
  // The web thread comes up after the engine; the baseline waits for it and then for the
  // counts to hold still for half a second.
  ASSERT_TRUE(wait_until([&] { return now().web > 0; }));
  resources first = now();
  for (int still = 0, tries = 0; still < 10 && tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const resources again = now();
    still = again == first ? still + 1 : 0;
    first = again;
  }
  constexpr int k_restarts = 5;  // each cycle costs about 0.65 s
  for (int i = 2; i <= k_restarts + 1; ++i) {
    s.restart();
    ASSERT_TRUE(wait_until([&] { return s.restarts_done() == i; })) << i;
    ASSERT_TRUE(wait_until([&] { return now() == first; })) << i << ": " << now() << " / " << first;
  }
}

// ---- Failures a start reports ---------------------------------------------------------------------

namespace {
struct failure_case {
  const char* name;
  void (*prepare)();
  tm_start_failure result;
  std::string (*log_path)();
  std::string (*line)();
};
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }
std::string main_log_path() { return path_main_log(true); }
std::string threads_log_path() { return path_log_file("tm_threads", true); }
}  // namespace

class app_failures : public app, public ::testing::WithParamInterface<failure_case> {};

// Each failure a start meets is an error line and the start's result; the application still
// stops cleanly afterwards.
TEST_P(app_failures, start_reports_failure) {
  xq_file_write_str(path_conf_xml(), k_good_conf, false);
  GetParam().prepare();
  tm_server& s = make();
  EXPECT_EQ(s.work_start(), static_cast<int>(GetParam().result));
  const std::string log = read_file(GetParam().log_path());
  EXPECT_NE(log.find(" | ERR | " + GetParam().line()), std::string::npos) << log;
  EXPECT_EQ(s.tm_server_stop(), 0);
  EXPECT_FALSE(s.has_buffer());
}

INSTANTIATE_TEST_SUITE_P(rows, app_failures,
    ::testing::Values(
        failure_case{"settings_unreadable", [] { xqKIT::xq_mkdir(path_all_cfg()); },
                     tm_start_failure::settings, &main_log_path,
                     [] { return "не удалось прочитать файл: " + path_all_cfg(); }},
        failure_case{"watchdog_log_unopenable",
                     [] { xqKIT::xq_mkdir(path_log_file("watchdog", false)); },
                     tm_start_failure::watchdog_log, &main_log_path,
                     [] { return "не удалось записать файл: " + path_log_file("watchdog", false); }},
        failure_case{"main_log_unopenable", [] { xqKIT::xq_mkdir(path_main_log(true)); },
                     tm_start_failure::main_log, &threads_log_path,
                     [] { return "не удалось записать файл: " + path_main_log(true); }},
        failure_case{"plugin_types_unread",
                     [] { plugin_step_fail_next(tm_plugin_step::types); },
                     tm_start_failure::plugins, &main_log_path,
                     [] { return std::string("plug-in types were not read"); }},
        failure_case{"configurator_plinit_unwritten",
                     [] { plugin_step_fail_next(tm_plugin_step::js_conf); },
                     tm_start_failure::plugins, &main_log_path,
                     [] { return std::string("plinit.js of the configurator was not written"); }},
        failure_case{"client_plinit_unwritten",
                     [] { plugin_step_fail_next(tm_plugin_step::js_client); },
                     tm_start_failure::plugins, &main_log_path,
                     [] { return std::string("plinit.js of the web client was not written"); }},
        failure_case{"component_start_throws",
                     [] { xq_file_write_str(path_conf_xml(), k_throwing_conf, false); },
                     tm_start_failure::start, &main_log_path,
                     [] { return std::string("tm_reserve_server::start: probe start refused"); }}),
    [](const ::testing::TestParamInfo<failure_case>& info) { return info.param.name; });

// ---- System script ---------------------------------------------------------------------------------

// Every word of the arguments reaches the script as one argument, quotes included; the script's
// output is copied into the log "tm_sys", and an empty output is reported.
TEST_F(app, sys_start_quotes_every_word_and_copies_output) {
  struct row {
    bool output;
    const char* expected;
  } rows[] = {{true, "\n stub-output"}, {false, " | ERR | пустой файл "}};
  for (const row& r : rows) {
    std::remove(record.c_str());
    std::remove(path_log_file("tm_sys", false).c_str());
    write_stub(r.output);
    tm_sys_start("SET a'b  $(id) c");
    ASSERT_TRUE(tm_sys_wait_idle(20000));
    EXPECT_EQ(read_file(record), "SET\na'b\n$(id)\nc\n");
    const std::string sys = read_file(path_log_file("tm_sys", false));
    std::string expected = r.expected;
    if (!r.output) expected += path_log_file("tm_sys_sh", false);
    EXPECT_NE(sys.find(expected), std::string::npos) << sys;
  }
}
