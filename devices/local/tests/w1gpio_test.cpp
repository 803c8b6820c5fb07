// "W1GPIO" end to end: conf.xml loaded into a running signal buffer, the 1-wire folder a
// temporary folder set as the kernel root, "w1_slave" files written as the kernel's thermometer
// driver gives them, the listing made by the real ls (or a stub through the tool path), and the
// component thread run round by round on a gated test clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/tm_registry.h"
#include "devices/local/tests/gated_clock.h"
#include "devices/local/tm_w1gpio.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_process.h"
#include "testkit/device_e2e.h"
#include "testkit/test_files.h"

using namespace tm_test;

namespace {

const std::string good_head = "72 01 4b 46 7f ff 0e 10 57 : crc=57 YES\n";
std::string reading(const std::string& t) {
  return good_head + "72 01 4b 46 7f ff 0e 10 57 t=" + t + "\n";
}
const std::string crc_failed =
    "72 01 4b 46 7f ff 0e 10 57 : crc=a0 NO\n72 01 4b 46 7f ff 0e 10 57 t=23125\n";

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string sensor(const std::string& id, const std::string& sig) {
  return "  <ref tp=\"W1GPIOvl\" a=\"1\" w1id=\"" + id + "\" sig=\"" + sig + "\"/>\n";
}

std::string conf_xml(const std::string& sensors,
                     const std::string& attrs = "runper=\"1\" log=\"1\" log_sz=\"100\"") {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\">\n";
  s += conf_signal("OK1", false);
  for (const char* n : {"T1", "T2", "T3"}) s += conf_signal(n, true);
  s += "</ref>\n<ref tp=\"W1GPIO\" a=\"1\" var_ok=\"OK1\" " + attrs + ">\n" + sensors +
       "</ref>\n</REFs>\n";
  return s;
}

class w1gpio_e2e : public device_e2e {
protected:
  w1gpio_e2e() : root(inst.dir.path() + "w1/") {
    previous_ = xqKIT::xq_clock_use(&gate);
    xqKIT::xq_dir_force(root);
    xqKIT::xq_sys_root_set(xqKIT::xq_sys_root::w1, root);
  }
  ~w1gpio_e2e() override {
    gate.release();
    if (buff) buff->stop();
    xqKIT::xq_system_seams_reset();
    xqKIT::xq_clock_use(previous_);
  }

  void device(const std::string& id, const std::string& text) {
    xqKIT::xq_dir_force(root + id + "/");
    put_file(root + id + "/w1_slave", text);
  }
  const muDS& dig(const std::string& ident) { return buff->digs().at(ident)->current; }
  std::string comp_log() { return read_file(path_log_file("OK1", false)); }
  tm_w1gpio* component() {
    for (size_t i = 0; i < buff->component_count(); ++i) {
      if (auto* c = dynamic_cast<tm_w1gpio*>(buff->component(i))) return c;
    }
    return nullptr;
  }
  // Members of the buffer's thread group under that name.
  size_t threads_named(const std::string& name) {
    size_t n = 0;
    for (const auto& m : buff->thread_group().members()) n += m.second == name ? 1 : 0;
    return n;
  }

  gated_clock gate;
  std::string root;

private:
  xqKIT::i_clock* previous_ = nullptr;
};

TEST_F(w1gpio_e2e, takes_the_raw_number_once_the_bus_master_is_listed) {
  xqKIT::xq_dir_force(root + "w1_bus_master1/");
  device("28-000001", reading("21375"));
  device("28-000002", reading("-500"));
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(sensor("28-000002", "T2") + sensor("28-000001", "T1"))));
  ASSERT_TRUE(gate.wait_paused());
  EXPECT_TRUE(wait_value("T1", 21375));
  EXPECT_TRUE(wait_value("T2", -500));
  EXPECT_TRUE(wait_state("OK1", 1));

  // An unchanged reading gives no update and keeps the time.
  const int64_t t0 = dig("_OK1_28-000001").time;
  ASSERT_TRUE(gate.step());
  EXPECT_EQ(dig("_OK1_28-000001").time, t0);
  device("28-000001", reading("22000"));
  ASSERT_TRUE(gate.step());
  EXPECT_TRUE(wait_value("T1", 22000));
  EXPECT_GT(dig("_OK1_28-000001").time, t0);

  const std::string log = comp_log();
  EXPECT_NE(log.find("1w-gpio:OK1: СТАРТ"), std::string::npos) << log;
  // The listing is made once: the bus master stays seen.
  EXPECT_EQ(count_of(log, "w1_bus_master1"), 1u) << log;
  // Sensors are read in the order of their folder names.
  EXPECT_LT(log.find("28-000001"), log.find("28-000002")) << log;
  // The listing's scratch file is gone after reading.
  std::vector<std::string> left;
  ASSERT_TRUE(list_dir(path_temp_dir(), left));
  for (const std::string& name : left) EXPECT_NE(name.rfind("1w_", 0), 0u) << name;
}

TEST_F(w1gpio_e2e, six_failed_readings_in_a_row_make_the_value_invalid) {
  xqKIT::xq_dir_force(root + "w1_bus_master1/");
  device("28-000001", reading("100"));
  device("28-000002", good_head + "72 01 4b 46 7f ff 0e 10 57 t");
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(sensor("28-000001", "T1") + sensor("28-000002", "T2") +
                                       sensor("28-000003", "T3"))));
  ASSERT_TRUE(gate.wait_paused());
  ASSERT_TRUE(wait_value("T1", 100));
  device("28-000001", crc_failed);
  const int64_t t0 = dig("_OK1_28-000001").time;
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(gate.step());
    // Up to five failures repeat the last good value with a new time.
    EXPECT_EQ(dig("_OK1_28-000001").value, 100) << i;
    EXPECT_EQ(dig("_OK1_28-000001").status, 0u) << i;
  }
  EXPECT_GT(dig("_OK1_28-000001").time, t0);
  ASSERT_TRUE(gate.step());
  EXPECT_EQ(dig("_OK1_28-000001").value, 0);
  EXPECT_EQ(dig("_OK1_28-000001").status, 0x80u);
  EXPECT_TRUE(wait_invalid("T1"));
  device("28-000001", reading("150"));
  ASSERT_TRUE(gate.step());
  EXPECT_TRUE(wait_value("T1", 150));

  const std::string log = comp_log();
  EXPECT_GE(count_of(log, "ошибка CRC"), 6u) << log;
  EXPECT_NE(log.find("значение не найдено"), std::string::npos) << log;
  EXPECT_NE(log.find("не удалось прочитать файл '" + root + "28-000003/w1_slave'"),
            std::string::npos)
      << log;
  // Sensors that never gave a number stay invalid.
  EXPECT_FALSE(valid("T2"));
  EXPECT_FALSE(valid("T3"));
}

TEST_F(w1gpio_e2e, the_listing_is_retried_until_it_shows_a_bus_master) {
  device("28-000001", reading("7"));
  const std::string stub = inst.dir.path() + "ls_stub";
  write_script(stub, "exit 3\n");
  xqKIT::xq_tool_path_set(xqKIT::xq_tool::ls, stub);
  // A link planted under the name a fixed scratch file would have: never written through.
  xqKIT::xq_dir_force(path_temp_dir());
  const std::string victim = inst.dir.path() + "victim";
  put_file(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), (path_temp_dir() + "1w_OK1").c_str()), 0);

  ASSERT_NO_FATAL_FAILURE(run(conf_xml(sensor("28-000001", "T1"))));
  ASSERT_TRUE(gate.wait_paused());
  EXPECT_EQ(current("OK1").value, 0);
  EXPECT_NE(comp_log().find("': status=3"), std::string::npos) << comp_log();
  EXPECT_NE(comp_log().find("не удалось выполнить '"), std::string::npos) << comp_log();

  // The real ls now, but no bus master yet.
  xqKIT::xq_tool_path_set(xqKIT::xq_tool::ls, "");
  ASSERT_TRUE(gate.step());
  EXPECT_EQ(current("OK1").value, 0);
  xqKIT::xq_dir_force(root + "w1_bus_master1/");
  ASSERT_TRUE(gate.step());
  EXPECT_TRUE(wait_state("OK1", 1));
  // Readings go on whatever the listing gave.
  EXPECT_TRUE(wait_value("T1", 7));
  EXPECT_EQ(read_file(victim), "keep");
}

TEST_F(w1gpio_e2e, a_reading_longer_than_1024_bytes_is_not_parsed_past_the_limit) {
  xqKIT::xq_dir_force(root + "w1_bus_master1/");
  // The limit falls inside "t=21375" of the last line: "21" must not be taken.
  const std::string tail = " t=21375\n";
  const size_t pad = 1024 - good_head.size() - 5;
  device("28-000001", good_head + std::string(pad, 'a') + tail);
  ASSERT_EQ(good_head.size() + pad + 5, 1024u);
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(sensor("28-000001", "T1"))));
  ASSERT_TRUE(gate.wait_paused());
  ASSERT_TRUE(wait_state("OK1", 1));
  ASSERT_TRUE(gate.step(2));
  EXPECT_NE(comp_log().find("значение не найдено"), std::string::npos) << comp_log();
  EXPECT_FALSE(valid("T1"));
  EXPECT_EQ(dig("_OK1_28-000001").status, 0x80u);
  EXPECT_NE(dig("_OK1_28-000001").value, 21);
  // With the padding shorter by the tail, the whole file fits and the number is taken.
  device("28-000001", good_head + std::string(pad - tail.size(), 'a') + tail);
  ASSERT_TRUE(gate.step(2));
  EXPECT_TRUE(wait_value("T1", 21375));
}

TEST_F(w1gpio_e2e, sensors_are_read_once_runper_seconds_have_passed) {
  xqKIT::xq_dir_force(root + "w1_bus_master1/");
  device("28-000001", reading("1"));
  ASSERT_NO_FATAL_FAILURE(
      run(conf_xml(sensor("28-000001", "T1"), "runper=\"3\" log=\"1\" log_sz=\"100\"")));
  ASSERT_TRUE(gate.wait_paused());
  ASSERT_TRUE(wait_value("T1", 1));
  device("28-000001", reading("2"));
  // One-second pauses while no more than 3 s have passed since the reading: the third pause
  // ends just past them.
  ASSERT_TRUE(gate.step(2));
  EXPECT_EQ(dig("_OK1_28-000001").value, 1);
  ASSERT_TRUE(gate.step());
  EXPECT_EQ(dig("_OK1_28-000001").value, 2);
  EXPECT_TRUE(wait_value("T1", 2));
}

TEST_F(w1gpio_e2e, a_start_right_after_a_stop_keeps_one_thread) {
  xqKIT::xq_dir_force(root + "w1_bus_master1/");
  device("28-000001", reading("5"));
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(sensor("28-000001", "T1"))));
  ASSERT_TRUE(gate.wait_paused());
  ASSERT_TRUE(wait_value("T1", 5));
  tm_w1gpio* c = component();
  ASSERT_NE(c, nullptr);
  // Stopped and started again while the thread waits in its pause: that thread goes on alone.
  c->stop();
  c->start();
  ASSERT_TRUE(gate.step(3));
  EXPECT_EQ(threads_named("1w-gpio:OK1"), 1u);
  device("28-000001", reading("6"));
  ASSERT_TRUE(gate.step(2));
  EXPECT_TRUE(wait_value("T1", 6));

  // Stopped: the thread ends after its pause with its last line; a start then runs a new one.
  c->stop();
  gate.let();
  ASSERT_TRUE(wait_until([&] { return threads_named("1w-gpio:OK1") == 0; }));
  EXPECT_EQ(count_of(comp_log(), "1w-gpio:OK1: СТОП"), 1u) << comp_log();
  c->start();
  ASSERT_TRUE(gate.wait_paused());
  EXPECT_EQ(threads_named("1w-gpio:OK1"), 1u);
  EXPECT_EQ(count_of(comp_log(), "1w-gpio:OK1: СТАРТ"), 2u) << comp_log();
  device("28-000001", reading("7"));
  ASSERT_TRUE(gate.step(2));
  EXPECT_TRUE(wait_value("T1", 7));
}

TEST_F(w1gpio_e2e, configuration_errors) {
  const std::string folder =
      "param '" + param_display_name("w1id") + "' not a device folder name: ";
  struct error_case {
    std::string sensors;
    std::string attrs;
    std::string text;
  };
  const std::string plain = "runper=\"1\" log=\"0\" log_sz=\"1\"";
  const error_case cases[] = {
      {sensor("28-1", "T1") + sensor("28-1", "T2"), plain,
       "уже есть " + component_display_name("W1GPIOvl") + " ID '28-1'"},
      {sensor("../28-1", "T1"), plain, folder + "../28-1"},
      {sensor("..", "T1"), plain, folder + ".."},
      {sensor("/", "T1"), plain, folder + "/"},
      {sensor("", "T1"), plain, "Не задан " + param_display_name("w1id")},
      {sensor("28-1", "T1"), "runper=\"0\" log=\"0\" log_sz=\"1\"", "вне 1..6000"},
      {sensor("28-1", "T1"), "runper=\"1\" log=\"0\" log_sz=\"1001\"", "вне 1..1000"},
      {sensor("28-1", "T1"), "runper=\"1\" log=\"3\" log_sz=\"1\"", "вне 0..2"},
  };
  for (const error_case& c : cases) {
    EXPECT_EQ(load(conf_xml(c.sensors, c.attrs)), 0) << c.text;
    EXPECT_NE(main_log().find(c.text), std::string::npos) << c.text << "\n" << main_log();
    buff.reset();
  }
}

}  // namespace
