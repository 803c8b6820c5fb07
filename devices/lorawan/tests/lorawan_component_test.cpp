// The checks of "LoRaWANen" and "LoRaWANenPAR" on whole configurations: the ranges of the keys,
// the identifier ranges by the signal's kind and the identifier size, the uniqueness rules and
// their texts, the structure rules, and what a configuration that loads builds (parameters,
// state values named after the validity signal).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "devices/lorawan/tests/lw_conf_fixture.h"

using namespace lw_test;

namespace {

// The smallest set of component keys the checks load with. Rows append further keys to it, but a
// row that changes workper, log or log_sz spells out its own full list, because XML does not allow
// the same attribute twice in one element.
const char* const k_keys = "workper=\"1\" log=\"1\" log_sz=\"100\"";

class lorawan_check : public conf_fixture {};

// Each row is loaded as a whole configuration and judged by two things, the load result and the
// log text it adds. Most limits are tried just outside, and several also at the last accepted
// value.
TEST_F(lorawan_check, configurations_and_their_errors) {
  struct row {
    const char* name;
    std::string keys;      // the component's keys
    std::string children;  // its parameters
    const char* error;     // a part of the message; "" when the configuration loads
  };
  // A valid discrete parameter, so a row that varies only the component's keys can fail only
  // through those keys. The duplicate rows add a second parameter that clashes with its identifier
  // 3 or its signal D1.
  const std::string d1 = par("sig=\"D1\" lwparid=\"3\"");
  // The identifier range depends on the kind because a discrete entry carries its state in the top
  // bit of the identifier: identifier 3 with state 1 travels as 83 hex. One byte therefore leaves
  // 0..127 for discrete signals, while a measurement, whose value follows in separate bytes, may
  // use 0..255.
  const row rows[] = {
      {"plain", k_keys, d1, ""},
      {"TZ above", std::string(k_keys) + " TZ=\"15\"", d1, "Параметр TZ (TZ) вне -12..14"},
      {"TZ lowest", std::string(k_keys) + " TZ=\"-12\"", d1, ""},
      {"TZ not a number", std::string(k_keys) + " TZ=\"abc\"", d1, "Параметр TZ (TZ) вне -12..14"},
      {"TZ with a fraction", std::string(k_keys) + " TZ=\"3.5\"", d1, "Параметр TZ (TZ) вне -12..14"},
      {"TZ with a tail", std::string(k_keys) + " TZ=\"3h\"", d1, "Параметр TZ (TZ) вне -12..14"},
      {"TZ beyond int", std::string(k_keys) + " TZ=\"99999999999\"", d1, "Параметр TZ (TZ) вне -12..14"},
      {"lwpllen below", std::string(k_keys) + " lwpllen=\"31\"", d1, "lwpllen (lwpllen) вне 32..250"},
      {"lwpllen above", std::string(k_keys) + " lwpllen=\"251\"", d1, "вне 32..250"},
      {"workper below", "workper=\"0.5\" log=\"1\" log_sz=\"100\"", d1, "workper (workper) вне 1..1000"},
      {"workper missing", "log=\"1\" log_sz=\"100\"", d1, "workper"},
      {"workper highest", "workper=\"1000\" log=\"1\" log_sz=\"100\"", d1, ""},
      {"workper above", "workper=\"1000.5\" log=\"1\" log_sz=\"100\"", d1, "workper (workper) вне 1..1000"},
      {"startpause above", std::string(k_keys) + " startpause=\"601\"", d1, "startpause (startpause) вне 0..600"},
      {"log above", "workper=\"1\" log=\"3\" log_sz=\"100\"", d1, "log (log) вне 0..2"},
      {"log_sz checked without a log", "workper=\"1\" log=\"0\" log_sz=\"0\"", d1, "log_sz (log_sz) вне 1..10000"},
      {"log_dd above", std::string(k_keys) + " log_dd=\"4\"", d1, "log_dd (log_dd) вне 0..3"},
      {"no parameters", k_keys, "", "Parameters must to add"},
      {"discrete id 128 with 1-byte ids", k_keys, par("sig=\"D1\" lwparid=\"128\""), "lwparid (lwparid) вне 0..127"},
      {"discrete id 127", k_keys, par("sig=\"D1\" lwparid=\"127\""), ""},
      {"measurement id 128", k_keys, par("sig=\"M1\" lwparid=\"128\""), ""},
      {"measurement id 256", k_keys, par("sig=\"M1\" lwparid=\"256\""), "вне 0..255"},
      {"discrete id 32768 with 2-byte ids", std::string(k_keys) + " lwparidsz=\"1\"",
       par("sig=\"D1\" lwparid=\"32768\""), "вне 0..32767"},
      {"measurement id 65535 with 2-byte ids", std::string(k_keys) + " lwparidsz=\"1\"",
       par("sig=\"M1\" lwparid=\"65535\""), ""},
      {"negative id", k_keys, par("sig=\"M1\" lwparid=\"-1\""), "вне 0..255"},
      {"lwper above", k_keys, par("sig=\"D1\" lwparid=\"1\" lwper=\"10081\""), "lwper (lwper) вне 0..10080"},
      {"same id, same kind", k_keys, d1 + par("sig=\"D2\" lwparid=\"3\""),
       "3 override. 'lwparid' must be unique."},
      {"same id, other kind", k_keys, d1 + par("sig=\"M1\" lwparid=\"3\""), ""},
      {"same signal twice", k_keys, d1 + par("sig=\"D1\" lwparid=\"4\""),
       "D1 override. 'sig' must be unique."},
      {"no signal", k_keys, par("lwparid=\"1\""), "Не задан сигнал sig"},
      {"unknown signal", k_keys, par("sig=\"NONE\" lwparid=\"1\""), "Нет сигнала NONE"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The log grows over all rows, and several rows expect the same message. Searching only from
    // this offset keeps the text of an earlier TZ row from satisfying a later one.
    const size_t before = main_log().size();
    const int loaded = load(conf_xml(tm_test::conf_serial_channel(inst.dir.file("none"), 9600), r.keys, r.children));
    const std::string text = main_log().substr(before);
    if (*r.error == '\0') {
      EXPECT_EQ(loaded, 1) << text;
    } else {
      EXPECT_EQ(loaded, 0);
      // The result 0 alone would also accept a load that failed for some other reason, so the
      // message has to match too.
      EXPECT_NE(text.find(r.error), std::string::npos) << text;
    }
    // Drops this row's configuration before the next row loads its own.
    buff.reset();
  }
}

TEST_F(lorawan_check, the_component_sits_under_a_port) {
  EXPECT_EQ(load(conf_xml(tm_test::conf_serial_channel(inst.dir.file("none"), 9600), k_keys,
                          par("sig=\"D1\" lwparid=\"3\""), false)),
            0);
  // The rule's own text: any error's prefix names the element, so that alone proves nothing.
  EXPECT_NE(main_log().find("Parent must be 'port' : 'LoRaWANen'"), std::string::npos)
      << main_log();
}

// The component keeps a valid parameter of its own, so the missing-parameter rule cannot be what
// stops the load.
TEST_F(lorawan_check, a_parameter_sits_under_the_component) {
  // A parameter directly under the port.
  const std::string xml = conf_xml(tm_test::conf_serial_channel(inst.dir.file("none"), 9600) +
                                       par("sig=\"D2\" lwparid=\"3\""),
                                   k_keys, par("sig=\"D1\" lwparid=\"3\""));
  EXPECT_EQ(load(xml), 0);
  EXPECT_NE(main_log().find("Parent must be 'LoRaWANen' : 'LoRaWANenPAR'"), std::string::npos)
      << main_log();
}

TEST_F(lorawan_check, workper_is_the_pause_in_milliseconds) {
  struct row {
    const char* workper;
    uint64_t pause_us;
  };
  // The key is in milliseconds and may have a fraction, the pause is in microseconds: 2.5 gives
  // 2500. The other two rows are the ends of the accepted range.
  const row rows[] = {{"1", 1000}, {"2.5", 2500}, {"1000", 1000000}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.workper);
    const std::string keys = std::string("workper=\"") + r.workper + "\" log=\"1\" log_sz=\"100\"";
    // A failed load must end the test here, since the lines below dereference the component.
    ASSERT_EQ(load(conf_xml(tm_test::conf_serial_channel(inst.dir.file("none"), 9600), keys,
                            par("sig=\"D1\" lwparid=\"3\""))),
              1)
        << main_log();
    ASSERT_NE(modem(), nullptr);
    EXPECT_EQ(modem()->pause_us(), r.pause_us);
    buff.reset();
  }
}

// Both parameters use identifier 3, which is allowed because one is discrete and the other a
// measurement. Their state values then share the prefix _LINK_3_, and only the suffix keeps the
// names apart.
TEST_F(lorawan_check, parameters_get_their_state_values) {
  ASSERT_EQ(load(conf_xml(tm_test::conf_serial_channel(inst.dir.file("none"), 9600), k_keys,
                          par("sig=\"D1\" lwparid=\"3\"") + par("sig=\"M1\" lwparid=\"3\""))),
            1)
      << main_log();
  tm_LoRaWANen* m = modem();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->param_count(), 2u);
  EXPECT_EQ(m->name(), "LoRaWAN");
  EXPECT_FALSE(m->owned_by_channel());
  // "_" + validity signal + "_" + identifier + a unique suffix; one state value each.
  int found = 0;
  for (const auto& kv : buff->digs()) {
    // The prefix is exactly 8 characters, and its closing underscore keeps an identifier such as
    // 30 from being counted.
    if (kv.first.compare(0, 8, "_LINK_3_") == 0) ++found;
  }
  EXPECT_EQ(found, 2);
}

}  // namespace
