// The disturbance-data procedure of the 103 variant through the public engine: the list of
// recorded disturbances, the selection, orders and acknowledgements, the reception of channels
// and tags, the checks that keep a damaged record from being stored, the idle time-out, and the
// COMTRADE files written into the station's folder.
//
// Frames are written out by hand from IEC 60870-5-103 with the field lengths of a 103 station
// (cause 1 octet, common address 1, object address FUN and INF) and the "not used" octets of
// ASDUs 26, 27, 28 and 30. Sent ASDUs are read back without the rig's 6-byte stand-in header.
// The clock starts at 2024-01-02 03:05:00.000 UTC (zone UTC) and moves only when a test moves it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/xq_file.h"
#include "iec60870/iec_coding103_dis.h"
#include "iec60870/tests/engine_rig.h"
#include "testkit/text_tools.h"

using namespace engine_rig;

namespace {

class engine103 : public test_engine {
 public:
  using test_engine::test_engine;
  void reset_link() override {}
  // The next ASDU alone ("" when nothing was built).
  std::string next() {
    const std::string apdu = next_apdu();
    return apdu.size() > 18 ? apdu.substr(18) : apdu;
  }
};

// Sent ASDUs, as IEC 60870-5-103 lays them out: type, VSQ 81, cause 31, CA 1, FUN 128, INF 0,
// TOO, TOV 1, FAN, ACC.
const char k_list_request[] = "18 81 1F 01 00 00 18 01 00 00 00";
const char k_select_5[] = "18 81 1F 01 80 00 01 01 05 00 00";
const char k_request_data_5[] = "18 81 1F 01 80 00 02 01 05 00 00";

// A list of disturbances (ASDU 23) with FAN 5 at 2024-01-02 02:59:58.123 and, when asked, FAN 6
// at 02:59:59.000.
std::string list_asdu(bool two) {
  std::string a = "17 01 1F 01 80 00  05 00 00 0B E3 3B 02 02 01 18";
  if (two) a = "17 02 1F 01 80 00  05 00 00 0B E3 3B 02 02 01 18  06 00 00 78 E6 3B 02 02 01 18";
  return a;
}

struct dis_rig {
  dis_rig() {
    r.params.asdu_len = 1;
    r.params.cause_len = 1;
    r.params.ioa_len = 2;
    r.params.dis = &dis;
    dis.folder = r.dir.path() + "dis/";
    xqKIT::xq_dir_force(dis.folder);
    dis.settings = &settings;
    settings.record_name = "REC1";
    r.poll(1);
  }
  engine103& start() {
    e.reset(new engine103(r.params));
    // Identification "RELAY 7 " with software id 01 02 03 04: the device text RELAY_7_01020304.
    e->feed_asdu("05 81 05 01 80 03 02 52 45 4C 41 59 20 37 20 01 02 03 04");
    return *e;
  }
  // Up to the selection of the first fault: the list is requested and answered.
  void to_selection(bool two = false) {
    EXPECT_EQ(k_list_request, e->next());
    e->feed_asdu(list_asdu(two));
    EXPECT_EQ(k_select_5, e->next());
  }
  // Answers the selection with ASDU 26: NOC channels, NOE elements, INT µs.
  void ready(int noc, int noe, int interval) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "1A 81 1F 01 80 00 00 01 05 00 07 00 %02X %02X %02X %02X %02X 0B E3 3B 02", noc,
                  noe & 0xFF, noe >> 8, interval & 0xFF, interval >> 8);
    e->feed_asdu(buf);
    EXPECT_EQ(k_request_data_5, e->next());
  }
  // One whole channel (ASDU 27 with RPV 100, RSV 1, RFA 1; ASDU 30 with the values from element
  // 0; end TOO 35) with its requests and acknowledgement.
  void channel(int acc, const std::vector<int>& values) {
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "1B 81 1F 01 80 00 00 01 05 00 %02X 00 00 C8 42 00 00 80 3F 00 00 80 3F", acc);
    e->feed_asdu(buf);
    std::snprintf(buf, sizeof buf, "18 81 1F 01 80 00 08 01 05 00 %02X", acc);
    EXPECT_EQ(buf, e->next());
    std::string v;
    for (int x : values) {
      std::snprintf(buf, sizeof buf, " %02X %02X", x & 0xFF, (x >> 8) & 0xFF);
      v += buf;
    }
    std::snprintf(buf, sizeof buf, "1E 81 1F 01 80 00 00 01 05 00 %02X %02X 00 00", acc,
                  static_cast<int>(values.size()));
    e->feed_asdu(buf + v);
    std::snprintf(buf, sizeof buf, "1F 81 1F 01 80 00 23 01 05 00 %02X", acc);
    e->feed_asdu(buf);
    std::snprintf(buf, sizeof buf, "19 81 1F 01 80 00 42 01 05 00 %02X", acc);
    EXPECT_EQ(buf, e->next());
  }
  std::string stem() const { return dis.folder + "240102_025958_123_5_RELAY_7_01020304_REC1"; }
  int count_lines(const std::string& text) {
    int n = 0;
    for (const std::string& l : r.lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  rig r;
  fake_dis dis;
  xqtm_ASDU_par::t_dis settings;
  std::unique_ptr<engine103> e;
};

TEST(dis103, whole_record_through_every_step_gives_exact_comtrade_files) {
  dis_rig t;
  xqtm_ASDU_par::t_dischA ia;
  ia.id = "Ia-line";
  ia.ccbm = "feeder";
  ia.skew = 5;
  xqtm_ASDU_par::t_dischD trip;
  trip.id = "Trip";
  t.settings.analogue[1] = &ia;
  t.settings.digital[0x8005] = &trip;
  engine103& e = t.start();
  t.to_selection();
  // Ready for disturbance data: NOC 2, NOE 3, INT 1000 µs.
  e.feed_asdu("1A 81 1F 01 80 00 00 01 05 00 07 00 02 03 00 E8 03 0B E3 3B 02");
  EXPECT_EQ(k_request_data_5, e.next());

  // Channel 1: RPV 100, RSV 1, RFA 0.5; values 10, -10, -32768 in one ASDU 30.
  e.feed_asdu("1B 81 1F 01 80 00 00 01 05 00 01 00 00 C8 42 00 00 80 3F 00 00 00 3F");
  EXPECT_EQ("18 81 1F 01 80 00 08 01 05 00 01", e.next());
  e.feed_asdu("1E 81 1F 01 80 00 00 01 05 00 01 03 00 00 0A 00 F6 FF 00 80");
  e.feed_asdu("1F 81 1F 01 80 00 23 01 05 00 01");
  EXPECT_EQ("19 81 1F 01 80 00 42 01 05 00 01", e.next());
  EXPECT_EQ("", e.next());  // nothing due until the device goes on

  // Channel 2: RPV 110.5, RSV 100, RFA 0.25; values 1, 2 and then 3 in two ASDUs 30.
  e.feed_asdu("1B 81 1F 01 80 00 00 01 05 00 02 00 00 DD 42 00 00 C8 42 00 00 80 3E");
  EXPECT_EQ("18 81 1F 01 80 00 08 01 05 00 02", e.next());
  e.feed_asdu("1E 81 1F 01 80 00 00 01 05 00 02 02 00 00 01 00 02 00");
  e.feed_asdu("1E 81 1F 01 80 00 00 01 05 00 02 01 02 00 03 00");
  e.feed_asdu("1F 81 1F 01 80 00 23 01 05 00 02");
  EXPECT_EQ("19 81 1F 01 80 00 42 01 05 00 02", e.next());

  // Tags: at position 0 FUN 128 INF 16 off (DPI 1) and FUN 128 INF 5 on (DPI 2); at position 2
  // FUN 128 INF 16 on.
  e.feed_asdu("1C 81 1F 01 80 00 00 00 05 00");
  EXPECT_EQ("18 81 1F 01 80 00 10 01 05 00 00", e.next());
  e.feed_asdu("1D 81 1F 01 80 00 05 00 02 00 00 80 10 01 80 05 02");
  e.feed_asdu("1D 81 1F 01 80 00 05 00 01 02 00 80 10 02");
  e.feed_asdu("1F 81 1F 01 80 00 26 01 05 00 00");
  EXPECT_EQ("19 81 1F 01 80 00 44 01 05 00 00", e.next());

  // End of the record: positive acknowledgement, files written, the transfer ends.
  EXPECT_EQ(0, t.dis.cleans);
  e.feed_asdu("1F 81 1F 01 80 00 20 01 05 00 00");
  EXPECT_EQ(1, t.dis.cleans);
  EXPECT_EQ("19 81 1F 01 80 00 40 01 05 00 00", e.next());
  EXPECT_EQ("", e.next());

  EXPECT_EQ(
      "REC1,RELAY_7_01020304,1999\r\n"
      "4,2A,2D\r\n"
      "1,Ia-line,A,feeder,A,0.5,0,5,-32767,32767,100,1,S\r\n"
      "2,Ib,B,,A,0.25,0,0,-32767,32767,110.5,100,S\r\n"
      "1,Trip,,,0\r\n"
      "2,128:16,,,0\r\n"
      "50\r\n"
      "1\r\n"
      "1000,3\r\n"
      "02/01/2024,02:59:58.123000\r\n"
      "02/01/2024,02:59:58.123000\r\n"
      "ASCII\r\n"
      "1\r\n",
      tm_test::read_file(t.stem() + ".cfg"));
  EXPECT_EQ(
      "1,0,10,1,1,0\r\n"
      "2,1000,-10,2,1,0\r\n"
      "3,2000,-32768,3,1,1\r\n",
      tm_test::read_file(t.stem() + ".dat"));
  EXPECT_EQ(1, t.count_lines(" сохранен файл - " + t.stem() + ".cfg"));
  EXPECT_EQ(1, t.count_lines("NDV=3(число аварийных значений) NFE=0(номер первого элемента) "
                             "SDV0=10 SDV1=-10 SDV2=-32768]"));
  EXPECT_EQ(1, t.count_lines("NOT=2(число меток) TAP=0(положение метки)] {0 FUN=128 INF=16 "
                             "DPI=1} {1 FUN=128 INF=5 DPI=2}"));
  EXPECT_EQ(1, t.count_lines("ACC=2(канал) RPV=110.5000(номинальное первичное значение) "
                             "RSV=100.0000(номинальное вторичное значение) "
                             "RFA=0.2500(масштабный коэффициент)"));
  EXPECT_EQ(1, t.count_lines("TOO=64(данные о нарушениях переданы успешно (положительно))"));
  EXPECT_EQ(1, t.count_lines("NOC=2(число аналоговых каналов) NOE=3(число элементов информации "
                             "в канале) INT=1000(интервал между элементами информации) "
                             "CP32=02:59:58.123]"));
}

TEST(dis103, list_whose_faults_are_stored_is_dropped_and_nothing_selected) {
  dis_rig t;
  engine103& e = t.start();
  ASSERT_TRUE(xqKIT::xq_file_write_str(t.stem() + ".cfg", "x", false));
  ASSERT_TRUE(xqKIT::xq_file_write_str(
      t.dis.folder + "240102_025959_000_6_RELAY_7_01020304_REC1.cfg", "x", false));
  EXPECT_EQ(k_list_request, e.next());
  e.feed_asdu(list_asdu(true));
  // Not selected, and not asked again before the next interrogation.
  EXPECT_EQ("", e.next());
  EXPECT_EQ("", e.next());
}

TEST(dis103, second_fault_is_selected_after_the_first_is_stored) {
  dis_rig t;
  engine103& e = t.start();
  t.to_selection(true);
  t.ready(1, 2, 500);
  t.channel(3, {7, -7});
  e.feed_asdu("1F 81 1F 01 80 00 20 01 05 00 00");
  EXPECT_EQ("19 81 1F 01 80 00 40 01 05 00 00", e.next());
  EXPECT_EQ("18 81 1F 01 80 00 01 01 06 00 00", e.next());  // FAN 6 selected
  EXPECT_EQ("1,0,7\r\n2,500,-7\r\n", tm_test::read_file(t.stem() + ".dat"));
  EXPECT_NE(std::string::npos,
            tm_test::read_file(t.stem() + ".cfg").find("1,1A,0D\r\n1,Ic,C,,A,1,0,0,"));
}

TEST(dis103, three_channels_of_100_elements_and_channel_9_named_by_its_acc) {
  dis_rig t;
  engine103& e = t.start();
  t.to_selection();
  t.ready(3, 100, 1000);
  // Each channel in one ASDU 30 of 100 values would exceed the frame; 4 ASDUs of 25.
  for (int acc : {1, 2, 9}) {
    char buf[300];
    std::snprintf(buf, sizeof buf,
                  "1B 81 1F 01 80 00 00 01 05 00 %02X 00 00 C8 42 00 00 80 3F 00 00 80 3F", acc);
    e.feed_asdu(buf);
    std::snprintf(buf, sizeof buf, "18 81 1F 01 80 00 08 01 05 00 %02X", acc);
    ASSERT_EQ(buf, e.next());
    for (int part = 0; part < 4; ++part) {
      std::snprintf(buf, sizeof buf, "1E 81 1F 01 80 00 00 01 05 00 %02X 19 %02X 00", acc,
                    part * 25);
      std::string a = buf;
      for (int i = 0; i < 25; ++i) {
        std::snprintf(buf, sizeof buf, " %02X 00", acc);
        a += buf;
      }
      e.feed_asdu(a);
    }
    std::snprintf(buf, sizeof buf, "1F 81 1F 01 80 00 23 01 05 00 %02X", acc);
    e.feed_asdu(buf);
    std::snprintf(buf, sizeof buf, "19 81 1F 01 80 00 42 01 05 00 %02X", acc);
    ASSERT_EQ(buf, e.next());
  }
  e.feed_asdu("1F 81 1F 01 80 00 20 01 05 00 00");
  EXPECT_EQ("19 81 1F 01 80 00 40 01 05 00 00", e.next());
  const std::string cfg = tm_test::read_file(t.stem() + ".cfg");
  EXPECT_NE(std::string::npos, cfg.find("\r\n3,3A,0D\r\n")) << cfg;
  EXPECT_NE(std::string::npos, cfg.find("\r\n3,ACC=9,,,,1,0,0,-32767,32767,100,1,S\r\n")) << cfg;
  EXPECT_NE(std::string::npos, cfg.find("\r\n1000,100\r\n")) << cfg;
  const std::string dat = tm_test::read_file(t.stem() + ".dat");
  EXPECT_EQ(0u, dat.find("1,0,1,2,9\r\n2,1000,1,2,9\r\n")) << dat.substr(0, 80);
  EXPECT_EQ(dat.size() - 19, dat.rfind("100,99000,1,2,9\r\n") - 2) << dat.substr(dat.size() - 40);
  size_t lines = 0;
  for (char c : dat) lines += c == '\n';
  EXPECT_EQ(100u, lines);
}

// Records that disagree with what they announced: a negative acknowledgement, no files.
TEST(dis103, damaged_records_are_refused_and_not_stored) {
  struct row {
    const char* what;
    int noc;
    std::vector<std::string> values;  // the ASDUs 30 of channel 1 (NOE 2)
    std::vector<std::string> tags;    // the ASDUs 29 after the tags request
    const char* log;
  } rows[] = {
      {"fewer channels than NOC",
       2,
       {"1E 81 1F 01 80 00 00 01 05 00 01 02 00 00 03 00 04 00"},
       {},
       " ERR: число каналов NOC=2, а принято 1"},
      {"values beyond NOE",
       1,
       {"1E 81 1F 01 80 00 00 01 05 00 01 02 01 00 03 00 04 00"},
       {},
       "(ERR: (NFE+NDV)>NOE)"},
      // The counted values reach NOE although element 1 stays empty: only the row check sees it.
      {"an element written twice",
       1,
       {"1E 81 1F 01 80 00 00 01 05 00 01 01 00 00 03 00",
        "1E 81 1F 01 80 00 00 01 05 00 01 01 00 00 04 00"},
       {},
       "ERR: в элементе 0 принято 2 значений, ожидается NOC=1, сохранение отменено"},
      {"a tag without a state at position 0",
       1,
       {"1E 81 1F 01 80 00 00 01 05 00 01 02 00 00 03 00 04 00"},
       {"1D 81 1F 01 80 00 05 00 01 01 00 80 10 02"},
       " {0 FUN=128 INF=16 DPI=2}ERR: нет для TAP=0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    dis_rig t;
    engine103& e = t.start();
    t.to_selection();
    t.ready(r.noc, 2, 1000);
    e.feed_asdu("1B 81 1F 01 80 00 00 01 05 00 01 00 00 C8 42 00 00 80 3F 00 00 80 3F");
    EXPECT_EQ("18 81 1F 01 80 00 08 01 05 00 01", e.next());
    for (const std::string& a : r.values) e.feed_asdu(a);
    e.feed_asdu("1F 81 1F 01 80 00 23 01 05 00 01");
    EXPECT_EQ("19 81 1F 01 80 00 42 01 05 00 01", e.next());
    if (!r.tags.empty()) {
      e.feed_asdu("1C 81 1F 01 80 00 00 00 05 00");
      EXPECT_EQ("18 81 1F 01 80 00 10 01 05 00 00", e.next());
      for (const std::string& a : r.tags) e.feed_asdu(a);
      e.feed_asdu("1F 81 1F 01 80 00 26 01 05 00 00");
      EXPECT_EQ("19 81 1F 01 80 00 44 01 05 00 00", e.next());
    }
    e.feed_asdu("1F 81 1F 01 80 00 20 01 05 00 00");
    EXPECT_EQ("19 81 1F 01 80 00 41 01 05 00 00", e.next());  // TOO 65
    EXPECT_FALSE(xqKIT::xq_file_exists(t.stem() + ".cfg"));
    EXPECT_FALSE(xqKIT::xq_file_exists(t.stem() + ".dat"));
    EXPECT_EQ(1, t.count_lines(r.log)) << tm_test::read_file(t.r.log.file_name());
    EXPECT_EQ(0, t.dis.cleans);
    EXPECT_EQ("", e.next());  // the fault is finished
  }
}

TEST(dis103, channel_end_with_a_wrong_count_is_acknowledged_negatively_and_ends_the_fault) {
  dis_rig t;
  engine103& e = t.start();
  t.to_selection();
  t.ready(1, 3, 1000);
  e.feed_asdu("1B 81 1F 01 80 00 00 01 05 00 01 00 00 C8 42 00 00 80 3F 00 00 80 3F");
  EXPECT_EQ("18 81 1F 01 80 00 08 01 05 00 01", e.next());
  e.feed_asdu("1E 81 1F 01 80 00 00 01 05 00 01 02 00 00 01 00 02 00");
  e.feed_asdu("1F 81 1F 01 80 00 23 01 05 00 01");
  EXPECT_EQ("19 81 1F 01 80 00 43 01 05 00 01", e.next());  // TOO 67
  EXPECT_EQ(1, t.count_lines("(ERR: принято 2 значений, ожидается 3)"));
  EXPECT_EQ("", e.next());
}

TEST(dis103, another_fan_is_logged_and_cancels_the_pending_order) {
  dis_rig t;
  engine103& e = t.start();
  t.to_selection();
  // ASDU 26 for FAN 6 while FAN 5 is selected: no request for its data.
  e.feed_asdu("1A 81 1F 01 80 00 00 01 06 00 07 00 01 03 00 E8 03 0B E3 3B 02");
  EXPECT_EQ("", e.next());
  EXPECT_EQ(1, t.count_lines(" ошибка: ожидается FAN=5"));
  // A disturbance ASDU of a common address without a transfer.
  e.feed_asdu("1C 81 1F 02 80 00 00 00 05 00");
  EXPECT_EQ(1, t.count_lines(" ошибка: неожиданный пакет"));
  // The right FAN is taken again.
  e.feed_asdu("1A 81 1F 01 80 00 00 01 05 00 07 00 01 03 00 E8 03 0B E3 3B 02");
  EXPECT_EQ(k_request_data_5, e.next());
}

// A wrong FAN cancels the pending answer whole: the acknowledgement mode goes with it, so the
// next order is an order (ASDU 24), not an acknowledgement (ASDU 25).
TEST(dis103, another_fan_after_a_channel_end_leaves_no_acknowledgement_mode) {
  dis_rig t;
  engine103& e = t.start();
  t.to_selection();
  t.ready(2, 1, 1000);
  e.feed_asdu("1B 81 1F 01 80 00 00 01 05 00 01 00 00 C8 42 00 00 80 3F 00 00 80 3F");
  EXPECT_EQ("18 81 1F 01 80 00 08 01 05 00 01", e.next());
  e.feed_asdu("1E 81 1F 01 80 00 00 01 05 00 01 01 00 00 05 00");
  e.feed_asdu("1F 81 1F 01 80 00 23 01 05 00 01");  // TOO 35, channel 1 ended
  e.feed_asdu("1C 81 1F 01 80 00 00 00 06 00");     // ASDU 28 of FAN 6
  e.feed_asdu("1B 81 1F 01 80 00 00 01 05 00 02 00 00 C8 42 00 00 80 3F 00 00 80 3F");
  EXPECT_EQ("18 81 1F 01 80 00 08 01 05 00 02", e.next());  // type 24, TOO 8, ACC 2
  EXPECT_EQ(1, t.count_lines(" ошибка: ожидается FAN=5"));
}

// The device had already ended the fault (TOO 34) when the wrong FAN came: the fault is
// finished at once and the next one selected, instead of waiting for the idle time-out.
TEST(dis103, another_fan_after_the_device_ended_the_fault_finishes_it_at_once) {
  dis_rig t;
  engine103& e = t.start();
  t.to_selection(true);
  t.ready(1, 2, 1000);
  e.feed_asdu("1F 81 1F 01 80 00 22 01 05 00 00");  // TOO 34
  e.feed_asdu("1C 81 1F 01 80 00 00 00 06 00");     // ASDU 28 of FAN 6
  EXPECT_EQ("18 81 1F 01 80 00 01 01 06 00 00", e.next());  // FAN 6 selected
  EXPECT_EQ(1, t.count_lines(" ошибка: ожидается FAN=5"));
  EXPECT_FALSE(xqKIT::xq_file_exists(t.stem() + ".cfg"));
}

TEST(dis103, short_asdus_are_refused_without_reading_beyond_them) {
  dis_rig t;
  engine103& e = t.start();
  t.to_selection();
  const char* const frames[] = {
      "1A 81 1F 01 80 00 00 01 05 00 07 00 01 03 00 E8 03 0B E3 3B",  // 26 without its last byte
      "1E 81 1F 01 80 00 00 01 05 00 01 03 00 00 0A 00 F6 FF",        // NDV 3, two values
      "1D 81 1F 01 80 00 05 00 02 00 00 80 10 01 80 05",              // NOT 2, 1.67 tags
      "1F 81 1F 01 80 00 20 01 05 00",                                // 31 without ACC
      "17 01 1F 01 80 00 05 00 00 0B E3 3B 02 02 01",                 // 23 entry short
  };
  for (const char* f : frames) {
    const int before = t.count_lines("неверная длина ASDU");
    e.feed_asdu(f);
    EXPECT_EQ(before + 1, t.count_lines("неверная длина ASDU")) << f;
  }
  EXPECT_EQ("", e.next());  // the transfer waits as before
  e.feed_asdu("1A 81 1F 01 80 00 00 01 05 00 07 00 01 03 00 E8 03 0B E3 3B 02");
  EXPECT_EQ(k_request_data_5, e.next());
}

TEST(dis103, idle_transfer_ends_after_120_s_and_the_fault_is_fetched_after_the_next_interrogation) {
  dis_rig t;
  xqtm_ASDU_par::in_asdu& st = t.r.params.in_asdus[1];
  st.gi_period = 200;  // seconds
  engine103& e = t.start();
  EXPECT_EQ("07 81 09 01 FF 00 01", e.next());
  e.feed_asdu("08 81 0A 01 FF 00 01");
  t.to_selection();
  t.r.clock.advance_ms(119999);
  EXPECT_EQ("", e.next());
  EXPECT_EQ(0, t.count_lines("ПО ТАЙМАУТУ"));
  t.r.clock.advance_ms(1);
  EXPECT_EQ("", e.next());
  EXPECT_EQ(1, t.count_lines(" ЗАВЕРШЕНИЕ приема нарушения ПО ТАЙМАУТУ"));
  // No new list before the next interrogation has run.
  EXPECT_EQ("", e.next());
  t.r.clock.advance_ms(80000);
  EXPECT_EQ("07 81 09 01 FF 00 02", e.next());
  EXPECT_EQ("", e.next());
  e.feed_asdu("08 81 0A 01 FF 00 02");
  EXPECT_EQ(k_list_request, e.next());
  e.feed_asdu(list_asdu(false));
  EXPECT_EQ(k_select_5, e.next());
}

TEST(dis103, idle_time_is_renewed_while_an_interrogation_runs) {
  dis_rig t;
  xqtm_ASDU_par::in_asdu& st = t.r.params.in_asdus[1];
  st.gi_period = 100;
  engine103& e = t.start();
  EXPECT_EQ("07 81 09 01 FF 00 01", e.next());
  e.feed_asdu("08 81 0A 01 FF 00 01");
  t.to_selection();
  t.r.clock.advance_ms(100000);
  EXPECT_EQ("07 81 09 01 FF 00 02", e.next());  // an interrogation runs from here
  t.r.clock.advance_ms(20000);
  EXPECT_EQ("", e.next());  // idle for 120 s, but the interrogation runs: renewed
  e.feed_asdu("08 81 0A 01 FF 00 02");
  EXPECT_EQ("", e.next());
  // 199 s after the last activity, 79 s after the renewal: the transfer still waits.
  t.r.clock.advance_ms(79000);
  EXPECT_EQ("", e.next());
  EXPECT_EQ(0, t.count_lines("ПО ТАЙМАУТУ"));
  e.feed_asdu("1A 81 1F 01 80 00 00 01 05 00 07 00 01 03 00 E8 03 0B E3 3B 02");
  EXPECT_EQ(k_request_data_5, e.next());
}

TEST(dis103, data_file_that_cannot_be_written_is_logged_and_left_absent) {
  dis_rig t;
  // The folder is a plain file: nothing can be created in it (also for root).
  const std::string plain = t.r.dir.file("plain");
  ASSERT_TRUE(xqKIT::xq_file_write_str(plain, "x", false));
  t.dis.folder = plain + "/";
  engine103& e = t.start();
  t.to_selection();
  t.ready(1, 1, 1000);
  t.channel(1, {5});
  e.feed_asdu("1F 81 1F 01 80 00 20 01 05 00 00");
  EXPECT_EQ("19 81 1F 01 80 00 40 01 05 00 00", e.next());
  const std::string stem = plain + "/240102_025958_123_5_RELAY_7_01020304_REC1";
  EXPECT_EQ(1, t.count_lines("ERR: не удалось сохранить файл - " + stem + ".dat: "));
  EXPECT_FALSE(xqKIT::xq_file_exists(stem + ".dat"));
  EXPECT_FALSE(xqKIT::xq_file_exists(stem + ".cfg"));
  EXPECT_EQ(1, t.dis.cleans);
}

TEST(dis103, unsafe_device_identification_and_record_name_give_a_safe_file_name) {
  dis_rig t;
  t.settings.record_name = "../up/x";
  t.e.reset(new engine103(t.r.params));
  engine103& e = *t.e;
  // Identification "../a/b  " : the device text ../a/b_01020304.
  e.feed_asdu("05 81 05 01 80 03 02 2E 2E 2F 61 2F 62 20 20 01 02 03 04");
  t.to_selection();
  t.ready(1, 1, 1000);
  t.channel(1, {5});
  e.feed_asdu("1F 81 1F 01 80 00 20 01 05 00 00");
  EXPECT_EQ("19 81 1F 01 80 00 40 01 05 00 00", e.next());
  const std::string stem = t.dis.folder + "240102_025958_123_5____a_b_01020304____up_x";
  EXPECT_TRUE(xqKIT::xq_file_exists(stem + ".cfg"));
  EXPECT_TRUE(xqKIT::xq_file_exists(stem + ".dat"));
  // The file texts keep the names as they are.
  EXPECT_EQ(0u, tm_test::read_file(stem + ".cfg").find("../up/x,../a/b_01020304,1999\r\n"));
}

// The identification is any 8 bytes of the device: a "," or a CR in it must not split the
// fields or lines of the configuration file.
TEST(dis103, comma_and_cr_in_the_device_identification_stay_inside_their_cfg_field) {
  dis_rig t;
  t.e.reset(new engine103(t.r.params));
  engine103& e = *t.e;
  // Identification "R,L\rY 7 ": the device text "R,L\rY_7_01020304".
  e.feed_asdu("05 81 05 01 80 03 02 52 2C 4C 0D 59 20 37 20 01 02 03 04");
  t.to_selection();
  t.ready(1, 1, 1000);
  t.channel(1, {5});
  e.feed_asdu("1F 81 1F 01 80 00 20 01 05 00 00");
  EXPECT_EQ("19 81 1F 01 80 00 40 01 05 00 00", e.next());
  const std::string stem = t.dis.folder + "240102_025958_123_5_R_L_Y_7_01020304_REC1";
  EXPECT_EQ(0u, tm_test::read_file(stem + ".cfg").find("REC1,R_L_Y_7_01020304,1999\r\n1,1A,0D\r\n"))
      << tm_test::read_file(stem + ".cfg");
  EXPECT_EQ("1,0,5\r\n", tm_test::read_file(stem + ".dat"));
}

// A record name far beyond a file name's 255 bytes: the file name takes its first 64 bytes, the
// record is stored and the next list does not fetch it again.
TEST(dis103, long_record_name_is_cut_in_the_file_name_and_the_record_stored_once) {
  dis_rig t;
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\xD0\xA0";  // "Р", 400 bytes
  t.settings.record_name = name;
  engine103& e = t.start();
  t.to_selection();
  t.ready(1, 1, 1000);
  t.channel(1, {5});
  e.feed_asdu("1F 81 1F 01 80 00 20 01 05 00 00");
  EXPECT_EQ("19 81 1F 01 80 00 40 01 05 00 00", e.next());
  const std::string stem =
      t.dis.folder + "240102_025958_123_5_RELAY_7_01020304_" + name.substr(0, 64);
  ASSERT_TRUE(xqKIT::xq_file_exists(stem + ".cfg"));
  EXPECT_EQ("1,0,5\r\n", tm_test::read_file(stem + ".dat"));
  EXPECT_EQ(0u, tm_test::read_file(stem + ".cfg").find(name + ",RELAY_7_01020304,1999\r\n"));
  // The list again after the next interrogation: the stored fault is not selected.
  e.feed_asdu(list_asdu(false));
  EXPECT_EQ("", e.next());
}

// The configuration file is written beside under another name and renamed into place, so
// after a power cut it is whole or absent; a rename that fails takes the data file with it.
TEST(dis103, cfg_goes_into_place_by_rename_and_a_failed_rename_stores_nothing) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    dis_rig t;
    engine103& e = t.start();
    t.to_selection();
    t.ready(1, 1, 1000);
    t.channel(1, {5});
    // A folder appearing at the configuration file's path after the selection: no rename
    // replaces it (also for root).
    if (blocked) {
      ASSERT_TRUE(xqKIT::xq_dir_force(t.stem() + ".cfg"));
      ASSERT_TRUE(xqKIT::xq_file_write_str(t.stem() + ".cfg/keep", "x", false));
    }
    e.feed_asdu("1F 81 1F 01 80 00 20 01 05 00 00");
    EXPECT_EQ("19 81 1F 01 80 00 40 01 05 00 00", e.next());
    std::vector<std::string> names;
    DIR* dir = opendir(t.dis.folder.c_str());
    ASSERT_NE(nullptr, dir);
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    const std::string base = "240102_025958_123_5_RELAY_7_01020304_REC1";
    if (blocked) {
      // Only the folder is left: no data file, no temporary file.
      EXPECT_EQ((std::vector<std::string>{base + ".cfg"}), names);
      EXPECT_FALSE(xqKIT::xq_file_exists(t.stem() + ".dat"));
      EXPECT_EQ(1, t.count_lines("ERR: не удалось сохранить файл - " + t.stem() + ".cfg"));
      EXPECT_EQ(0, t.count_lines(" сохранен файл - "));
    } else {
      EXPECT_EQ((std::vector<std::string>{base + ".cfg", base + ".dat"}), names);
      EXPECT_EQ(1, t.count_lines(" сохранен файл - " + t.stem() + ".cfg"));
      EXPECT_EQ(0, t.count_lines("ERR:"));
    }
    EXPECT_EQ(1, t.dis.cleans);
  }
}

TEST(dis103, too_texts_named_and_reserved) {
  EXPECT_EQ("1(выбор повреждения)", iec103_too_text(1));
  EXPECT_EQ("24(запрос списка зарегистрированных нарушений)", iec103_too_text(24));
  EXPECT_EQ(
      "40(окончание передачи меток с преждевременным прекращением по инициативе устройства "
      "защиты)",
      iec103_too_text(40));
  EXPECT_EQ("69(метки переданы неуспешно (отрицательно))", iec103_too_text(69));
  EXPECT_EQ("0(резерв)", iec103_too_text(0));
  EXPECT_EQ("25(резерв)", iec103_too_text(25));
  EXPECT_EQ("70(резерв)", iec103_too_text(70));
}

TEST(dis103, separate_log_follows_the_station_log_only_while_a_transfer_runs) {
  dis_rig t;
  t.settings.separate_log = 1;
  engine103& e = t.start();
  const std::string dis_log = t.r.dir.file("iec_dis.log");
  EXPECT_EQ(k_list_request, e.next());
  EXPECT_EQ(std::string::npos, tm_test::read_file(dis_log).find("TOO=24"));
  e.feed_asdu(list_asdu(false));
  EXPECT_EQ(k_select_5, e.next());
  // The device ends the record itself: negative acknowledgement, the transfer ends.
  e.feed_asdu("1F 81 1F 01 80 00 22 01 05 00 00");
  EXPECT_EQ("19 81 1F 01 80 00 41 01 05 00 00", e.next());
  EXPECT_EQ("", e.next());
  e.feed_asdu("1C 81 1F 01 80 00 00 00 05 00");  // after the transfer: station log only
  const std::string text = tm_test::read_file(dis_log);
  EXPECT_NE(std::string::npos, text.find(std::string(50, '-'))) << text;
  EXPECT_NE(std::string::npos, text.find("TOO=1(выбор повреждения)")) << text;
  EXPECT_NE(std::string::npos, text.find("TOO=34(")) << text;
  EXPECT_NE(std::string::npos, text.find("TOO=65(")) << text;
  EXPECT_EQ(std::string::npos, text.find("неожиданный пакет")) << text;
  EXPECT_EQ(1, t.count_lines("неожиданный пакет"));
}

// Ends of transmission that are not the expected positive ones: the acknowledgement the device
// gets, and the fault is finished (a further ASDU for it is unexpected).
TEST(dis103, ends_of_transmission_get_their_negative_acknowledgement_and_finish_the_fault) {
  struct row {
    int too;
    const char* ack;
  } rows[] = {
      {33, "19 81 1F 01 80 00 41 01 05 00 00"}, {34, "19 81 1F 01 80 00 41 01 05 00 00"},
      {35, "19 81 1F 01 80 00 43 01 05 00 00"},  // not after a channel request
      {36, "19 81 1F 01 80 00 43 01 05 00 00"}, {37, "19 81 1F 01 80 00 43 01 05 00 00"},
      {38, "19 81 1F 01 80 00 45 01 05 00 00"},  // not after a tags request
      {39, "19 81 1F 01 80 00 45 01 05 00 00"}, {40, "19 81 1F 01 80 00 45 01 05 00 00"},
      {41, "19 81 1F 01 80 00 41 01 05 00 00"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.too);
    dis_rig t;
    engine103& e = t.start();
    t.to_selection();
    t.ready(1, 2, 1000);
    char buf[80];
    std::snprintf(buf, sizeof buf, "1F 81 1F 01 80 00 %02X 01 05 00 00", r.too);
    e.feed_asdu(buf);
    EXPECT_EQ(r.ack, e.next());
    EXPECT_EQ("", e.next());
    e.feed_asdu("1C 81 1F 01 80 00 00 00 05 00");
    EXPECT_EQ(1, t.count_lines(" ошибка: неожиданный пакет"));
    EXPECT_EQ(r.too == 41 ? 1 : 0, t.count_lines(" ERR: неожиданный TOO=41"));
  }
}

TEST(dis103, short_write_of_the_data_file_deletes_it_and_stores_nothing) {
  dis_rig t;
  engine103& e = t.start();
  t.to_selection();
  t.ready(1, 1, 1000);
  t.channel(1, {5});
  // The data file's path leads to a device that takes no bytes.
  ASSERT_EQ(0, symlink("/dev/full", (t.stem() + ".dat").c_str()));
  e.feed_asdu("1F 81 1F 01 80 00 20 01 05 00 00");
  EXPECT_EQ("19 81 1F 01 80 00 40 01 05 00 00", e.next());
  EXPECT_EQ(1, t.count_lines("ERR: не удалось записать в файл - " + t.stem() + ".dat: "));
  struct stat st;
  EXPECT_NE(0, lstat((t.stem() + ".dat").c_str(), &st));
  EXPECT_FALSE(xqKIT::xq_file_exists(t.stem() + ".cfg"));  // fetched again by the next list
  EXPECT_EQ(1, t.dis.cleans);
}

TEST(dis103, list_of_an_unpolled_address_or_without_settings_selects_nothing) {
  for (const bool settings : {true, false}) {
    SCOPED_TRACE(settings);
    dis_rig t;
    engine103& e = t.start();
    if (settings) {
      EXPECT_EQ(k_list_request, e.next());
      e.feed_asdu("17 01 1F 02 80 00  05 00 00 0B E3 3B 02 02 01 18");  // common address 2
    } else {
      t.dis.settings = nullptr;
      e.feed_asdu(list_asdu(false));
    }
    EXPECT_EQ(1, t.count_lines(" ошибка: неожиданный пакет"));
    EXPECT_EQ("", e.next());
  }
}

}  // namespace
