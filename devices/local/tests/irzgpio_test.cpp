// "irzGPIO" end to end: conf.xml loaded into a running signal buffer, the GPIO folder a
// temporary folder set as the kernel root with one folder per line ("direction", "edge",
// "value"), and the component thread run round by round on a gated test clock ("sleep" 100 ms:
// every step moves the clock on by 100 ms).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/tm_registry.h"
#include "devices/local/tests/gated_clock.h"
#include "devices/local/tm_irzgpio.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_process.h"
#include "testkit/device_e2e.h"
#include "testkit/test_files.h"

using namespace tm_test;

namespace {

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string input(const std::string& inum, const std::string& sig, int ito) {
  return "  <ref tp=\"irzGPIOts\" a=\"1\" inum=\"" + inum + "\" isig=\"" + sig + "\" ito=\"" +
         std::to_string(ito) + "\"/>\n";
}
std::string output(const std::string& inum, const std::string& cmd, const std::string& fb,
                   const std::string& times) {
  return "  <ref tp=\"irzGPIOtu\" a=\"1\" inum=\"" + inum + "\" ocmd=\"" + cmd + "\" osig=\"" + fb +
         "\" " + times + "/>\n";
}

std::string conf_xml(const std::string& lines,
                     const std::string& attrs = "sleep=\"100\" gpiots=\"9\" log=\"1\" "
                                                "log_sz=\"100\"") {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\">\n";
  for (const char* n : {"OK1", "S1", "S2", "C1", "C2", "F1", "F2", "F3"}) s += conf_signal(n, false);
  s += "  <ref tp=\"sig\" a=\"1\" var=\"K1\" sigcmd=\"1\"/>\n";  // a command signal
  s += "</ref>\n<ref tp=\"irzGPIO\" a=\"1\" var_ok=\"OK1\" " + attrs + ">\n" + lines +
       "</ref>\n</REFs>\n";
  return s;
}

class irzgpio_e2e : public device_e2e {
protected:
  irzgpio_e2e() : root(inst.dir.path() + "gpio/") {
    previous_ = xqKIT::xq_clock_use(&gate);
    for (const char* n : {"IO_1", "IO_2", "IO_3", "IO_4", "IO_9"}) line(n, "0");
    xqKIT::xq_sys_root_set(xqKIT::xq_sys_root::gpio, root);
  }
  ~irzgpio_e2e() override {
    gate.release();
    if (buff) buff->stop();
    xqKIT::xq_system_seams_reset();
    xqKIT::xq_clock_use(previous_);
  }

  // A line folder with its three files.
  void line(const std::string& name, const std::string& value) {
    xqKIT::xq_dir_force(root + name + "/");
    put_file(root + name + "/direction", "-");
    put_file(root + name + "/edge", "-");
    put_file(root + name + "/value", value);
  }
  void set(const std::string& name, const std::string& value) {
    put_file(root + name + "/value", value);
  }
  std::string get(const std::string& name, const char* file = "value") {
    return read_file(root + name + "/" + file);
  }
  // Steps until the line's value reads text; false after limit steps.
  bool step_until(const std::string& name, const std::string& text, int limit = 100) {
    for (int i = 0; i < limit; ++i) {
      if (get(name) == text) return true;
      if (!gate.step()) return false;
    }
    return get(name) == text;
  }
  const muDS& dig_of(const std::string& name) {
    for (const auto& d : buff->digs()) {
      if (d.second->sig != nullptr && d.second->sig->ident == name) return d.second->current;
    }
    static const muDS none{};
    ADD_FAILURE() << "no state record for " << name;
    return none;
  }
  tm_iRZgpio* component() {
    for (size_t i = 0; i < buff->component_count(); ++i) {
      if (auto* c = dynamic_cast<tm_iRZgpio*>(buff->component(i))) return c;
    }
    return nullptr;
  }
  std::string comp_log() { return read_file(path_log_file("OK1", false)); }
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

TEST_F(irzgpio_e2e, lines_are_set_up_and_gpiots_held_at_one) {
  // A missing line file is passed over, never made.
  ASSERT_EQ(unlink((root + "IO_2/edge").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(
      run(conf_xml(input("1", "S1", 0) + output("2", "C1", "F1", "otm=\"0\" otb=\"0\""))));
  ASSERT_TRUE(gate.wait_paused());
  EXPECT_EQ(get("IO_1", "direction"), "in");
  EXPECT_EQ(get("IO_2", "direction"), "out");
  EXPECT_FALSE(xqKIT::xq_file_exists(root + "IO_2/edge"));
  EXPECT_EQ(get("IO_9", "direction"), "out");
  EXPECT_EQ(get("IO_9", "edge"), "none");
  EXPECT_EQ(get("IO_9"), "1");
  EXPECT_TRUE(wait_state("OK1", 1));
  EXPECT_NE(comp_log().find("------ Старт"), std::string::npos) << comp_log();

  // Changed from outside, the lines are set up again by the pass of round 101 (10000 / 100 + 1
  // rounds after the first), not before.
  set("IO_9", "0");
  put_file(root + "IO_9/direction", "in");
  put_file(root + "IO_1/direction", "out");
  ASSERT_TRUE(gate.step(100));
  EXPECT_EQ(get("IO_9"), "0");
  EXPECT_EQ(get("IO_1", "direction"), "out");
  ASSERT_TRUE(gate.step());
  EXPECT_EQ(get("IO_9"), "1");
  EXPECT_EQ(get("IO_9", "direction"), "out");
  EXPECT_EQ(get("IO_1", "direction"), "in");
}

TEST_F(irzgpio_e2e, an_input_is_reported_once_stable_for_ito) {
  set("IO_1", "1");
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(input("1", "S1", 500) + input("3", "S2", 0))));
  ASSERT_TRUE(gate.wait_paused());
  ASSERT_TRUE(gate.step(3));
  EXPECT_EQ(dig_of("S1").status, 0x80u) << "reported before 500 ms";
  ASSERT_TRUE(gate.step(3));
  EXPECT_EQ(dig_of("S1").value, 1);
  EXPECT_EQ(dig_of("S1").status, 0u);
  EXPECT_TRUE(wait_value("S1", 1));
  EXPECT_TRUE(wait_value("S2", 0));

  // Toggling faster than "ito" is never reported.
  for (int i = 0; i < 4; ++i) {
    set("IO_1", i % 2 == 0 ? "0" : "1");
    ASSERT_TRUE(gate.step(2));
    EXPECT_EQ(dig_of("S1").value, 1) << i;
  }
  set("IO_1", "0");
  ASSERT_TRUE(gate.step(3));
  EXPECT_EQ(dig_of("S1").value, 1);
  ASSERT_TRUE(gate.step(3));
  EXPECT_EQ(dig_of("S1").value, 0);
  EXPECT_TRUE(wait_value("S1", 0));
  EXPECT_EQ(count_of(comp_log(), "ТС " + root + "IO_1/:1"), 1u) << comp_log();
  EXPECT_EQ(count_of(comp_log(), "ТС " + root + "IO_1/:0"), 1u) << comp_log();
}

TEST_F(irzgpio_e2e, an_unreadable_line_is_reported_invalid_once) {
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(input("3", "S2", 0))));
  ASSERT_TRUE(gate.wait_paused());
  EXPECT_TRUE(wait_value("S2", 0));
  ASSERT_EQ(unlink((root + "IO_3/value").c_str()), 0);
  ASSERT_TRUE(gate.step(5));
  EXPECT_EQ(dig_of("S2").status, 0x80u);
  EXPECT_TRUE(wait_invalid("S2"));
  // One report for the start, one for the failure, however many rounds it lasts.
  EXPECT_EQ(count_of(comp_log(), "ТС " + root + "IO_3/:0"), 2u) << comp_log();
  // The value file is never made by the component.
  EXPECT_FALSE(xqKIT::xq_file_exists(root + "IO_3/value"));
  set("IO_3", "1");
  ASSERT_TRUE(gate.step());
  EXPECT_TRUE(wait_value("S2", 1));
}

TEST_F(irzgpio_e2e, kick_marks_the_inputs_invalid_until_the_next_reading) {
  set("IO_1", "1");
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(input("1", "S1", 0))));
  ASSERT_TRUE(gate.wait_paused());
  ASSERT_TRUE(wait_value("S1", 1));
  tm_iRZgpio* c = component();
  ASSERT_NE(c, nullptr);
  c->kick();
  EXPECT_TRUE(wait_invalid("S1"));
  ASSERT_TRUE(gate.step());
  EXPECT_TRUE(wait_value("S1", 1));
}

TEST_F(irzgpio_e2e, outputs_of_plain_commands_on_at_start_are_switched_on) {
  // IO_1 follows a command signal whose last command was "on": not switched on at start.
  ASSERT_EQ(load(conf_xml(output("2", "C1", "F1", "otm=\"0\" otb=\"0\"") +
                          output("4", "C2", "F2", "otm=\"0\" otb=\"0\"") +
                          output("1", "K1", "F3", "otm=\"0\" otb=\"0\""))),
            1)
      << main_log();
  {
    tm_lock_guard g(buff->calc_mutex(), tm_lock::calc);
    buff->find_sig("C1")->current.value = 1;
    buff->find_sig("K1")->current.value = 1;
  }
  buff->engine().set_thread_step_ms(2);
  buff->start(0);
  ASSERT_TRUE(gate.wait_paused());
  EXPECT_EQ(get("IO_2"), "1");
  EXPECT_EQ(get("IO_4"), "0");
  EXPECT_EQ(get("IO_1"), "0");
  ASSERT_TRUE(gate.step());
  EXPECT_TRUE(wait_value("F1", 1));
  EXPECT_TRUE(wait_value("F2", 0));
}

TEST_F(irzgpio_e2e, a_pulse_output_goes_back_to_zero_after_otm) {
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(output("2", "C1", "F1", "otm=\"0.5\" otb=\"0\""))));
  ASSERT_TRUE(gate.wait_paused());
  EXPECT_TRUE(wait_value("F1", 0));
  put("C1", 1);
  ASSERT_TRUE(wait_value("C1", 1));
  ASSERT_TRUE(step_until("IO_2", "1"));
  const int64_t on_at = gate.offset_ms.load();
  ASSERT_TRUE(gate.step());
  EXPECT_TRUE(wait_value("F1", 1));
  ASSERT_TRUE(step_until("IO_2", "0"));
  const int64_t off_after = gate.offset_ms.load() - on_at;
  EXPECT_GE(off_after, 500);
  EXPECT_LE(off_after, 600);
  ASSERT_TRUE(gate.step());
  EXPECT_TRUE(wait_value("F1", 0));
  EXPECT_NE(comp_log().find("ТУ " + root + "IO_2/:1"), std::string::npos) << comp_log();
}

TEST_F(irzgpio_e2e, a_delayed_switch_off_waits_otb_and_is_cancelled_by_on) {
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(output("4", "C2", "F2", "otm=\"0\" otb=\"2\""))));
  ASSERT_TRUE(gate.wait_paused());
  put("C2", 1);
  ASSERT_TRUE(wait_value("C2", 1));
  ASSERT_TRUE(step_until("IO_4", "1"));

  // Off, then on again within the 2 s: the line stays at 1.
  put("C2", 0);
  ASSERT_TRUE(wait_value("C2", 0));
  ASSERT_TRUE(gate.step(10));
  EXPECT_EQ(get("IO_4"), "1");
  put("C2", 1);
  ASSERT_TRUE(wait_value("C2", 1));
  ASSERT_TRUE(gate.step(30));
  EXPECT_EQ(get("IO_4"), "1");

  // Off: 1 for the 2 s, then 0.
  put("C2", 0);
  ASSERT_TRUE(wait_value("C2", 0));
  ASSERT_TRUE(gate.step());
  const int64_t off_at = gate.offset_ms.load();
  ASSERT_TRUE(step_until("IO_4", "0", 40));
  EXPECT_GE(gate.offset_ms.load() - off_at, 1900);
  ASSERT_TRUE(gate.step());
  EXPECT_TRUE(wait_value("F2", 0));
}

TEST_F(irzgpio_e2e, a_group_output_follows_every_command_of_its_group) {
  // IO_2 a plain output of C1 in group 1; IO_4 the group's inverting output (type 6, which
  // needs a pulse time: 60 s, longer than the test).
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(
      output("2", "C1", "F1", "otm=\"0\" otb=\"0\" ogr=\"1\"") +
      "  <ref tp=\"irzGPIOtu\" a=\"1\" inum=\"4\" osig=\"F2\" otp=\"6\" ogr=\"1\" "
      "otm=\"60\" otb=\"0\"/>\n")));
  ASSERT_TRUE(gate.wait_paused());
  put("C1", 1);
  ASSERT_TRUE(wait_value("C1", 1));
  ASSERT_TRUE(step_until("IO_2", "1"));
  EXPECT_EQ(get("IO_4"), "0");
  put("C1", 0);
  ASSERT_TRUE(wait_value("C1", 0));
  ASSERT_TRUE(step_until("IO_4", "1"));
  EXPECT_EQ(get("IO_2"), "0");
  ASSERT_TRUE(gate.step());
  EXPECT_TRUE(wait_value("F2", 1));
  EXPECT_TRUE(wait_value("F1", 0));
}

TEST_F(irzgpio_e2e, lines_unreadable_from_the_start_report_their_signals_invalid) {
  ASSERT_EQ(unlink((root + "IO_2/value").c_str()), 0);
  ASSERT_EQ(unlink((root + "IO_3/value").c_str()), 0);
  ASSERT_EQ(load(conf_xml(output("2", "C1", "F1", "otm=\"0\" otb=\"0\"") + input("3", "S2", 0))),
            1)
      << main_log();
  {
    // The signals valid before the start (as stored values restored).
    tm_lock_guard g(buff->calc_mutex(), tm_lock::calc);
    for (const char* name : {"F1", "S2"}) {
      tm_sig* s = buff->find_sig(name);
      s->current = muDS{1.0, 0, 0, gate.time_ms()};
      s->pending = s->current;
    }
  }
  buff->engine().set_thread_step_ms(2);
  buff->start(0);
  ASSERT_TRUE(gate.wait_paused());
  ASSERT_TRUE(gate.step(3));
  for (const char* name : {"F1", "S2"}) {
    EXPECT_TRUE(wait_invalid(name)) << name;
    EXPECT_EQ(current(name).value, 0) << name;
  }
  EXPECT_EQ(count_of(comp_log(), "ТУ " + root + "IO_2/:0"), 1u) << comp_log();
  EXPECT_EQ(count_of(comp_log(), "ТС " + root + "IO_3/:0"), 1u) << comp_log();
  EXPECT_FALSE(xqKIT::xq_file_exists(root + "IO_2/value"));
}

TEST_F(irzgpio_e2e, a_start_right_after_a_stop_keeps_one_thread) {
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(input("1", "S1", 0))));
  ASSERT_TRUE(gate.wait_paused());
  ASSERT_TRUE(wait_value("S1", 0));
  tm_iRZgpio* c = component();
  ASSERT_NE(c, nullptr);
  // Stopped and started again while the thread waits in its pause: that thread goes on alone.
  c->stop();
  c->start();
  ASSERT_TRUE(gate.step(3));
  EXPECT_EQ(threads_named("OK1"), 1u);
  set("IO_1", "1");
  ASSERT_TRUE(gate.step());
  EXPECT_TRUE(wait_value("S1", 1));

  // Stopped: the thread ends after its round, unsubscribed, with its last line ("Стoп", the
  // third letter a Latin o); a start then runs a new one.
  c->stop();
  gate.let();
  ASSERT_TRUE(wait_until([&] { return threads_named("OK1") == 0; }));
  EXPECT_EQ(count_of(comp_log(), "------ \xD0\xA1\xD1\x82o\xD0\xBF"), 1u) << comp_log();
  c->start();
  ASSERT_TRUE(gate.wait_paused());
  EXPECT_EQ(threads_named("OK1"), 1u);
  EXPECT_EQ(count_of(comp_log(), "------ Старт"), 2u) << comp_log();
  set("IO_1", "0");
  ASSERT_TRUE(gate.step());
  EXPECT_TRUE(wait_value("S1", 0));
}

TEST_F(irzgpio_e2e, configuration_errors) {
  struct error_case {
    std::string lines;
    std::string attrs;
    std::string text;
  };
  const std::string plain = "sleep=\"100\" gpiots=\"9\" log=\"0\" log_sz=\"1\"";
  const std::string inum = "param '" + param_display_name("inum") + "' ";
  const error_case cases[] = {
      {input("1", "S1", 0) + output("1", "C1", "F1", "otm=\"0\" otb=\"0\""), plain,
       "file " + root + "IO_1/ is already in use"},
      {input("2", "S1", 0) + input("IO_2", "S2", 0), plain,
       "file " + root + "IO_2/ is already in use"},
      {input("9", "S1", 0), plain, "file " + root + "IO_9/ is already in use"},
      {input("77", "S1", 0), plain, inum + "not found:" + root + "IO_77"},
      {input("", "S1", 0), plain, inum + "empty"},
      {output("", "C1", "F1", "otm=\"0\" otb=\"0\""), plain, inum + "empty"},
      {input("1", "S1", 0), "sleep=\"100\" gpiots=\"x7\" log=\"0\" log_sz=\"1\"",
       "param '" + param_display_name("gpiots") + "' not found:" + root + "x7"},
      {input("1", "S1", 0), "sleep=\"0\" gpiots=\"9\" log=\"0\" log_sz=\"1\"", "вне 1..1000"},
      {input("1", "S1", 0), "sleep=\"100\" gpiots=\"9\" log=\"0\" log_sz=\"101\"", "вне 1..100"},
      {input("1", "S1", 0), "sleep=\"100\" gpiots=\"9\" log=\"3\" log_sz=\"1\"", "вне 0..2"},
  };
  for (const error_case& c : cases) {
    EXPECT_EQ(load(conf_xml(c.lines, c.attrs)), 0) << c.text;
    EXPECT_NE(main_log().find(c.text), std::string::npos) << c.text << "\n" << main_log();
    buff.reset();
  }
  // An empty "gpiots" is only a warning; an absolute line path is taken as given.
  EXPECT_EQ(load(conf_xml(input(root + "IO_1", "S1", 0), "sleep=\"100\" log=\"0\" log_sz=\"1\"")),
            1)
      << main_log();
  EXPECT_NE(main_log().find("Параметр '" + param_display_name("gpiots") + "' не указан"),
            std::string::npos)
      << main_log();
}

}  // namespace
