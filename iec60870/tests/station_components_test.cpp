/*
 * Checks how the IEC 60870 station components turn string attributes into validated parameters and
 * how they behave at run time. The fixture builds a station or port from an attribute map, and the
 * fakes record the calls the station makes on its data sets and channels. Most tests run check(1,
 * &buff), which validates the attributes, then read the parameter blocks; one goes on to check(2,
 * &buff), which requires a channel. The parser tests follow a connection from create_parser,
 * through taking the input data set and asking the output to accept the client, to the release
 * when the parser is destroyed.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "channels/tm_port.h"
#include "core/tm_registry.h"
#include "foundation/tm_paths.h"
#include "iec60870/tm_iec101.h"
#include "iec60870/tm_iec103.h"
#include "iec60870/tm_iec104.h"
#include "testkit/scripted_io.h"
#include "testkit/buffer_fixture.h"
#include "testkit/installation.h"

using tm_test::buffer_fixture;
using tm_test::raised;

namespace {

using attr_map = std::map<std::string, std::string>;

using tm_test::fake_canal;

// Input data set that one holder can take at a time. The counters let a test tell how many
// attempts a station made, not just how the last one ended.
class fake_in : public xqtm_iec_in {
public:
  void values(int, uint16_t, iec_value_list&) override {}
  bool take() override {
    // Counted before the busy test, so refused attempts count too.
    ++takes;
    if (busy) return false;
    busy = true;
    return true;
  }
  void release() override {
    ++releases;
    busy = false;
  }
  int next_command(iec_cmd_item&) override { return 0; }
  void invalidate() override { ++invalidated; }
  bool busy = false;
  int takes = 0;
  int releases = 0;
  int invalidated = 0;
};

// Output data set that records client names and transfer states. Tests steer it with accept, the
// answer to a connecting client, and transfer, the answer to any_transfer().
class fake_out : public xqtm_iec_out {
public:
  void request(uint16_t, const void*, iec_out_data&) override {}
  void spontaneous(iec_out_data&) override {}
  bool client_connect(const std::string& client) override {
    connects.push_back(client);
    return accept;
  }
  void client_leave(const std::string& client) override { leaves.push_back(client); }
  uint16_t select(const std::string&, uint16_t, const iec_value_item&, int) override { return 0; }
  uint16_t execute(const std::string&, uint16_t, const iec_value_item&, int) override {
    return 0;
  }
  int set_clock(int64_t) override { return 0; }
  void link_state(const std::string&, int) override {}
  void set_default_transfer(int state) override { default_transfer.push_back(state); }
  bool any_transfer() override { return transfer; }
  bool accept = true;
  bool transfer = false;
  std::vector<std::string> connects;
  std::vector<std::string> leaves;
  std::vector<int> default_transfer;
};

// Replaces the pause between connection attempts by a counter, so tests can count the attempts and
// run through the retries without waiting.
class quick_iec104 : public tm_iec104 {
public:
  explicit quick_iec104(tm_ref* parent) : tm_iec104(parent) {}
  void retry_pause() override { ++pauses; }
  int pauses = 0;
};

// A valid station of each kind; rows override or add attributes.
const attr_map base104 = {{"asdu_numlen", "2"}, {"asdu_prlen", "2"}, {"asdu_addrlen", "3"},
                          {"apdu_k", "12"},     {"apdu_w", "8"},     {"apdu_t0", "30"},
                          {"apdu_t1", "15"},    {"apdu_t2", "10"},   {"apdu_t3", "20"}};
// kp must be valid here because it is range checked; the lengths 1, 1, 2 are also the ones iec103
// forces, so its test has to override them to prove anything.
const attr_map base101 = {{"asdu_numlen", "1"}, {"asdu_prlen", "1"}, {"asdu_addrlen", "2"},
                          {"kp", "1"}};

// Works on its own copy of the base map, so the shared constants stay untouched. var_ok is written
// last and therefore wins over a var_ok in the changes.
attr_map with(attr_map attrs, const attr_map& changes, const std::string& var_ok) {
  for (const auto& kv : changes) attrs[kv.first] = kv.second;
  attrs["var_ok"] = var_ok;
  return attrs;
}

struct station_fixture : buffer_fixture {
  // A station of type T read from the attributes, with its own validity signal.
  template <class T>
  T* station(const attr_map& base, const attr_map& changes, tm_ref* parent = nullptr) {
    // The counter goes up with each station or port, so one test can build many without two
    // sharing a validity signal: for example st1, pt2, st3.
    const std::string var_ok = "st" + std::to_string(++count);
    add(var_ok);
    return tm_test::buffer_component<T>(buff, parent, with(base, changes, var_ok));
  }
  // A port with the link-address length, checked (which takes the length over).
  tm_port* port(const std::string& kpsz) {
    const std::string var_ok = "pt" + std::to_string(++count);
    add(var_ok);
    tm_port* p = tm_test::buffer_component<tm_port>(
        buff, nullptr, attr_map{{"var_ok", var_ok}, {"log_sz", "10"}, {"kpsz", kpsz}});
    // Has to run before a station on this port is checked, since the station's kp range depends on
    // the address length taken over here.
    p->check(1, &buff);
    return p;
  }
  tm_test::installation inst;
  // Shared by station() and port(); the fixture object is new for each test, so numbering restarts
  // at 1.
  int count = 0;
};

}  // namespace

TEST_F(station_fixture, iec104_keys_are_range_checked_on_the_value_read) {
  struct row {
    attr_map changes;
    const char* message;  // start of the expected message; "" = passes
  };
  // The first row proves that the base map passes by itself, so each failure below comes from the
  // changed key. An empty value fails like one out of range. log_i 259 is 256 + 3 and would pass
  // as 3 if cut to 8 bits before the check.
  const std::vector<row> rows = {
      {{}, ""},
      {{{"asdu_numlen", "3"}}, "Параметр asdu_numlen (asdu_numlen) вне 1..2"},
      {{{"asdu_prlen", "0"}}, "Параметр asdu_prlen (asdu_prlen) вне 1..2"},
      {{{"asdu_addrlen", "4"}}, "Параметр asdu_addrlen (asdu_addrlen) вне 1..3"},
      {{{"log", "3"}}, "Параметр log (log) вне 0..2"},
      {{{"apdu_act", "-2"}}, "Параметр apdu_act (apdu_act) вне -1..1"},
      {{{"apdu_act", "-1"}}, ""},
      {{{"apdu_k", "0"}}, "Параметр apdu_k (apdu_k) вне 1..32767"},
      // 65548 would pass as 12 once cut to 16 bits.
      {{{"apdu_k", "65548"}}, "Параметр apdu_k (apdu_k) вне 1..32767"},
      {{{"apdu_w", "32768"}}, "Параметр apdu_w (apdu_w) вне 1..32767"},
      {{{"apdu_t2", "256"}}, "Параметр apdu_t2 (apdu_t2) вне 1..255"},
      {{{"apdu_t0", ""}}, "Параметр apdu_t0 (apdu_t0) вне 1..255"},
      {{{"log_u", "4"}}, "Параметр log_u (log_u) вне 0..3"},
      {{{"log_i", "259"}}, "Параметр log_i (log_i) вне 0..3"},
      {{{"log", "1"}}, "Параметр log_sz (log_sz) вне 1..10000"},
  };
  for (const row& r : rows) {
    tm_iec104* s = station<tm_iec104>(base104, r.changes);
    const std::string message = raised([&] { s->check(1, &buff); });
    // Passing rows need their own branch: an empty prefix matches any text, so the prefix test
    // below would accept an unexpected error.
    if (r.message[0] == '\0') {
      EXPECT_EQ(message, "");
    } else {
      // rfind with position 0 can match only at the start, which makes it a prefix test; the
      // component path after it differs from row to row.
      EXPECT_EQ(message.rfind(r.message, 0), 0u) << message;
    }
  }
  // The whole message names the component and its path.
  tm_iec104* s = station<tm_iec104>(base104, {{"apdu_w", "0"}});
  EXPECT_EQ(raised([&] { s->check(1, &buff); }),
            "Параметр apdu_w (apdu_w) вне 1..32767 : 'iec104' (" + s->var_ok() + " iec104)");
}

TEST_F(station_fixture, iec104_values_reach_the_control_layer_block) {
  // Mixes overridden keys with base ones: k is given in hexadecimal, 0x20 = 32, while w keeps the
  // base value 8.
  tm_iec104* s = station<tm_iec104>(
      base104, {{"apdu_act", "-1"}, {"apdu_k", "0x20"}, {"log_s", "2"}, {"apdu_t3", "40"}});
  s->check(1, &buff);
  EXPECT_EQ(s->apdu_params().mode, -1);
  EXPECT_EQ(s->apdu_params().k, 32);
  EXPECT_EQ(s->apdu_params().w, 8);
  EXPECT_EQ(s->apdu_params().t3, 40);
  EXPECT_EQ(s->apdu_params().log_s, 2);
  EXPECT_EQ(s->apdu_params().ok, static_cast<xqKIT::xqtm_OK*>(s));
  const iec_asdu_params& p = s->asdu_params();
  EXPECT_EQ(p.asdu_len, 2);
  EXPECT_EQ(p.cause_len, 2);
  EXPECT_EQ(p.ioa_len, 3);
  // No attribute sets sync_period or cp56, so these are the defaults.
  EXPECT_EQ(p.sync_period, -1);
  EXPECT_EQ(p.cp56, 1);
  EXPECT_EQ(p.max_len, 0);
  EXPECT_EQ(p.dis, nullptr);
  // The block points to the station's log object even though no log mode is set; log() is the call
  // that returns null in that case.
  EXPECT_EQ(p.log, &s->station_log());
  EXPECT_EQ(s->as_iec_params(), &p);
}

// Each case puts the larger time in the other key: 30 against 20 gives 30, then 10 against 45
// gives 45. Both stations report to the same buffer, and the second result is higher than the
// first.
TEST_F(station_fixture, grace_time_follows_the_larger_of_t1_and_t3) {
  station<tm_iec104>(base104, {{"apdu_t1", "30"}, {"apdu_t3", "20"}})->check(1, &buff);
  EXPECT_EQ(buff.grace_time(), 30);
  station<tm_iec104>(base104, {{"apdu_t1", "10"}, {"apdu_t3", "45"}})->check(1, &buff);
  EXPECT_EQ(buff.grace_time(), 45);
}

TEST_F(station_fixture, log_size_with_backup_days) {
  struct row {
    const char* log_sz;
    const char* message;  // "" = passes
    int size_kb;
    int days;
  };
  // The word backup raises the size limit from 10000 to 2000000, so 20000 fails alone but passes
  // with it. No blank is needed before it, and a missing, zero or negative day count becomes 1.
  // Without the word the day count is 0.
  const std::vector<row> rows = {
      {"500backup", "", 500, 1},
      {"500", "", 500, 0},
      {"500 backup 0", "", 500, 1},
      {"500 backup -4", "", 500, 1},
      {"20000", "Параметр log_sz (log_sz) вне 1..10000", 0, 0},
      {"20000 backup 3", "", 20000, 3},
      {"2000001 backup 3", "Параметр log_sz (log_sz) вне 1..2000000", 0, 0},
  };
  for (const row& r : rows) {
    tm_iec104* s = station<tm_iec104>(base104, {{"log", "1"}, {"log_sz", r.log_sz}});
    const std::string message = raised([&] { s->check(1, &buff); });
    if (r.message[0] != '\0') {
      EXPECT_EQ(message.rfind(r.message, 0), 0u) << r.log_sz << ": " << message;
      // A failed row has no size or day count to compare; its zeros are placeholders.
      continue;
    }
    EXPECT_EQ(message, "") << r.log_sz;
    EXPECT_EQ(s->log_size_kb(), r.size_kb) << r.log_sz;
    EXPECT_EQ(s->log_days(), r.days) << r.log_sz;
    EXPECT_EQ(s->station_log().file_name(), path_logs_dir(false) + s->var_ok() + ".log");
    EXPECT_EQ(s->log(), &s->station_log());
  }
  // Mode 2 puts the log in the volatile folder; mode 0 leaves it closed and unchecked.
  tm_iec104* vol = station<tm_iec104>(base104, {{"log", "2"}, {"log_sz", "10"}});
  vol->check(1, &buff);
  EXPECT_EQ(vol->station_log().file_name(), path_logs_dir(true) + vol->var_ok() + ".log");
  // 99999 is above the limit for a plain size, so passing shows that log_sz is not looked at while
  // the log is off.
  tm_iec104* none = station<tm_iec104>(base104, {{"log_sz", "99999"}});
  EXPECT_EQ(raised([&] { none->check(1, &buff); }), "");
  EXPECT_EQ(none->log(), nullptr);
  // An iec104 station goes by its validity signal, while iec101 returns an empty name.
  EXPECT_EQ(none->name(), none->var_ok());
}

TEST_F(station_fixture, iec104_without_channels_fails_phase_two) {
  tm_iec104* s = station<tm_iec104>(base104, {});
  s->check(1, &buff);
  // Phase one passes without a channel; the lack of one is reported in phase two, so channels must
  // be attached before that.
  EXPECT_EQ(raised([&] { s->check(2, &buff); }),
            "Нет каналов : 'iec104' (" + s->var_ok() + " iec104)");
  tm_iec104* t = station<tm_iec104>(base104, {});
  fake_canal a, b;
  t->attach_canal(&a);
  t->attach_canal(&b);
  t->check(1, &buff);
  EXPECT_EQ(raised([&] { t->check(2, &buff); }), "");
  t->start();
  // start() hands the station to each attached channel as its parser factory, which is how
  // create_parser gets called for a connection. The cast picks the base part of the object that
  // the channel holds.
  EXPECT_EQ(a.factory, static_cast<xqKIT::xq_buf_parser_factory*>(t));
  EXPECT_EQ(b.factory, static_cast<xqKIT::xq_buf_parser_factory*>(t));
  t->stop();
  EXPECT_TRUE(a.stopped);
  EXPECT_TRUE(b.stopped);
}

// The attributes ask for 2, 2 and 3, yet the block must show 1, 1 and 2, and the check must not
// complain about them.
TEST_F(station_fixture, iec103_forces_its_field_lengths) {
  tm_port* p = port("1");
  tm_iec103* s = station<tm_iec103>(
      base101, {{"asdu_numlen", "2"}, {"asdu_prlen", "2"}, {"asdu_addrlen", "3"}}, p);
  EXPECT_EQ(raised([&] { s->check(1, &buff); }), "");
  EXPECT_EQ(s->asdu_params().asdu_len, 1);
  EXPECT_EQ(s->asdu_params().cause_len, 1);
  EXPECT_EQ(s->asdu_params().ioa_len, 2);
  // The station itself serves as the disturbance data interface of the block; for iec104 this
  // pointer stays null.
  EXPECT_EQ(s->asdu_params().dis, static_cast<xqtm_ASDU_par::i_iec103_dis*>(s));
  // Missing lengths do not matter either.
  tm_iec103* t = station<tm_iec103>(
      base101, {{"asdu_numlen", ""}, {"asdu_prlen", ""}, {"asdu_addrlen", ""}}, p);
  EXPECT_EQ(raised([&] { t->check(1, &buff); }), "");
  EXPECT_EQ(s->as_iec103(), s);
  EXPECT_EQ(s->as_protocol(), nullptr);
}

TEST_F(station_fixture, iec101_must_sit_on_a_port) {
  // A parent that exists but is not a port, so the test covers a wrong parent as well as a missing
  // one. Its name then leads the path in the message.
  tm_test::probe_ok other{nullptr, "po"};
  add("po");
  tm_iec101* top = station<tm_iec101>(base101, {});
  EXPECT_EQ(raised([&] { top->check(1, &buff); }),
            "<refCheckParentTp>: Parent must be 'port' : 'iec101' (" + top->var_ok() +
                " iec101)");
  tm_iec101* under = station<tm_iec101>(base101, {}, &other);
  EXPECT_EQ(raised([&] { under->check(1, &buff); }),
            "<refCheckParentTp>: Parent must be 'port' : 'iec101' (po Зонд / " +
                under->var_ok() + " iec101)");
}

TEST_F(station_fixture, link_address_range_follows_the_port_address_length) {
  struct row {
    const char* kpsz;
    const char* kp;
    const char* message;  // "" = passes
  };
  // The upper end is 256^n - 2 for n address bytes, which leaves out the all-ones address: 1 byte
  // gives 254, 2 give 65534. For 0 bytes this is 1 - 2 = -1; for 4 bytes, 2^32 cut to 32 bits is
  // 0, giving -2. Both ranges are empty, so even kp 1 fails.
  const std::vector<row> rows = {
      {"1", "254", ""},
      {"1", "255", "Параметр kp (kp) вне 1..254"},
      {"1", "0", "Параметр kp (kp) вне 1..254"},
      {"2", "65534", ""},
      {"2", "65535", "Параметр kp (kp) вне 1..65534"},
      {"3", "16777214", ""},
      {"3", "16777215", "Параметр kp (kp) вне 1..16777214"},
      {"0", "1", "Параметр kp (kp) вне 1..-1"},
      {"4", "1", "Параметр kp (kp) вне 1..-2"},
  };
  for (const row& r : rows) {
    // A new port for each row, because the address length belongs to the port.
    tm_port* p = port(r.kpsz);
    tm_iec101* s = station<tm_iec101>(base101, {{"kp", r.kp}}, p);
    const std::string message = raised([&] { s->check(1, &buff); });
    if (r.message[0] == '\0') {
      EXPECT_EQ(message, "") << r.kpsz << "/" << r.kp;
      EXPECT_EQ(s->ft12_params().kp_len, p->address_size());
      EXPECT_EQ(p->work_buffer1_size(), 265);
      // base101 has no m101, so a station attaches as active by default.
      EXPECT_TRUE(p->active());
    } else {
      EXPECT_EQ(message.rfind(r.message, 0), 0u) << r.kpsz << "/" << r.kp << ": " << message;
    }
  }
}

TEST_F(station_fixture, iec101_keys_are_range_checked) {
  struct row {
    attr_map changes;
    const char* message;  // "" = passes
  };
  // e5 goes up to 229, which is 0xE5. clsp1 456 is 256 + 200 and would pass as 200 if cut to 8
  // bits before the check.
  const std::vector<row> rows = {
      {{{"m101", "3"}}, "Параметр m101 (m101) вне 0..2"},
      {{{"e5", "229"}}, ""},
      {{{"e5", "230"}}, "Параметр e5 (e5) вне 0..229"},
      {{{"bdir", "2"}}, "Параметр bdir (bdir) вне 0..1"},
      {{{"mbtin", "10001"}}, "Параметр mbtin (mbtin) вне 0..10000"},
      {{{"packrep", "201"}}, "Параметр packrep (packrep) вне 0..200"},
      {{{"clsp1", "456"}}, "Параметр clsp1 (clsp1) вне 0..200"},
      {{{"clsp2", "201"}}, "Параметр clsp2 (clsp2) вне 0..200"},
      {{{"log_r", "4"}}, "Параметр log_r (log_r) вне 0..3"},
      {{{"asdu_addrlen", "0"}}, "Параметр asdu_addrlen (asdu_addrlen) вне 1..3"},
  };
  // All rows share this port and kp 1. More than one of these stations passes its check, so a
  // repeated address on a port is not refused.
  tm_port* p = port("1");
  for (const row& r : rows) {
    tm_iec101* s = station<tm_iec101>(base101, r.changes, p);
    const std::string message = raised([&] { s->check(1, &buff); });
    if (r.message[0] == '\0') {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_EQ(message.rfind(r.message, 0), 0u) << message;
    }
  }
  tm_iec101* s = station<tm_iec101>(base101, {{"e5", "229"}, {"mbtin", "500"}}, p);
  s->check(1, &buff);
  EXPECT_EQ(s->ft12_params().packrep, 3);  // default
  EXPECT_EQ(s->ft12_params().e5, 0xE5);
  EXPECT_EQ(s->ft12_params().mbtin, 500);
  EXPECT_EQ(s->ft12_params().ok, static_cast<xqKIT::xqtm_OK*>(s));
  EXPECT_EQ(s->log(), nullptr);
  EXPECT_EQ(s->name(), "");
}

TEST_F(station_fixture, passive_mode_attaches_as_passive_and_mixing_fails) {
  tm_port* p = port("1");
  // The first station checked sets the mode of the port: m101 2 makes it passive.
  station<tm_iec101>(base101, {{"m101", "2"}}, p)->check(1, &buff);
  EXPECT_FALSE(p->active());
  // kp 2 gives this station an address of its own, so the mode is the only conflict with the first
  // one.
  tm_iec101* active = station<tm_iec101>(base101, {{"m101", "1"}, {"kp", "2"}}, p);
  EXPECT_EQ(raised([&] { active->check(1, &buff); })
                .rfind("Недопустимо сочетание активного и пассивного протоколов.", 0),
            0u);
}

TEST_F(station_fixture, one_data_set_of_each_kind) {
  tm_iec104* s = station<tm_iec104>(base104, {});
  fake_in in1, in2;
  fake_out out1, out2;
  const std::string where = " : 'iec104' (" + s->var_ok() + " iec104)";
  // Without an input data set the result is 0; once one is attached the same call returns 1.
  EXPECT_EQ(s->track_ok(false), 0);
  s->attach_in(&in1);
  EXPECT_EQ(s->track_ok(false), 1);
  EXPECT_EQ(raised([&] { s->attach_in(&in2); }), "Только один iecIn" + where);
  s->attach_out(&out1);
  EXPECT_EQ(raised([&] { s->attach_out(&out2); }), "Только один iecOut" + where);
  // The refused second data sets must not have replaced the first ones.
  EXPECT_EQ(s->asdu_params().in, &in1);
  EXPECT_EQ(s->asdu_params().out, &out1);
  EXPECT_TRUE(out1.default_transfer.empty());  // "apdu_act" 0
  EXPECT_EQ(s->data_set_name(), "_" + s->var_ok());

  tm_iec103* d = station<tm_iec103>(base101, {});
  // The pointer serves as an identity only. in1 is no t_dis, so nothing may read through it;
  // registering the same pointer twice is refused too.
  xqtm_ASDU_par::t_dis* first = reinterpret_cast<xqtm_ASDU_par::t_dis*>(&in1);
  d->register_dis(first);
  EXPECT_EQ(raised([&] { d->register_dis(first); }),
            "Только один dis103 : 'iec103' (" + d->var_ok() + " iec103)");
  EXPECT_EQ(d->dis_settings(), first);
  EXPECT_EQ(d->dis_folder(), path_dis_dir());
}

// Attaching an output switches its transfer on by default for iec101, and for iec104 only when
// apdu_act is -1. No check has run here, so the attribute must already be in effect when
// attach_out is called.
TEST_F(station_fixture, default_transfer_by_station_kind) {
  struct row {
    bool iec104;
    const char* act;
    std::vector<int> expected;
  };
  // The act of the iec101 row appears only in the failure message; that station is built without
  // it.
  const std::vector<row> rows = {
      {true, "-1", {1}}, {true, "0", {}}, {true, "1", {}}, {false, "0", {1}}};
  for (const row& r : rows) {
    fake_out out;
    tm_iec* s = r.iec104 ? static_cast<tm_iec*>(station<tm_iec104>(base104, {{"apdu_act", r.act}}))
                         : static_cast<tm_iec*>(station<tm_iec101>(base101, {}));
    s->attach_out(&out);
    EXPECT_EQ(out.default_transfer, r.expected) << r.iec104 << " " << r.act;
  }
}

TEST_F(station_fixture, iec104_validity_follows_the_output_transfer) {
  fake_out out;
  tm_iec104* s = station<tm_iec104>(base104, {});
  s->set_ok(true);
  EXPECT_TRUE(s->is_ok());
  s->attach_out(&out);
  // With an output attached, the state passed in no longer counts: true gives false while no
  // transfer is on, and false gives true once one is.
  s->set_ok(true);
  EXPECT_FALSE(s->is_ok());
  out.transfer = true;
  s->set_ok(false);
  EXPECT_TRUE(s->is_ok());
  // iec101 passes the state unchanged.
  tm_iec101* t = station<tm_iec101>(base101, {});
  fake_out out101;
  t->attach_out(&out101);
  t->set_ok(true);
  EXPECT_TRUE(t->is_ok());
}

TEST_F(station_fixture, kick_invalidates_the_input_unless_the_buffer_stops) {
  fake_in in;
  tm_iec104* s = station<tm_iec104>(base104, {});
  s->kick();  // no input data set: nothing to do
  s->attach_in(&in);
  s->check(1, &buff);
  s->kick();
  EXPECT_EQ(in.invalidated, 1);
  // A stopping buffer suppresses the invalidation, so the count stays at 1.
  buff.set_stopping(true);
  s->kick();
  EXPECT_EQ(in.invalidated, 1);
  buff.set_stopping(false);
}

TEST_F(station_fixture, iec104_parser_per_connection) {
  quick_iec104* s = station<quick_iec104>(base104, {});
  fake_canal mine, foreign;
  s->attach_canal(&mine);
  s->check(1, &buff);
  // A channel that was not attached to the station gets no parser, and it is not told of a
  // connection either.
  EXPECT_EQ(s->create_parser(&foreign, "10.0.0.5"), nullptr);
  EXPECT_TRUE(foreign.connected.empty());

  fake_in in;
  fake_out out;
  s->attach_in(&in);
  s->attach_out(&out);
  // The engine keeps only data sets with common addresses to serve.
  s->as_iec_params()->in_asdus[1];
  s->as_iec_params()->out_asdus[1];
  std::unique_ptr<xqKIT::xq_buf_parser> parser(s->create_parser(&mine, "10.0.0.5"));
  ASSERT_NE(parser, nullptr);
  EXPECT_NE(dynamic_cast<tm_APDU_OK*>(parser.get()), nullptr);
  EXPECT_EQ(mine.connected, std::vector<bool>{true});
  EXPECT_EQ(out.connects, std::vector<std::string>{"10.0.0.5"});
  EXPECT_TRUE(in.busy);
  // The client name is in the block only while the engine is being made and is cleared afterwards.
  // The engine keeps its own, as the leave call below shows.
  EXPECT_EQ(s->asdu_params().client, "");
  // The pause comes before the first attempt too, so even an immediate success counts one.
  EXPECT_EQ(s->pauses, 1);

  // While the input data set is busy a second connection is refused after 20 tries.
  EXPECT_EQ(s->create_parser(&mine, "10.0.0.6"), nullptr);
  // 1 pause from the first connection plus 20 from the refused one.
  EXPECT_EQ(s->pauses, 21);
  // The refused connection is reported to the channel as up and then down again, so the channel's
  // record stays balanced.
  EXPECT_EQ(mine.connected, (std::vector<bool>{true, true, false}));

  // The engine leaves with the client name it was made with and frees the input.
  parser.reset();
  EXPECT_EQ(mine.connected, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(out.leaves, std::vector<std::string>{"10.0.0.5"});
  EXPECT_FALSE(in.busy);

  // A refused client does not keep the input data set taken.
  out.accept = false;
  const int released = in.releases;
  EXPECT_EQ(s->create_parser(&mine, "10.0.0.5"), nullptr);
  EXPECT_FALSE(in.busy);
  // Each of the 20 attempts takes the input, is turned down by the output and gives the input back
  // before the next one.
  EXPECT_EQ(in.releases - released, 20);
}

// Unlike iec104, this station makes one attempt and does not retry. It also accepts a channel that
// was never attached to it.
TEST_F(station_fixture, iec101_parser_is_refused_at_once_while_busy) {
  tm_port* p = port("1");
  tm_iec101* s = station<tm_iec101>(base101, {}, p);
  s->check(1, &buff);
  fake_canal line;
  fake_in in;
  fake_out out;
  s->attach_in(&in);
  s->attach_out(&out);
  s->as_iec_params()->in_asdus[1];
  s->as_iec_params()->out_asdus[1];
  in.busy = true;
  EXPECT_EQ(s->create_parser(&line, "/dev/ttyS0"), nullptr);
  // A single take proves that there was no second attempt.
  EXPECT_EQ(in.takes, 1);
  in.busy = false;
  out.accept = false;
  EXPECT_EQ(s->create_parser(&line, "/dev/ttyS0"), nullptr);
  // The output's refusal comes after the input was taken, so the input has to be released on this
  // path as well.
  EXPECT_FALSE(in.busy);
  out.accept = true;
  std::unique_ptr<xqKIT::xq_buf_parser> parser(s->create_parser(&line, "/dev/ttyS0"));
  ASSERT_NE(parser, nullptr);
  EXPECT_NE(dynamic_cast<xqtm_101*>(parser.get()), nullptr);
  EXPECT_EQ(s->asdu_params().client, "");
  parser.reset();
  EXPECT_EQ(out.leaves.back(), "/dev/ttyS0");
  EXPECT_FALSE(in.busy);
}

// Builds each station by its type name and checks which interfaces it offers; as_protocol() is
// non-null for iec104 alone.
TEST_F(station_fixture, registered_types_and_start_flags) {
  const std::vector<std::pair<const char*, bool>> types = {
      {"iec104", true}, {"iec101", false}, {"iec103", false}};
  for (const auto& t : types) {
    std::unique_ptr<tm_ref> c(create_component(nullptr, t.first));
    ASSERT_NE(c, nullptr) << t.first;
    EXPECT_STREQ(c->type_name(), t.first);
    EXPECT_NE(c->as_iec(), nullptr);
    EXPECT_NE(c->as_protocol_iec(), nullptr);
    EXPECT_NE(c->as_started(), nullptr);
    EXPECT_NE(c->as_ref_ok(), nullptr);
    EXPECT_EQ(c->as_protocol() != nullptr, t.second) << t.first;
  }
  tm_iec103* d = station<tm_iec103>(base101, {});
  // The flag is reached through free functions and not through the station, so it is cleared
  // first; otherwise a value left from earlier could hide a start() that sets nothing.
  iec103_station_active_set(false);
  d->start();
  EXPECT_TRUE(iec103_station_active());
  d->stop();
  EXPECT_FALSE(iec103_station_active());
}
