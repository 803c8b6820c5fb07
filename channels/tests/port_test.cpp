#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "testkit/buffer_fixture.h"
#include "testkit/installation.h"
#include "testkit/scripted_io.h"
#include "testkit/wait.h"
#include "channels/tm_port.h"
#include "foundation/xq_buf_containers.h"
#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"

using tm_test::buffer_fixture;
using tm_test::raised;
using xqKIT::xq_pass_continue;

namespace {

using tm_test::fake_canal;

class fake_parser : public xqKIT::xq_buf_parser_dyn {
public:
  fake_parser() : xq_buf_parser_dyn(16) {}
  void set_speed(int bps) override { speed = bps; }
  int set_frame_extras(uint8_t* b1, int l1, uint8_t* b2, int l2) override {
    extras1 = b1;
    len1 = l1;
    extras2 = b2;
    len2 = l2;
    return 1;
  }
  void set_listen_mode(int mode) override { listen_mode = mode; }
  int speed = 0;
  uint8_t* extras1 = nullptr;
  int len1 = 0;
  uint8_t* extras2 = nullptr;
  int len2 = 0;
  int listen_mode = -1;
};

// A child protocol's factory: gives parsers, or refuses while refuse is set.
class fake_child : public xqKIT::xq_buf_parser_factory {
public:
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal*, const std::string&) override {
    ++asked;
    if (refuse) return nullptr;
    last = new fake_parser;
    return last;
  }
  bool refuse = false;
  int asked = 0;
  fake_parser* last = nullptr;
};

using tm_test::wait_until;

// A child whose first parser is held back until the test releases it, so that the first
// connection stays in the middle of asking the children; later parsers come at once.
class gated_child : public xqKIT::xq_buf_parser_factory {
public:
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal*, const std::string&) override {
    if (++asked == 1) {
      entered = true;
      wait_until([this] { return released.load(); });
    }
    return new fake_parser;
  }
  std::atomic<int> asked{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
};

// create_parser of one channel on a thread of its own.
struct opener {
  tm_port* port;
  xqKIT::i_canal* channel;
  std::atomic<xqKIT::xq_buf_parser*> result{nullptr};
  std::atomic<bool> done{false};
  static void* run(void* self) {
    auto* o = static_cast<opener*>(self);
    o->result = o->port->create_parser(o->channel, "first");
    o->done = true;
    return nullptr;
  }
};

// The port without the 100 ms pause between tries.
class quick_port : public tm_port {
public:
  explicit quick_port(tm_ref* parent) : tm_port(parent) {}
  void retry_pause() override { ++pauses; }
  int pauses = 0;
};

struct port_fixture : buffer_fixture {
  // A port read from these attributes ("var_ok" "vp" and a log size are always given).
  void make_port(std::initializer_list<std::pair<const char*, const char*>> attrs,
                 tm_port* target = nullptr, const char* var_ok = "vp") {
    xqKIT::xq_xml_attrs element;
    element.name = "ref";
    element.attributes["a"] = "1";
    element.attributes["var_ok"] = var_ok;
    element.attributes["log_sz"] = "10";
    for (const auto& kv : attrs) element.attributes[kv.first] = kv.second;
    (target != nullptr ? target : &port)->read(element);
  }
  tm_test::installation inst;
  tm_sig* vp = add("vp");
  quick_port port{nullptr};
  fake_canal canal;
  tm_test::probe_ok child_a{&port, "ca"};
  tm_test::probe_ok child_b{&port, "cb"};
};

}  // namespace

TEST_F(port_fixture, mixing_active_and_passive_children_fails_on_the_later_child) {
  make_port({});
  fake_child fa, fb;
  port.attach(&child_a, true, 1, &fa, false);
  EXPECT_EQ(raised([&] { port.attach(&child_b, false, 2, &fb, false); }),
            "Недопустимо сочетание активного и пассивного протоколов. : 'Зонд' (vp port / cb Зонд)");
}

TEST_F(port_fixture, listening_port_refuses_a_child_that_cannot_listen) {
  make_port({{"plisten", "1"}, {"plistento", "2000"}});
  fake_child fa;
  EXPECT_NE(raised([&] { port.attach(&child_a, true, 1, &fa, false); })
                .find("Все компоненты должны уметь работать в режиме прослушивания."),
            std::string::npos);
}

TEST_F(port_fixture, range_checks_and_missing_channel) {
  make_port({});
  port.check(1, &buff);
  EXPECT_EQ(raised([&] { port.check(2, &buff); }), "Нет каналов : 'port' (vp port)");
  add("vq");
  quick_port other{nullptr};
  make_port({{"pper", "2001"}}, &other, "vq");
  EXPECT_EQ(raised([&] { other.check(1, &buff); }).rfind("Параметр pper (pper) вне 0..2000", 0), 0u);
}

// The byte settings are range-checked on the value read, not on its low 8 bits (260 would
// otherwise pass as 4).
TEST_F(port_fixture, byte_settings_are_checked_before_they_are_cut) {
  struct row {
    std::vector<std::pair<const char*, const char*>> attrs;
    const char* message;  // start of the expected message; "" = passes
  };
  const std::vector<row> rows = {
      {{{"kpsz", "260"}}, "Параметр kpsz (kpsz) вне 0..4"},
      {{{"morecon", "258"}}, "Параметр morecon (morecon) вне 0..2"},
      {{{"plisten", "257"}, {"plistento", "1000"}}, "Параметр plisten (plisten) вне 0..2"},
      {{{"kpsz", "4"}, {"morecon", "2"}}, ""},
  };
  int n = 0;
  for (const row& r : rows) {
    const std::string var_ok = "vr" + std::to_string(++n);
    add(var_ok);
    quick_port other{nullptr};
    xqKIT::xq_xml_attrs element;
    element.name = "ref";
    element.attributes["a"] = "1";
    element.attributes["var_ok"] = var_ok;
    element.attributes["log_sz"] = "10";
    for (const auto& kv : r.attrs) element.attributes[kv.first] = kv.second;
    other.read(element);
    const std::string message = raised([&] { other.check(1, &buff); });
    if (*r.message == 0) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(other.address_size(), 4);
    } else {
      EXPECT_EQ(message.rfind(r.message, 0), 0u) << message;
    }
  }
}

// A port without protocol children keeps its channel open with the stub parser.
TEST_F(port_fixture, no_children_serves_a_stub) {
  make_port({});
  port.check(1, &buff);
  port.attach_canal(&canal);
  port.check(2, &buff);
  port.start();
  EXPECT_EQ(canal.factory, &port);
  xqKIT::xq_buf_parser* container = port.create_parser(&canal, "127.0.0.1");
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->process(0), xq_pass_continue);  // the stub goes on for ever
  EXPECT_TRUE(port.is_ok());
  delete container;
  EXPECT_FALSE(port.is_ok());
  EXPECT_EQ(canal.connected, (std::vector<bool>{true, false}));
  port.stop();
  EXPECT_TRUE(canal.stopped);
}

TEST_F(port_fixture, foreign_channel_gets_no_parser) {
  make_port({});
  port.check(1, &buff);
  port.attach_canal(&canal);
  port.check(2, &buff);
  fake_canal other;
  EXPECT_EQ(port.create_parser(&other, "x"), nullptr);
  EXPECT_TRUE(other.connected.empty());
}

// Active children share the port's two work buffers and get the line speed.
TEST_F(port_fixture, active_children_share_work_buffers) {
  make_port({{"pper", "100"}});
  fake_child fa, fb;
  port.check(1, &buff);
  port.attach_canal(&canal);
  port.attach(&child_a, true, 1, &fa, false);
  port.need_work_buffers(265, 0);
  port.attach(&child_b, true, 2, &fb, false);
  port.need_work_buffers(100, 512);
  port.check(2, &buff);
  xqKIT::xq_buf_parser* container = port.create_parser(&canal, "x");
  ASSERT_NE(container, nullptr);
  ASSERT_NE(fa.last, nullptr);
  ASSERT_NE(fb.last, nullptr);
  EXPECT_EQ(fa.last->speed, 9600);
  EXPECT_EQ(fa.last->len1, 265);
  EXPECT_EQ(fa.last->len2, 512);
  EXPECT_NE(fa.last->extras1, nullptr);
  EXPECT_EQ(fa.last->extras1, fb.last->extras1);
  EXPECT_EQ(fa.last->extras2, fb.last->extras2);
  EXPECT_EQ(fa.last->listen_mode, 0);
  delete container;
}

// "plisten" 2 listens on the first, third ... connection and polls on the others.
TEST_F(port_fixture, alternate_listen_mode_toggles_per_connection) {
  make_port({{"plisten", "2"}, {"plistento", "1000"}, {"morecon", "2"}});
  fake_child fa;
  port.check(1, &buff);
  port.attach_canal(&canal);
  port.attach(&child_a, true, 1, &fa, true);
  port.check(2, &buff);
  std::vector<int> modes;
  for (int i = 0; i < 3; ++i) {
    xqKIT::xq_buf_parser* container = port.create_parser(&canal, "x");
    ASSERT_NE(container, nullptr);
    modes.push_back(fa.last->listen_mode);
    delete container;
  }
  EXPECT_EQ(modes, (std::vector<int>{2, 0, 2}));
}

// A child that refuses makes the port try 20 times, then the connection is refused.
TEST_F(port_fixture, refusing_child_is_asked_twenty_times) {
  make_port({});
  fake_child fa, fb;
  fb.refuse = true;
  port.check(1, &buff);
  port.attach_canal(&canal);
  port.attach(&child_a, false, 1, &fa, false);
  port.attach(&child_b, false, 2, &fb, false);
  port.check(2, &buff);
  EXPECT_EQ(port.create_parser(&canal, "x"), nullptr);
  EXPECT_EQ(fb.asked, 20);
  EXPECT_EQ(port.pauses, 20);
  EXPECT_EQ(canal.connected, (std::vector<bool>{true, false}));
  EXPECT_EQ(port.live_containers(), 0);
}

// With "morecon" 0 a second connection waits for the first and is then refused.
TEST_F(port_fixture, one_connection_at_a_time) {
  make_port({});
  fake_child fa;
  port.check(1, &buff);
  port.attach_canal(&canal);
  port.attach(&child_a, false, 1, &fa, false);
  port.check(2, &buff);
  xqKIT::xq_buf_parser* first = port.create_parser(&canal, "x");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(port.create_parser(&canal, "y"), nullptr);
  EXPECT_EQ(fa.asked, 1);
  delete first;
  xqKIT::xq_buf_parser* again = port.create_parser(&canal, "z");
  EXPECT_NE(again, nullptr);
  delete again;
}

// With "morecon" 0 two channels opening at once get one connection: the second finds the slot
// taken while the first is still asking its children, and never asks them itself.
TEST_F(port_fixture, two_channels_opening_at_once_get_one_connection) {
  make_port({});
  gated_child fa;
  fake_canal second;
  port.check(1, &buff);
  port.attach_canal(&canal);
  port.attach_canal(&second);
  port.attach(&child_a, false, 1, &fa, false);
  port.check(2, &buff);
  opener first{&port, &canal};
  // Whatever the outcome, the first connection is let go and awaited before the fixture ends.
  struct finish {
    gated_child& child;
    opener& o;
    ~finish() {
      child.released = true;
      wait_until([this] { return o.done.load(); });
      delete o.result.exchange(nullptr);
    }
  } finish_first{fa, first};
  ASSERT_NE(xqKIT::xq_thread_start(&opener::run, &first), pthread_t());
  ASSERT_TRUE(wait_until([&] { return fa.entered.load(); }));

  EXPECT_EQ(port.create_parser(&second, "second"), nullptr);
  EXPECT_EQ(fa.asked.load(), 1);
  EXPECT_EQ(second.connected, (std::vector<bool>{true, false}));

  fa.released = true;
  ASSERT_TRUE(wait_until([&] { return first.done.load(); }));
  xqKIT::xq_buf_parser* container = first.result.exchange(nullptr);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(port.live_containers(), 1);
  EXPECT_TRUE(port.is_ok());
  delete container;
  // The slot is free again once the connection has ended.
  xqKIT::xq_buf_parser* again = port.create_parser(&second, "again");
  EXPECT_NE(again, nullptr);
  delete again;
  EXPECT_EQ(port.live_containers(), 0);
}

// A try that fails gives the slot back: the next connection is served.
TEST_F(port_fixture, refused_connection_frees_the_slot) {
  make_port({});
  fake_child fa;
  fa.refuse = true;
  port.check(1, &buff);
  port.attach_canal(&canal);
  port.attach(&child_a, false, 1, &fa, false);
  port.check(2, &buff);
  EXPECT_EQ(port.create_parser(&canal, "x"), nullptr);
  EXPECT_EQ(fa.asked, 20);  // every try asked: none found the slot held by an earlier one
  fa.refuse = false;
  xqKIT::xq_buf_parser* container = port.create_parser(&canal, "y");
  EXPECT_NE(container, nullptr);
  delete container;
}

TEST_F(port_fixture, log_mode_opens_the_port_log_by_its_signal_name) {
  make_port({{"log", "1"}});
  port.check(1, &buff);
  ASSERT_NE(port.log(), nullptr);
  EXPECT_EQ(port.log()->file_name(), path_logs_dir(false) + "vp.log");
  EXPECT_EQ(port.name(), "vp");
}
