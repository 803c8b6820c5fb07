// The raw-data bus and the web interface's raw subscriptions from "clients.json".
#include <gtest/gtest.h>

#include "testkit/signal_doubles.h"
#include "signals/tm_buff.h"

namespace {

std::vector<std::string> datas(const tm_raw_list& l) {
  std::vector<std::string> v;
  for (const tm_raw_item& i : l) v.push_back(i.first + ":" + i.second);
  return v;
}

class raw_fixture : public ::testing::Test {
protected:
  raw_fixture() : buff(&log.log, false, false) {}

  void put(const std::string& channel, const std::string& data) {
    buff.put_raw(channel, data.data(), data.size());
  }

  // Writes a "clients.json" text and loads it.
  int load(const std::string& json) {
    const std::string path = log.dir.file("clients.json");
    xqKIT::xq_file_write_str(path, json, false);
    return buff.load_clients_file(path);
  }

  tm_test::test_log log;
  tm_buff buff;
  int c1 = 0, c2 = 0;  // consumers and browser connections
};

TEST_F(raw_fixture, twelve_blocks_leave_the_last_nine_oldest_first) {
  buff.add_raw_publisher("ch", 0);
  ASSERT_EQ(buff.add_raw_subscriber("ch", &c1, 0), 1);
  for (int i = 0; i < 12; ++i) put("ch", std::to_string(i));
  tm_raw_list out;
  EXPECT_EQ(buff.take_raw_inputs(&c1, out), 1);
  EXPECT_EQ(datas(out), (std::vector<std::string>{"ch:3", "ch:4", "ch:5", "ch:6", "ch:7", "ch:8",
                                                  "ch:9", "ch:10", "ch:11"}));
  EXPECT_EQ(buff.take_raw_inputs(&c1, out), 0);
}

TEST_F(raw_fixture, blocks_are_copied_with_their_zero_bytes) {
  buff.add_raw_publisher("ch", 0);
  buff.add_raw_subscriber("ch", &c1, 0);
  buff.put_raw("ch", "a\0b", 3);
  tm_raw_list out;
  buff.take_raw_inputs(&c1, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front().second, std::string("a\0b", 3));
}

TEST_F(raw_fixture, retaining_channel_gives_its_last_block_to_a_retaining_subscriber) {
  EXPECT_EQ(buff.add_raw_publisher("ch", 2), 2);
  put("ch", "1");
  put("ch", "2");
  put("ch", "3");
  EXPECT_EQ(buff.add_raw_subscriber("ch", &c1, 1), 1);
  EXPECT_EQ(buff.add_raw_subscriber("ch", &c2, 0), 1);
  tm_raw_list out1, out2;
  EXPECT_EQ(buff.take_raw_inputs(&c1, out1), 1);
  EXPECT_EQ(datas(out1), (std::vector<std::string>{"ch:3"}));
  EXPECT_EQ(buff.take_raw_inputs(&c2, out2), 0);
  put("ch", "4");
  EXPECT_EQ(buff.take_raw_inputs(&c2, out2), 1);
  EXPECT_EQ(datas(out2), (std::vector<std::string>{"ch:4"}));
}

TEST_F(raw_fixture, second_publisher_of_a_channel_changes_nothing) {
  EXPECT_EQ(buff.add_raw_publisher("ch", 0), 1);
  EXPECT_EQ(buff.add_raw_publisher("ch", 1), 0);
  put("ch", "1");
  buff.add_raw_subscriber("ch", &c1, 1);
  tm_raw_list out;
  // Not retaining: the second registration's flag was ignored.
  EXPECT_EQ(buff.take_raw_inputs(&c1, out), 0);
}

TEST_F(raw_fixture, subscriber_of_unknown_channel_is_refused_with_a_warning) {
  EXPECT_EQ(buff.add_raw_subscriber("nope", &c1, 1), 0);
  EXPECT_NE(log.text().find(" | WAR | "), std::string::npos);
  EXPECT_NE(log.text().find("raw data 'nope' has no publishers"), std::string::npos);
  put("nope", "x");
  tm_raw_list out;
  EXPECT_EQ(buff.take_raw_inputs(&c1, out), 0);
}

TEST_F(raw_fixture, removed_subscriber_gets_nothing_more) {
  buff.add_raw_publisher("ch", 1);
  buff.add_raw_subscriber("ch", &c1, 1);
  buff.add_raw_subscriber("ch", &c2, 0);
  put("ch", "1");
  EXPECT_TRUE(buff.remove_raw_subscriber(&c1));
  EXPECT_FALSE(buff.remove_raw_subscriber(&c1));
  put("ch", "2");
  tm_raw_list out;
  EXPECT_EQ(buff.take_raw_inputs(&c1, out), 0);
  EXPECT_EQ(buff.take_raw_inputs(&c2, out), 1);
  EXPECT_EQ(datas(out), (std::vector<std::string>{"ch:1", "ch:2"}));
}

TEST_F(raw_fixture, channel_without_subscribers_is_reported) {
  buff.add_raw_publisher("lonely", 0);
  buff.add_raw_publisher("used", 0);
  buff.add_raw_subscriber("used", &c1, 0);
  buff.check_raw_subscribers();
  const std::string text = log.text();
  EXPECT_NE(text.find("raw data 'lonely' has no subscribers"), std::string::npos);
  EXPECT_EQ(text.find("raw data 'used' has no subscribers"), std::string::npos);
}

TEST_F(raw_fixture, browser_first_take_gives_last_blocks_then_what_was_published_since) {
  buff.add_raw_publisher("a", 1);
  buff.add_raw_publisher("b", 1);
  put("a", "1");
  put("a", "2");
  put("b", "x");
  ASSERT_NE(load("[{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"a\"}},"
                 "{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"b\"}}]"),
            0);
  tm_raw_list out;
  EXPECT_EQ(buff.take_raw_client_data(&c1, out), 1);
  EXPECT_EQ(datas(out), (std::vector<std::string>{"a:2", "b:x"}));
  out.clear();
  EXPECT_EQ(buff.take_raw_client_data(&c1, out), 0);
  put("a", "3");
  EXPECT_EQ(buff.take_raw_client_data(&c1, out), 1);
  EXPECT_EQ(datas(out), (std::vector<std::string>{"a:3"}));
  // A second connection starts with the last blocks too, not with the history.
  out.clear();
  EXPECT_EQ(buff.take_raw_client_data(&c2, out), 1);
  EXPECT_EQ(datas(out), (std::vector<std::string>{"a:3", "b:x"}));
  buff.remove_raw_client(&c1);
  out.clear();
  EXPECT_EQ(buff.take_raw_client_data(&c1, out), 1);
  EXPECT_EQ(datas(out), (std::vector<std::string>{"a:3", "b:x"}));
}

// A connection that never takes its blocks while another one does keeps only the newest 9,
// as a raw queue would: its list does not grow without end.
TEST_F(raw_fixture, browser_list_of_an_idle_connection_keeps_the_newest_blocks) {
  buff.add_raw_publisher("a", 1);
  ASSERT_NE(load("[{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"a\"}}]"), 0);
  tm_raw_list out;
  buff.take_raw_client_data(&c1, out);  // both connections are known
  buff.take_raw_client_data(&c2, out);
  for (int i = 0; i < 40; ++i) {
    put("a", std::to_string(i));
    out.clear();
    EXPECT_EQ(buff.take_raw_client_data(&c2, out), 1);
    EXPECT_EQ(datas(out), std::vector<std::string>{"a:" + std::to_string(i)});
  }
  out.clear();
  EXPECT_EQ(buff.take_raw_client_data(&c1, out), 1);
  std::vector<std::string> newest;
  for (int i = 31; i < 40; ++i) newest.push_back("a:" + std::to_string(i));
  EXPECT_EQ(datas(out), newest);
  out.clear();
  EXPECT_EQ(buff.take_raw_client_data(&c1, out), 0);
}

TEST_F(raw_fixture, browser_take_without_web_subscriptions_gives_nothing) {
  tm_raw_list out;
  EXPECT_EQ(buff.take_raw_client_data(&c1, out), 0);
}

struct clients_case {
  const char* name;
  const char* json;
  std::vector<std::string> subscribed;  // channels, in subscription order
};

TEST_F(raw_fixture, clients_json_subscribes_the_listed_raw_inputs) {
  const clients_case cases[] = {
      {"plain raw input", R"([{"tp":"clientInRaw","pr":{"rawid":"a"}}])", {"a:A"}},
      {"pr before tp", R"([{"pr":{"rawid":"a"},"tp":"clientInRaw"}])", {}},
      {"L 1 before tp", R"([{"L":"1","tp":"clientInRaw","pr":{"rawid":"a"}}])", {}},
      {"L 1 after pr", R"([{"tp":"clientInRaw","pr":{"rawid":"a"},"L":"1"}])", {"a:A"}},
      {"containers and a skipped type",
       R"([{"tp":"clientsCfg","__":[{"tp":"clientInRaw","pr":{"x":1,"rawid":"b"}},)"
       R"({"tp":"other","__":[{"tp":"clientInRaw","pr":{"rawid":"c"}}]}]}])",
       {"b:B"}},
      {"folder then item",
       R"([{"tp":"inRawFolder","__":[{"tp":"clientInRaw","pr":{"rawid":"c"}}]},)"
       R"({"tp":"clientPars","pr":{"rawid":"b"}},{"tp":"clientInRaw","pr":{"rawid":"a"}}])",
       {"c:C", "a:A"}},
  };
  buff.add_raw_publisher("a", 1);
  buff.add_raw_publisher("b", 1);
  buff.add_raw_publisher("c", 1);
  put("a", "A");
  put("b", "B");
  put("c", "C");
  int client = 0;
  std::vector<int> clients(sizeof cases / sizeof cases[0]);
  for (const clients_case& c : cases) {
    EXPECT_NE(load(c.json), 0) << c.name;
    tm_raw_list out;
    // A fresh connection each time: its first take shows the web interface's subscriptions.
    buff.take_raw_client_data(&clients[client++], out);
    EXPECT_EQ(datas(out), c.subscribed) << c.name;
  }
}

TEST_F(raw_fixture, clients_json_failures_give_zero) {
  EXPECT_EQ(buff.load_clients_file(log.dir.file("missing.json")), 0);
  EXPECT_EQ(load(""), 0);
  EXPECT_NE(log.text().find(" | WAR | empty " + log.dir.file("clients.json")), std::string::npos);
  buff.add_raw_publisher("a", 1);
  put("a", "A");
  EXPECT_EQ(load(R"([{"tp":"clientInRaw","pr":{"rawid":"a"}},{"tp":)"), 0);
  EXPECT_NE(log.text().find(log.dir.file("clients.json") + "\njson: "), std::string::npos);
  // What was subscribed before the error stays.
  tm_raw_list out;
  buff.take_raw_client_data(&c1, out);
  EXPECT_EQ(datas(out), (std::vector<std::string>{"a:A"}));
}

// A "clients.json" that exists but cannot be read - a folder at that path, which no right of
// the test user (root included) makes readable as a file: the error line "read " + path + the
// system text, result 0, and the web interface's subscriptions stay as they were.
TEST_F(raw_fixture, clients_json_unreadable_logs_read_error_and_keeps_subscriptions) {
  buff.add_raw_publisher("a", 1);
  put("a", "A");
  ASSERT_NE(load(R"([{"tp":"clientInRaw","pr":{"rawid":"a"}}])"), 0);
  const std::string path = log.dir.file("unreadable.json");
  ASSERT_TRUE(xqKIT::xq_mkdir(path));
  // A member, so the folder's size is not 0 on any file system and it is not taken as empty.
  xqKIT::xq_file_write_str(path + "/member", "x", false);
  EXPECT_EQ(buff.load_clients_file(path), 0);
  // EISDIR is 21: ". strerror: " with the number in hexadecimal and decimal, then its text.
  EXPECT_NE(log.text().find(" | ERR | read " + path + ". strerror: 15 (21) "), std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("empty " + path), std::string::npos);
  tm_raw_list out;
  buff.take_raw_client_data(&c1, out);
  EXPECT_EQ(datas(out), (std::vector<std::string>{"a:A"}));
}

}  // namespace
