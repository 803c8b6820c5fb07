// The Modbus client parsers against a scripted destination: the frames they send (written out
// byte by byte), the answers they take and refuse, the link state, locks, listen mode, the
// write step with its confirmations, and the size and framing checks of RTU, TCP and ASCII.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/modbus/xqtm_mb.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "testkit/hex.h"
#include "testkit/temp_dir.h"
#include "testkit/text_tools.h"

// Heap allocations are counted while allocations_counted is set (the decoded-line texts must
// cost nothing when no decoded lines are wanted).
namespace {
bool allocations_counted = false;
// Zeroed by the test before each counted window. A plain int is enough as long as the counted code
// runs on the test's own thread.
int allocations = 0;
}  // namespace

// Kept out of line: the pairing of this operator new with free is seen by the compiler only then
// as the replacement it is.
__attribute__((noinline)) void* operator new(std::size_t size) {
  // The flag is raised around a single process call, so what gtest, the log reader and the test
  // itself allocate stays out of the count. The library's default array and nothrow forms of new
  // end up here too, so a vector's or string's storage is seen.
  if (allocations_counted) ++allocations;
  // malloc(0) may return null, which would look like exhausted memory here and throw, while
  // operator new must give a non-null pointer for a zero size. One byte is therefore asked for.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both forms of delete must be replaced along with new: the memory comes from malloc, and a sized
// delete left to the library would have to be trusted to end in free as well.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using bytes = std::vector<uint8_t>;
using tm_test::hex;
using tm_test::to_hex;

// Keeps each set_ok call, repeated ones included, so a test can check not just the final state but
// also that the parser reports a change once. An unchanged state reported again would lengthen
// history and fail the comparisons.
class fake_ok : public xqKIT::xqtm_OK {
public:
  void set_ok(bool ok) override {
    history.push_back(ok);
    state = ok;
  }
  bool is_ok() override { return state; }
  std::vector<bool> history;
  bool state = false;
};

// A snapshot of one accepted answer. The values are copied out because the next answer to the same
// block overwrites its entries; block is a borrowed pointer, compared with the test's own blocks
// to see which one was decoded.
struct values_call {
  xqtm_mb_block* block;
  int64_t time_ms;
  std::vector<double> values;  // the entries' values in key order
};

// The destination side of the parser, recording what it is told and answering from scripts. The
// hooks on_addresses and on_locks let a test change its blocks in the middle of a run, at the
// moment the parser asks; when unset, they change nothing.
class fake_destination : public xqtm_mb_destination {
public:
  const std::vector<xqtm_mb_block*>& blocks() override { return list; }
  void on_values(xqtm_mb_block& block, int64_t time_ms) override {
    values_call c{&block, time_ms, {}};
    for (const auto& r : block.registers) c.values.push_back(r.second.value);
    values.push_back(c);
  }
  void fill_writes(xqtm_mb_write_queue& queue, bool cycle_done) override {
    fills.push_back(cycle_done);
    // One batch is handed out per call and then dropped, so a write is offered a single time. With
    // the script used up the queue is left as it is and the client goes on to its reads;
    // cycle_done is recorded either way.
    if (!scripted.empty()) {
      for (const xqtm_mb_write& w : scripted.front()) queue.push_back(w);
      scripted.pop_front();
    }
  }
  int update_addresses() override {
    ++address_calls;
    // A non-zero return says that block addresses have changed, so the hook must alter the blocks
    // before it returns. Zero, the answer without a hook, means that nothing moved.
    if (on_addresses) return on_addresses();
    return 0;
  }
  void on_exception(xqtm_mb_block* block, int code) override {
    exceptions.push_back({block, code});
  }
  void update_locks() override {
    ++lock_calls;
    if (on_locks) on_locks();
  }
  void on_write_done(const xqtm_mb_write& item, xqtm_mb_write_result result) override {
    // Just the tag is kept to tell the items apart, so tests that follow several writes give them
    // different tags. The order of the entries is the order in which the writes were settled.
    done.push_back({item.tag, result});
  }
  void mb_start() override { ++starts; }
  void mb_stop() override { ++stops; }
  // Entering and leaving must balance. A depth other than zero after process has returned would
  // mean that the parser kept the destination's turn while it waits for the line.
  void blocks_enter() override { ++turn_depth; }
  void blocks_leave() override {
    --turn_depth;
    left_turn = std::chrono::steady_clock::now();
  }

  std::vector<xqtm_mb_block*> list;
  int turn_depth = 0;
  std::chrono::steady_clock::time_point left_turn;  // the last time a turn was given back
  std::vector<values_call> values;
  std::deque<std::vector<xqtm_mb_write>> scripted;  // one batch per fill_writes call
  std::vector<bool> fills;
  int address_calls = 0;
  std::function<int()> on_addresses;
  int lock_calls = 0;
  std::function<void()> on_locks;
  std::vector<std::pair<xqtm_mb_block*, int>> exceptions;
  std::vector<std::pair<uint32_t, xqtm_mb_write_result>> done;
  int starts = 0;
  int stops = 0;
};

// A block with entries at the keys (kind register, signedness by type).
std::unique_ptr<xqtm_mb_block> make_block(uint8_t fn, uint8_t type, uint16_t start,
                                          uint16_t count, std::vector<uint16_t> keys) {
  auto b = std::make_unique<xqtm_mb_block>();
  b->function = fn;
  b->type = type;
  b->start = start;
  b->count = count;
  for (uint16_t k : keys) {
    xqtm_mb_entry e;
    // Types 2 and 4 are the signed ones of 16 and 32 bits: FF FF read into a type 2 block gives -1
    // rather than 65535. bit_word, step and lock keep their defaults, and a test that needs others
    // sets them on the block.
    e.is_signed = type == 2 || type == 4;
    b->registers.insert({k, e});
  }
  return b;
}

// Fills a write item but leaves saturate at its default, so a test of clamping sets it afterwards.
// The tag is the number that comes back through on_write_done, and the delay is counted in polling
// cycles, not in milliseconds.
xqtm_mb_write make_write(uint8_t fn, uint8_t type, uint16_t address, std::vector<double> values,
                         uint32_t tag = 0, uint8_t delay = 0) {
  xqtm_mb_write w;
  w.function = fn;
  w.type = type;
  w.address = address;
  w.values = std::move(values);
  w.tag = tag;
  w.delay = delay;
  return w;
}

// Holds a parser with all it works against, and plays the line: feed is one round with or without
// input, poll is silence until something is sent. Use it in this order: set params and add blocks,
// call start, then feed and poll. Setting the blocks or parameters later would miss what the
// parser does at construction, such as extending structure blocks.
class rig {
public:
  rig() {
    EXPECT_TRUE(log.open(dir.file("mb.log"), 10000000, 0));
    params.unit = 1;
    params.link = &link;
    params.log = &log;
    // At this level the decoded request and answer lines are written, which has_line and count
    // look for. The allocation test uses 0 to have them off.
    params.dump_level = 2;
  }
  // Destroying the parser still calls mb_stop, reports the link down, settles open writes and logs
  // the stop line. It must therefore go before the destination, the link and the log that it
  // points to.
  ~rig() { parser.reset(); }

  void start(int transport) {
    for (auto& b : owned) dest.list.push_back(b.get());
    parser.reset(xqtm_mb_make_client(transport, params, dest));
    // A fatal assertion in a helper leaves just this function, not the calling test. After a
    // failure here the test goes on with a null parser.
    ASSERT_NE(parser, nullptr);
  }
  xqtm_mb_block& add(std::unique_ptr<xqtm_mb_block> b) {
    owned.push_back(std::move(b));
    // The reference stays valid when more blocks are added: the vector may move its pointers, but
    // the blocks themselves stay where they are on the heap.
    return *owned.back();
  }

  // Puts the bytes into the receive area, runs process and takes what it sends.
  bytes feed(const bytes& in) {
    // Empty input is a round in which the wait ran out with nothing received, so process gets 0
    // and the receive area is left alone. The space check does not stop the copy, it just marks
    // the test as failed.
    if (!in.empty()) {
      EXPECT_GE(parser->recv_space(), static_cast<int>(in.size()));
      std::memcpy(parser->recv_buf(), in.data(), in.size());
    }
    // The return value tells the caller what to do with the turn on the line. It is kept in last
    // because feed itself returns the bytes sent.
    last = parser->process(static_cast<int>(in.size()));
    return take();
  }
  bytes feed(const std::string& text) { return feed(bytes(text.begin(), text.end())); }
  bytes take() {
    bytes out;
    if (parser->send_len() > 0) {
      // The frame is copied out before sent() is called, since from then on the parser is free to
      // use the send area for something else.
      out.assign(parser->send_buf(), parser->send_buf() + parser->send_len());
      parser->sent();
    }
    return out;
  }
  // Rounds without input until a frame is sent (at most limit rounds).
  bytes poll(int limit = 12) {
    // The silent rounds also use up the wait of an unanswered request, so a poll straight after a
    // request gives that one up and returns the next. RTU needs three such rounds and TCP one; the
    // limit keeps a parser that will not send from looping forever.
    for (int i = 0; i < limit; ++i) {
      bytes out = feed(bytes());
      if (!out.empty()) return out;
    }
    return bytes();
  }

  std::vector<std::string> lines() { return tm_test::log_lines(log.file_name()); }
  // Counts lines, not occurrences, over the whole log since the rig was built, because the file is
  // read again at each call. Use it to show that something was logged exactly once or not at all;
  // has_line wants the complete line instead.
  int count(const std::string& part) {
    int n = 0;
    for (const std::string& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool has_line(const std::string& tagged) {
    for (const std::string& l : lines()) {
      if (l == tagged) return true;
    }
    return false;
  }

  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  fake_ok link;
  fake_destination dest;
  xqtm_mb_params params;
  std::vector<std::unique_ptr<xqtm_mb_block>> owned;
  std::unique_ptr<xqKIT::xq_buf_parser> parser;
  int last = 0;
};

// A TCP answer: MBAP with the transaction id and length, then the PDU.
bytes tcp(uint16_t id, const std::string& pdu) {
  // The text starts with the unit byte, so its size is what the MBAP length field must hold. For
  // example "01 03 02 00 01" is 5 bytes and gives the length 00 05. The two zeros before it are
  // the protocol number.
  bytes p = hex(pdu);
  bytes out = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF), 0, 0,
               static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size() & 0xFF)};
  for (uint8_t b : p) out.push_back(b);
  return out;
}
// The id is sent high byte first. at() throws when the frame is empty, so a request that never
// came fails the test instead of reading past the end.
uint16_t tid(const bytes& frame) { return static_cast<uint16_t>(frame.at(0) << 8 | frame.at(1)); }

// ---- RTU ---------------------------------------------------------------------------------------

TEST(ModbusRtu, StartStopLinesAndTheFirstRequest) {
  rig r;
  r.add(make_block(3, 3, 0, 10, {0}));
  r.start(mb_transport_rtu);
  EXPECT_EQ(r.dest.starts, 1);
  // Unit 1, function 3, start 0, then the count 10 as 00 0A. The CRC ends the frame with its low
  // byte first, as RTU wants it.
  EXPECT_EQ(to_hex(r.poll()), "01 03 00 00 00 0A C5 CD");
  EXPECT_TRUE(r.has_line(" | MES | <== kp=1,fn=3,addr=0,count=10"));
  r.parser.reset();
  EXPECT_EQ(r.dest.stops, 1);
  EXPECT_TRUE(r.has_line(" | MES | --- 1 СТАРТ modbus клиент ----------------"));
  EXPECT_TRUE(r.has_line(" | MES | --- 1 СТОП modbus клиент -----------------"));
  // The parser reports the link down when it is destroyed, even though no answer had ever brought
  // it up here. The check must come after the reset above.
  ASSERT_FALSE(r.link.history.empty());
  EXPECT_FALSE(r.link.history.back());
}

TEST(ModbusRtu, AnswerDecodedByRegisterOrder) {
  struct row {
    uint8_t mbb2;
    std::vector<double> values;
  };
  // The same answer is read in both register orders. With mbb2 1 the bytes 12 34 are 0x1234 = 4660
  // and 00 01 is 1; with 0 they are 0x3412 = 13330 and 256. FF FF is -1 either way because the
  // block is signed.
  for (const row& c : {row{1, {4660, 1, -1}}, row{0, {13330, 256, -1}}}) {
    rig r;
    r.params.mbb2 = c.mbb2;
    r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
    r.start(mb_transport_rtu);
    EXPECT_EQ(to_hex(r.poll()), "01 03 00 00 00 03 05 CB");
    r.feed(hex("01 03 06 12 34 00 01 FF FF C3 B3"));
    ASSERT_EQ(r.dest.values.size(), 1u) << int(c.mbb2);
    EXPECT_EQ(r.dest.values[0].values, c.values) << int(c.mbb2);
    // The time is 0 for a block without date parts; just a structure with a valid date gives
    // another value.
    EXPECT_EQ(r.dest.values[0].time_ms, 0);
    if (c.mbb2 == 1) {
      EXPECT_TRUE(r.has_line(" | MES | --> kp=1,fn=3,sz=6 [ 0:4660 1:1 2:-1 ]"));
    }
  }
}

TEST(ModbusRtu, ExceptionAnswer) {
  rig r;
  r.add(make_block(3, 3, 0, 3, {0}));
  r.start(mb_transport_rtu);
  r.poll();
  // 83 is function 3 with the top bit set, which marks an exception, and 02 is its code. The block
  // is handed along with the code, and no values are reported.
  r.feed(hex("01 83 02 C0 F1"));
  ASSERT_EQ(r.dest.exceptions.size(), 1u);
  EXPECT_EQ(r.dest.exceptions[0].first, r.owned[0].get());
  EXPECT_EQ(r.dest.exceptions[0].second, 2);
  EXPECT_TRUE(r.has_line(" | ERR | err=2 - ILLEGAL DATA ADDRESS"));
  // The text with the closing bracket must come from a second line, since the error line checked
  // above ends without one. The exception thus shows in the decoded answer line as well as on its
  // own.
  EXPECT_EQ(r.count("err=2 - ILLEGAL DATA ADDRESS ]"), 1);
  EXPECT_TRUE(r.dest.values.empty());
  EXPECT_STREQ(modbus_exception_name(7), "NEGATIVE ACKNOWLEDGE");
  EXPECT_STREQ(modbus_exception_name(8), "other error");
  EXPECT_STREQ(modbus_exception_name(0), "other error");
}

TEST(ModbusRtu, AnswerInTwoPiecesIsJoined) {
  rig r;
  r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
  r.start(mb_transport_rtu);
  r.poll();
  // Five of the eleven bytes have no matching CRC yet. They are kept and the round asks to go on,
  // since serial input may arrive in pieces; treating them as a broken frame here would lose the
  // answer.
  EXPECT_TRUE(r.feed(hex("01 03 06 12 34")).empty());
  EXPECT_EQ(r.last, xqKIT::xq_pass_continue);
  EXPECT_TRUE(r.dest.values.empty());
  r.feed(hex("00 01 FF FF C3 B3"));
  ASSERT_EQ(r.dest.values.size(), 1u);
  EXPECT_EQ(r.count("ошибка CRC"), 0);
}

TEST(ModbusRtu, FrameShorterThanFiveBytesIsNeverValid) {
  rig r;
  r.add(make_block(3, 3, 0, 3, {0}));
  r.start(mb_transport_rtu);
  r.poll();
  // The smallest RTU answer is an exception of five bytes: unit, function, code and two CRC bytes.
  // These four do pass the CRC, so without the length check a CRC byte would be read as the
  // exception code. The silent rounds that follow let the parser give up and report one CRC error.
  r.feed(hex("01 83 41 81"));  // CRC-valid over two bytes
  r.feed(bytes());
  r.feed(bytes());
  r.feed(bytes());
  EXPECT_TRUE(r.dest.exceptions.empty());
  EXPECT_EQ(r.count(" | ERR | ошибка CRC"), 1);
}

TEST(ModbusRtu, GivesUpAfterThreeSilentRounds) {
  rig r;
  r.add(make_block(3, 3, 0, 3, {0}));
  r.start(mb_transport_rtu);
  ASSERT_FALSE(r.poll().empty());
  std::vector<int> results;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(r.feed(bytes()).empty());
    results.push_back(r.last);
  }
  // Two rounds wait a gap each; the third gives up, and with the link down the turn goes.
  EXPECT_EQ(results, (std::vector<int>{-1, -1, 0}));
  EXPECT_EQ(to_hex(r.poll()), "01 03 00 00 00 03 05 CB");
  // Nothing was received, so there is nothing to complain about. A CRC error belongs to bytes that
  // came and never made a frame, as in the next test.
  EXPECT_EQ(r.count("ошибка CRC"), 0);
}

TEST(ModbusRtu, CrcErrorAfterGivingUp) {
  rig r;
  r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
  r.start(mb_transport_rtu);
  r.poll();
  // The last byte is one too high. The error is not logged at once because the bytes could still
  // be the start of a longer frame; it comes when the silent rounds have run out.
  r.feed(hex("01 03 06 12 34 00 01 FF FF C3 B4"));
  for (int i = 0; i < 3; ++i) r.feed(bytes());
  EXPECT_TRUE(r.dest.values.empty());
  EXPECT_EQ(r.count(" | ERR | ошибка CRC"), 1);
}

TEST(ModbusRtu, AnswerLengthMustMatchItsByteCount) {
  // Both frames announce 6 data bytes but carry 2 and 8. Their CRCs match, so it is the comparison
  // of the byte count with the real length that has to refuse them. Without it the first would be
  // decoded past its end.
  for (const char* answer : {"01 03 06 12 34 F4 F2", "01 03 06 12 34 00 01 FF FF 00 00 11 45"}) {
    rig r;
    r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
    r.start(mb_transport_rtu);
    r.poll();
    r.feed(hex(answer));
    EXPECT_TRUE(r.dest.values.empty()) << answer;
    EXPECT_EQ(r.count(" | ERR | неверный счетчик байт 6"), 1) << answer;
  }
}

TEST(ModbusRtu, WrongUnitAndFunctionAreRefused) {
  rig r;
  r.add(make_block(3, 2, 0, 2, {0, 1}));
  r.start(mb_transport_rtu);
  r.poll();
  r.feed(hex("02 03 04 00 01 00 02 19 32"));
  EXPECT_EQ(r.count(" | ERR | неверный адрес: 2"), 1);
  // The refused answer has used up its request, so a new one is polled before the next try. The
  // last answer, with the right unit and function, shows that refusals leave nothing behind that
  // would spoil it.
  r.poll();
  r.feed(hex("01 04 04 00 01 00 02 2B 85"));
  EXPECT_EQ(r.count(" | ERR | неверная функция 4"), 1);
  EXPECT_TRUE(r.dest.values.empty());
  r.poll();
  r.feed(hex("01 03 04 00 01 00 02 2A 32"));
  EXPECT_EQ(r.dest.values.size(), 1u);
}

TEST(ModbusRtu, Function72CarriesATwoByteCount) {
  struct row {
    uint8_t mbb2;
    const char* answer;
  };
  // The count takes two bytes in the order given by mbb2: 00 04 for 1 and 04 00 for 0, both
  // meaning the four data bytes. The request keeps the usual eight bytes.
  for (const row& c : {row{1, "01 48 00 04 AA BB CC DD 7C A7"}, row{0, "01 48 04 00 AA BB CC DD 8C E3"}}) {
    rig r;
    r.params.mbb2 = c.mbb2;
    r.add(make_block(72, 3, 0, 2, {0, 1}));
    r.start(mb_transport_rtu);
    EXPECT_EQ(r.poll().size(), 8u);
    r.feed(hex(c.answer));
    ASSERT_EQ(r.dest.values.size(), 1u) << int(c.mbb2);
  }
  // With "mbb2" 1 the count 04 00 is 0x0400, whose low byte 0 does not match.
  rig r;
  r.params.mbb2 = 1;
  r.add(make_block(72, 3, 0, 2, {0, 1}));
  r.start(mb_transport_rtu);
  r.poll();
  r.feed(hex("01 48 04 00 AA BB CC DD 8C E3"));
  EXPECT_TRUE(r.dest.values.empty());
  EXPECT_EQ(r.count("неверный счетчик байт 0"), 1);
}

TEST(ModbusRtu, LinkDownAtTheNinthUnansweredRequestUpAfterOneAnswer) {
  rig r;
  r.add(make_block(3, 2, 0, 2, {0, 1}));
  r.start(mb_transport_rtu);
  const std::string request = "01 03 00 00 00 02 C4 0B";
  const bytes answer = hex("01 03 04 00 01 00 02 2A 32");
  ASSERT_EQ(to_hex(r.poll()), request);
  r.feed(answer);
  EXPECT_TRUE(r.link.history.empty());  // up only at the next request
  ASSERT_EQ(to_hex(r.poll()), request);
  EXPECT_EQ(r.link.history, (std::vector<bool>{true}));
  // That request and seven more stay unanswered; the ninth request reports the link down.
  for (int i = 2; i <= 9; ++i) {
    // No silent rounds are fed here because poll itself spends those in which the previous request
    // is given up. The variable i is the number of the unanswered request: up to 8 the history
    // stays at one entry, and request 9 adds the second.
    ASSERT_EQ(to_hex(r.poll()), request) << i;
    EXPECT_EQ(r.link.history.size(), i < 9 ? 1u : 2u) << i;
  }
  EXPECT_EQ(r.link.history, (std::vector<bool>{true, false}));
  // Down: a round without an answer gives the turn away (0).
  for (int i = 0; i < 3; ++i) r.feed(bytes());
  EXPECT_EQ(r.last, xqKIT::xq_pass_end);
  ASSERT_EQ(to_hex(r.poll()), request);
  r.feed(answer);
  // The answer alone does not raise the link: the turn is still given away as for a link that is
  // down. The next request reports it up.
  EXPECT_EQ(r.last, xqKIT::xq_pass_end);
  ASSERT_EQ(to_hex(r.poll()), request);
  EXPECT_EQ(r.link.history, (std::vector<bool>{true, false, true}));
}

TEST(ModbusRtu, LockAndUnlockAreLoggedOnce) {
  rig r;
  r.add(make_block(3, 2, 0, 2, {0, 1}));
  r.add(make_block(3, 2, 10, 2, {10, 11}));
  bool locked = true;
  // The lock is set in the hook, which the parser calls again and again while it polls. The state
  // thus repeats many times, and the log must still show one line for its change.
  r.dest.on_locks = [&] { r.owned[0]->lock = locked ? 1 : 0; };
  r.start(mb_transport_rtu);
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(to_hex(r.poll()));
    // Three silent rounds end the request, so that the next pass starts with a fresh choice of
    // block. With the first block locked the choice falls on the second, whose start 10 is the 00
    // 0A in the frame.
    for (int k = 0; k < 3; ++k) r.feed(bytes());
  }
  for (const std::string& s : sent) EXPECT_EQ(s.substr(0, 12), "01 03 00 0A ");
  locked = false;
  bool first_polled = false;
  // After the unlocking the cycle may first have to finish the second block, so several requests
  // are allowed before the first block must turn up again.
  for (int i = 0; i < 4; ++i) {
    first_polled = first_polled || to_hex(r.poll()).substr(0, 12) == "01 03 00 00 ";
    for (int k = 0; k < 3; ++k) r.feed(bytes());
  }
  EXPECT_TRUE(first_polled);
  EXPECT_EQ(r.count(" | WAR | LOCK func 3 addr 0"), 1);
  EXPECT_EQ(r.count(" | WAR | unlock func 3 addr 0"), 1);
  EXPECT_EQ(r.count("addr 10"), 0);
}

TEST(ModbusRtu, ListenModeDecodesTheAnswerToAnotherMastersRequest) {
  rig r;
  r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
  // Both blocks start at 0 with the same function and differ in their count. The overheard request
  // for 3 registers must pick the first one by its count as well, or the answer would be decoded
  // into the wrong block.
  r.add(make_block(3, 2, 0, 10, {0}));
  r.params.mbb2 = 1;
  r.start(mb_transport_rtu);
  r.parser->set_listen_mode(1);
  EXPECT_TRUE(r.feed(hex("01 03 00 00 00 03 05 CB")).empty());
  EXPECT_TRUE(r.feed(hex("01 03 06 12 34 00 01 FF FF C3 B3")).empty());
  ASSERT_EQ(r.dest.values.size(), 1u);
  EXPECT_EQ(r.dest.values[0].block, r.owned[0].get());
  EXPECT_EQ(r.dest.values[0].values, (std::vector<double>{4660, 1, -1}));
  // A listener must stay silent for good, since another master owns the line. Eight empty rounds
  // are more than a polling client needs to send its next request.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(r.feed(bytes()).empty());
  // An answer of another unit is silent while listening.
  r.feed(hex("01 03 00 00 00 03 05 CB"));
  r.feed(hex("02 03 04 00 01 00 02 19 32"));
  EXPECT_EQ(r.count("неверный адрес"), 0);
}

// ---- TCP ---------------------------------------------------------------------------------------

TEST(ModbusTcp, MbapHeaderWithIncrementingTransactionIds) {
  rig r;
  r.add(make_block(3, 3, 0, 10, {0}));
  r.start(mb_transport_tcp);
  const bytes first = r.poll();
  // The length 00 06 counts the unit byte and the five bytes of the request. There is no CRC,
  // because TCP secures the data itself; the transaction id tells which request an answer belongs
  // to.
  EXPECT_EQ(to_hex(first), "00 01 00 00 00 06 01 03 00 00 00 0A");
  r.feed(bytes());  // no answer within the wait
  const bytes second = r.poll();
  EXPECT_EQ(to_hex(second), "00 02 00 00 00 06 01 03 00 00 00 0A");
}

TEST(ModbusTcp, LateAnswerWithAnOldIdIsDropped) {
  rig r;
  r.params.mbb2 = 1;
  r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
  r.start(mb_transport_tcp);
  const bytes first = r.poll();
  r.feed(bytes());
  const bytes second = r.poll();
  ASSERT_EQ(tid(second), tid(first) + 1);
  // The late answer is well formed and fits the block, so nothing but its id 1 against the
  // expected 2 can tell it apart. Taking it would report old values as new. The second request
  // stays open and its own answer is still accepted.
  EXPECT_TRUE(r.feed(tcp(tid(first), "01 03 06 12 34 00 01 FF FF")).empty());
  EXPECT_TRUE(r.dest.values.empty());
  EXPECT_EQ(r.count(" | WAR | ответ с номером транзакции 1 не ожидается"), 1);
  r.feed(tcp(tid(second), "01 03 06 00 07 00 08 00 09"));
  ASSERT_EQ(r.dest.values.size(), 1u);
  EXPECT_EQ(r.dest.values[0].values, (std::vector<double>{7, 8, 9}));
}

TEST(ModbusTcp, LateAnswerAndTheRightOneInOneRead) {
  rig r;
  r.params.mbb2 = 1;
  r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
  r.start(mb_transport_tcp);
  const bytes first = r.poll();
  r.feed(bytes());
  const bytes second = r.poll();
  bytes both = tcp(tid(first), "01 03 06 12 34 00 01 FF FF");
  const bytes right = tcp(tid(second), "01 03 06 00 07 00 08 00 09");
  for (uint8_t b : right) both.push_back(b);
  // Split inside the second frame: its rest arrives with the next read.
  r.feed(bytes(both.begin(), both.begin() + 20));
  EXPECT_TRUE(r.dest.values.empty());
  r.feed(bytes(both.begin() + 20, both.end()));
  ASSERT_EQ(r.dest.values.size(), 1u);
  EXPECT_EQ(r.dest.values[0].values, (std::vector<double>{7, 8, 9}));
}

TEST(ModbusTcp, BadMbapHeadersDropTheBytes) {
  // The heads carry a wrong protocol number, a length of 255 above the limit, and a length of 1,
  // too short for a unit and a function. The id is that of the open request in all three, so it
  // cannot be the reason for the refusal.
  for (const char* head : {"00 01 00 01 00 09", "00 01 00 00 00 FF", "00 01 00 00 00 01"}) {
    rig r;
    r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
    r.start(mb_transport_tcp);
    const bytes req = r.poll();
    bytes bad = hex(head);
    bad.push_back(1);
    r.feed(bad);
    EXPECT_EQ(r.count(" | ERR | неверный заголовок MBAP"), 1) << head;
    // The request is still outstanding and its answer is taken.
    r.feed(tcp(tid(req), "01 03 06 12 34 00 01 FF FF"));
    EXPECT_EQ(r.dest.values.size(), 1u) << head;
  }
}

TEST(ModbusTcp, AnswerWaitDefaultsWhenMbtinIsZero) {
  for (int32_t mbtin : {0, 300}) {
    rig r;
    r.params.answer_timeout_ms = mbtin;
    r.add(make_block(3, 3, 0, 1, {0}));
    r.start(mb_transport_tcp);
    r.poll();
    EXPECT_EQ(r.parser->timeout_ms(), mbtin == 0 ? mb_tcp_default_answer_ms : mbtin);
  }
}

TEST(ModbusTcp, IncompleteAnswerIsDroppedAtTheTimeOut) {
  rig r;
  r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
  r.start(mb_transport_tcp);
  const bytes req = r.poll();
  bytes whole = tcp(tid(req), "01 03 06 12 34 00 01 FF FF");
  // Nine bytes are the header and the first three bytes of the answer. The silent round that
  // follows is the time-out on TCP, and it must empty the receive area, or the start of this frame
  // would be joined to later bytes.
  r.feed(bytes(whole.begin(), whole.begin() + 9));
  EXPECT_TRUE(r.dest.values.empty());
  r.feed(bytes());
  EXPECT_EQ(r.count(" | WAR | сброс буфера приема"), 1);
  const bytes next = r.poll();
  // The rest of the old answer arrives under a new request. Its six bytes, read as a header, would
  // give protocol 1 and length 65535, so they cannot pass for a frame. The full answer after them
  // must still be found at its start.
  r.feed(bytes(whole.begin() + 9, whole.end()));
  EXPECT_TRUE(r.dest.values.empty());
  r.feed(tcp(tid(next), "01 03 06 12 34 00 01 FF FF"));
  EXPECT_EQ(r.dest.values.size(), 1u);
}

// ---- Line timing and the line level ------------------------------------------------------------

TEST(ModbusTiming, WaitsFollowTheLineSpeed) {
  {
    rig r;
    r.params.answer_timeout_ms = 100;
    r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
    r.start(mb_transport_rtu);
    // In whole numbers 10000 / 9600 + 1 is 2 ms for a character. The RTU request of 8 bytes thus
    // takes 16 ms on the wire, and the answer wait of 100 ms is added on top. Once bytes are
    // coming in, the wait falls back to the gap that ends a frame.
    r.parser->set_speed(9600);  // character time 10000 / 9600 + 1 ms
    EXPECT_EQ(r.parser->timeout_ms(), 43);
    ASSERT_EQ(r.poll().size(), 8u);
    EXPECT_EQ(r.parser->timeout_ms(), 16 + 100);
    r.feed(hex("01 03 06 12"));
    EXPECT_EQ(r.parser->timeout_ms(), 43);
  }
  {
    rig r;
    r.params.answer_timeout_ms = 100;
    r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
    r.start(mb_transport_ascii);
    r.parser->set_speed(9600);
    // The text is a colon, twelve digits, two check digits and the line end: 17 characters, or 34
    // ms at 2 ms each. With the answer wait that makes 134.
    ASSERT_EQ(r.poll().size(), 17u);
    EXPECT_EQ(r.parser->timeout_ms(), 134);
    r.feed(std::string(":0103"));
    EXPECT_EQ(r.parser->timeout_ms(), 4);
  }
  {
    rig r;
    r.params.answer_timeout_ms = 250;
    r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
    r.start(mb_transport_tcp);
    // The speed has no part in the waits on TCP. Neither sending a request nor receiving a piece
    // of an answer changes the 250 ms.
    r.parser->set_speed(9600);
    r.poll();
    EXPECT_EQ(r.parser->timeout_ms(), 250);
    r.feed(hex("00 01 00 00"));
    EXPECT_EQ(r.parser->timeout_ms(), 250);
  }
}

TEST(ModbusLevel, AlternationHoldsTheLineBetweenBlocksAndLevelsAboveZeroOnlyWrite) {
  rig r;
  r.params.mbb2 = 1;
  r.add(make_block(3, 3, 0, 1, {0}));
  r.add(make_block(3, 3, 8, 1, {8}));
  r.start(mb_transport_tcp);
  EXPECT_EQ(r.parser->line_level(), 1);
  const bytes first = r.poll();
  EXPECT_EQ(to_hex(bytes(first.begin() + 6, first.end())), "01 03 00 00 00 01");
  // The answer ends one block but not the cycle. The round sends nothing and leaves the line state
  // at 1, so that writes can be looked for before the next read.
  EXPECT_TRUE(r.feed(tcp(tid(first), "01 03 02 00 01")).empty());
  EXPECT_EQ(r.last, xqKIT::xq_pass_unchanged);
  EXPECT_EQ(r.parser->line_state(), 1);  // between the write check and the next read
  // A level asked for at this point does not replace the held state. It would otherwise cut in
  // between two blocks of the same cycle.
  r.parser->set_line_state(3);
  EXPECT_EQ(r.parser->line_state(), 1);
  const bytes second = r.poll();
  EXPECT_EQ(to_hex(bytes(second.begin() + 6, second.end())), "01 03 00 08 00 01");
  EXPECT_EQ(r.parser->line_state(), 0);
  r.feed(tcp(tid(second), "01 03 02 00 02"));
  // After the second block the level does take hold. Six rounds bring no read, yet a write put
  // into the script goes out within two, so a level above zero stops the polling but not the
  // queue. The two answers counted at the end are those from before.
  r.parser->set_line_state(2);
  EXPECT_TRUE(r.poll(6).empty());
  EXPECT_EQ(r.parser->line_state(), 2);
  r.dest.scripted.push_back({make_write(6, 3, 5, {1})});
  const bytes w = r.poll(2);
  EXPECT_EQ(to_hex(bytes(w.begin() + 6, w.end())), "01 06 00 05 00 01");
  EXPECT_EQ(r.dest.values.size(), 2u);
}

// ---- Blocks ------------------------------------------------------------------------------------

TEST(ModbusBlocks, DecodersByBlockType) {
  // One block layout with the request it must cause and the values its answer must give. The keys
  // are absolute addresses for coils but bit or register offsets in the other rows, as the
  // expected values show.
  struct row {
    const char* what;
    uint8_t fn, type, bit_word, step, mbc4;
    uint16_t start, count;
    std::vector<uint16_t> keys;
    const char* request;
    const char* answer;
    std::vector<double> values;
  };
  // Coils: 05 0C has bits 0, 2, 10 and 11 set, and the keys 10, 12, 17 and 21 from start 10 are
  // bits 0, 2, 7 and 11. Register bits: 21 bits need 2 registers; 00 21 holds bits 0 and 5, and 00
  // 10 holds bit 20. Of the two int32 rows, the one with mbc4 1 asks for 4 registers for two
  // values and the other for 2, while the answer has 8 bytes in both.
  const row rows[] = {
      {"coils", 1, 1, 0, 2, 0, 10, 12, {10, 12, 17, 21}, "01 01 00 0A 00 0C", "01 01 02 05 0C",
       {1, 1, 0, 1}},
      {"bits of registers", 3, 1, 1, 2, 0, 40, 21, {0, 5, 16, 20}, "01 03 00 28 00 02",
       "01 03 04 00 21 00 10", {1, 1, 0, 1}},
      {"int32 step 2", 3, 4, 0, 2, 1, 0, 2, {0, 2}, "01 03 00 00 00 04",
       "01 03 08 00 00 00 01 FF FF FF FE", {1, -2}},
      {"int32 step 4", 3, 4, 0, 4, 0, 0, 2, {0, 1}, "01 03 00 00 00 02",
       "01 03 08 00 00 00 01 FF FF FF FE", {1, -2}},
      {"uint32", 4, 5, 0, 2, 1, 0, 1, {0}, "01 04 00 00 00 02", "01 04 04 FF FF FF FE",
       {4294967294.0}},
      {"float, NaN as 0", 3, 6, 0, 2, 1, 0, 2, {0, 2}, "01 03 00 00 00 04",
       "01 03 08 3F 80 00 00 7F C0 00 00", {1, 0}},
  };
  for (const row& c : rows) {
    rig r;
    r.params.mbb2 = 1;
    r.params.mbb4 = 1;
    r.params.mbc4 = c.mbc4;
    xqtm_mb_block& b = r.add(make_block(c.fn, c.type, c.start, c.count, c.keys));
    b.bit_word = c.bit_word;
    b.step = c.step;
    r.start(mb_transport_tcp);
    const bytes f = r.poll();
    ASSERT_GT(f.size(), 6u) << c.what;
    // The first six bytes are the MBAP header, whose id is not of interest here. What is left
    // starts with the unit.
    EXPECT_EQ(to_hex(bytes(f.begin() + 6, f.end())), c.request) << c.what;
    r.feed(tcp(tid(f), c.answer));
    ASSERT_EQ(r.dest.values.size(), 1u) << c.what;
    EXPECT_EQ(r.dest.values[0].values, c.values) << c.what;
  }
}

TEST(ModbusBlocks, OversizedBlocksAreNeverPolled) {
  struct row {
    uint8_t fn, type, bit_word;
    uint16_t count;
    bool polled;
  };
  // The limits are 125 registers and 2000 coils. 2000 register bits are exactly 125 registers, and
  // one more bit needs a 126th. With mbc4 1 an int32 takes two: 62 values are 124 registers, 63
  // would be 126. A count of 0 is refused as well.
  const row rows[] = {{3, 3, 0, 125, true},  {3, 3, 0, 126, false}, {1, 1, 0, 2000, true},
                      {1, 1, 0, 2001, false}, {3, 1, 1, 2000, true}, {3, 1, 1, 2001, false},
                      {3, 4, 0, 62, true},    {3, 4, 0, 63, false},  {3, 3, 0, 0, false}};
  for (const row& c : rows) {
    rig r;
    r.params.mbc4 = 1;
    r.add(make_block(c.fn, c.type, 0, c.count, {0})).bit_word = c.bit_word;
    // Reporting changed addresses at each call makes the parser look at its blocks again and
    // again. The refusal must still be logged once per block, not once per look.
    r.dest.on_addresses = [&] { return 1; };
    r.start(mb_transport_tcp);
    bool any = false;
    for (int i = 0; i < 3; ++i) {
      any = any || !r.poll(4).empty();
      r.feed(bytes());
    }
    EXPECT_EQ(any, c.polled) << c.count;
    EXPECT_EQ(r.count("блок не опрашивается"), c.polled ? 0 : 1) << c.count;
  }
}

TEST(ModbusBlocks, StructureExtendedOnceForItsLastItem) {
  rig r;
  xqtm_mb_block& b = r.add(make_block(3, 0, 0, 2, {}));
  xqtm_mb_entry a;
  a.kind = mb_kind_par;
  a.item_type = 4;
  xqtm_mb_entry wide = a;
  wide.item_type = 8;  // 64-bit: four registers from key 1
  b.registers.insert({0, a});
  b.registers.insert({1, wide});
  int moves = 0;
  r.dest.on_addresses = [&] {
    // Just the second call reports a move, so the first request goes out with the old start and
    // the next with the new one. Clearing expected makes the parser work out the answer size
    // again; the count must stay at 5 and not grow a second time.
    if (moves++ != 1) return 0;
    b.start = 0x10;
    b.expected = 0;
    return 1;
  };
  r.start(mb_transport_tcp);
  // The block asks for 2 registers, but the item at key 1 is four registers long and ends at 1 + 4
  // = 5. Five registers are 10 bytes, the expected size of the answer. This is done at
  // construction, before any request.
  EXPECT_EQ(b.count, 5);
  EXPECT_EQ(b.expected, 10);
  EXPECT_EQ(to_hex(r.poll()), "00 01 00 00 00 06 01 03 00 00 00 05");
  r.feed(bytes());
  const bytes moved = r.poll();
  EXPECT_EQ(to_hex(bytes(moved.begin() + 6, moved.end())), "01 03 00 10 00 05");
  EXPECT_EQ(b.count, 5);
}

// A double just before a 16-bit last item ends furthest: the request covers it, and its value
// comes from the answer's bytes rather than from beyond them.
TEST(ModbusBlocks, StructureExtendedToTheItemThatEndsFurthest) {
  rig r;
  r.params.mbb2 = 1;
  xqtm_mb_block& b = r.add(make_block(3, 0, 0, 2, {}));
  xqtm_mb_entry wide;
  wide.kind = mb_kind_par;
  wide.item_type = 11;  // a double, least significant byte first: registers 0 to 3
  xqtm_mb_entry last = wide;
  last.item_type = 5;  // uint16 at key 1
  b.registers.insert({0, wide});
  b.registers.insert({1, last});
  r.start(mb_transport_tcp);
  // The double at key 0 ends at register 4 and the uint16 at key 1 ends at 2. Measuring by the
  // highest key would ask for too little and leave the double partly outside the answer.
  EXPECT_EQ(b.count, 4);
  const bytes f = r.poll();
  EXPECT_EQ(to_hex(bytes(f.begin() + 6, f.end())), "01 03 00 00 00 04");
  // 1.5 as a double: 3F F8 00 00 00 00 00 00, least significant byte first.
  r.feed(tcp(tid(f), "01 03 08 00 00 00 00 00 00 F8 3F"));
  ASSERT_EQ(r.dest.values.size(), 1u);
  // The second item lies inside the first: register 1 is bytes 2 and 3 of the data, which are
  // zero, hence 0.0.
  EXPECT_EQ(r.dest.values[0].values, (std::vector<double>{1.5, 0.0}));
}

TEST(ModbusBlocks, StructureExtensionBeyondTheRequestLimitIsNeverPolled) {
  // The double at the last key needs three registers more. A count of 122 grows to 125, the most a
  // request may ask for, while 123 would become 126. The limit must be checked after the
  // extension, as the count by itself looks fine in both cases.
  for (uint16_t count : {122, 123}) {
    rig r;
    xqtm_mb_block& b = r.add(make_block(3, 0, 0, count, {}));
    xqtm_mb_entry e;
    e.kind = mb_kind_par;
    e.item_type = 11;  // a double: three more registers
    b.registers.insert({static_cast<uint16_t>(count - 1), e});
    r.start(mb_transport_tcp);
    const bytes f = r.poll(4);
    EXPECT_EQ(f.empty(), count == 123) << count;
    EXPECT_EQ(r.count("блок не опрашивается"), count == 123 ? 1 : 0) << count;
  }
}

TEST(ModbusBlocks, StructureDateValidOrInvalid) {
  struct row {
    std::string data;
    bool valid;
  };
  // Registers (high byte first): year 24, month, day 17, hour 10, minute 30, second 0.
  const row rows[] = {{"00 18 00 05 00 11 00 0A 00 1E 00 00", true},
                      {"00 18 00 0D 00 11 00 0A 00 1E 00 00", false},
                      {"00 18 00 02 00 1E 00 0A 00 1E 00 00", false},
                      {"00 18 00 05 00 11 00 18 00 1E 00 00", false}};
  for (const row& c : rows) {
    rig r;
    r.params.mbb2 = 1;
    xqtm_mb_block& b = r.add(make_block(3, 0, 0, 6, {}));
    for (uint16_t k = 0; k < 6; ++k) {
      xqtm_mb_entry e;
      e.kind = mb_kind_par;
      e.item_type = 5;
      // The parts 1 to 6 follow the registers: year, month, day, hour, minute, second. The year
      // has two digits, so 24 becomes 2024, and the result is taken as local time.
      e.date_part = static_cast<uint8_t>(k + 1);
      b.registers.insert({k, e});
    }
    r.start(mb_transport_tcp);
    const bytes req = r.poll();
    r.feed(tcp(tid(req), "01 03 0C " + c.data));
    ASSERT_EQ(r.dest.values.size(), 1u) << c.data;
    if (c.valid) {
      EXPECT_EQ(r.dest.values[0].time_ms, xqKIT::xq_time_from_local(2024, 5, 17, 10, 30, 0, 0));
      EXPECT_TRUE(r.has_line(
          " | MES | --> kp=1,fn=3,sz=12 [ 0:24 1:5 2:17 3:10 4:30 5:0 DT:2024.05.17 10:30:00 ]"));
    } else {
      // A bad date costs just the time: the values are still handed over, with 0 in its place.
      EXPECT_EQ(r.dest.values[0].time_ms, 0) << c.data;
      EXPECT_EQ(r.count(" | ERR | неверная дата структуры"), 1) << c.data;
      EXPECT_EQ(r.count(" | MES | --> kp=1,fn=3,sz=12 [ 0:24 "), 1) << c.data;
      // The error is logged while the decoded line is being put together. The closing bracket must
      // not end up as a line of its own after it.
      for (const std::string& l : r.lines()) EXPECT_NE(l.substr(0, 11), " | MES |  ]");
    }
  }
}

// ---- Writes ------------------------------------------------------------------------------------

// Runs the client on TCP until the first write frame, answering every read; the PDUs sent.
std::vector<std::string> run_until_write(rig& r, int rounds = 12) {
  std::vector<std::string> pdus;
  for (int i = 0; i < rounds; ++i) {
    const bytes f = r.poll(4);
    if (f.empty()) continue;
    const std::string pdu = to_hex(bytes(f.begin() + 6, f.end()));
    pdus.push_back(pdu);
    // Byte 7 is the function code, after six header bytes and the unit.
    if (f[7] != 3) break;
    r.feed(tcp(tid(f), "01 03 02 00 01"));
  }
  return pdus;
}

TEST(ModbusWrites, SingleAndMultipleFrames) {
  struct row {
    uint8_t mbb2, mbc4;
    xqtm_mb_write item;
    const char* pdu;
  };
  // The switched-on coil is FF 00, turned round by mbb2 0 like any register; -2 is FF FE and goes
  // out as FE FF. Coils are packed from the lowest bit: 1, 0, 1, 1 give 1 + 4 + 8 = 0D, and the
  // ninth coil starts a second byte. Two 32-bit values are 8 bytes either way, but the quantity is
  // 4 with mbc4 1 and 2 without.
  const row rows[] = {
      {0, 0, make_write(5, 1, 7, {1}), "01 05 00 07 00 FF"},
      {1, 0, make_write(5, 1, 7, {1}), "01 05 00 07 FF 00"},
      {1, 0, make_write(5, 1, 7, {0}), "01 05 00 07 00 00"},
      {1, 0, make_write(6, 3, 5, {0x1234}), "01 06 00 05 12 34"},
      {0, 0, make_write(6, 2, 5, {-2}), "01 06 00 05 FE FF"},
      {1, 0, make_write(16, 3, 0x10, {1, 2}), "01 10 00 10 00 02 04 00 01 00 02"},
      {1, 0, make_write(15, 1, 0x20, {1, 0, 1, 1}), "01 0F 00 20 00 04 01 0D"},
      {1, 0, make_write(15, 1, 0x20, {1, 0, 0, 0, 0, 0, 0, 0, 1}), "01 0F 00 20 00 09 02 01 01"},
      {1, 1, make_write(16, 4, 0x30, {1, -1}), "01 10 00 30 00 04 08 00 00 00 01 FF FF FF FF"},
      {1, 0, make_write(16, 4, 0x30, {1, -1}), "01 10 00 30 00 02 08 00 00 00 01 FF FF FF FF"},
  };
  for (const row& c : rows) {
    rig r;
    r.params.mbb2 = c.mbb2;
    r.params.mbb4 = 1;
    r.params.mbc4 = c.mbc4;
    r.add(make_block(3, 3, 0, 1, {0}));
    r.dest.scripted.push_back({c.item});
    r.start(mb_transport_tcp);
    const bytes f = r.poll();
    ASSERT_GT(f.size(), 6u) << c.pdu;
    EXPECT_EQ(to_hex(bytes(f.begin() + 6, f.end())), c.pdu);
    // The low byte of the MBAP length must equal what really follows the header.
    EXPECT_EQ(f[5], f.size() - 6);
  }
}

TEST(ModbusWrites, DelaysCountCycles) {
  struct row {
    uint8_t delay;
    std::vector<std::string> order;
  };
  // There is one block, so one read is one cycle. Delay 0 puts the write before the first read, 1
  // lets one read go ahead, and 2 lets two.
  const row rows[] = {{0, {"01 06 00 05 00 01"}},
                      {1, {"01 03 00 00 00 01", "01 06 00 05 00 01"}},
                      {2, {"01 03 00 00 00 01", "01 03 00 00 00 01", "01 06 00 05 00 01"}}};
  for (const row& c : rows) {
    rig r;
    r.params.mbb2 = 1;
    r.add(make_block(3, 3, 0, 1, {0}));
    r.dest.scripted.push_back({make_write(6, 3, 5, {1}, 0, c.delay)});
    r.start(mb_transport_tcp);
    EXPECT_EQ(run_until_write(r), c.order) << int(c.delay);
  }
}

TEST(ModbusWrites, CycleDoneIsHandedOnceAfterEveryCycle) {
  rig r;
  r.add(make_block(3, 3, 0, 1, {0}));
  r.start(mb_transport_tcp);
  run_until_write(r, 3);
  ASSERT_GE(r.dest.fills.size(), 3u);
  EXPECT_TRUE(r.dest.fills[0]);  // set at construction
  int set = 0;
  for (bool f : r.dest.fills) set += f ? 1 : 0;
  // Three reads are answered, but the third is answered in the last round and its cycle has not
  // been handed on yet. More than 3 would mean that one cycle was reported twice.
  EXPECT_EQ(set, 3);  // the start and the two completed cycles
}

TEST(ModbusWrites, ConfirmationExceptionAndLoss) {
  struct row {
    std::string answer;  // empty: no answer
    xqtm_mb_write_result result;
    std::string line;
  };
  // The answers all carry the right transaction id, so what decides is their content. A
  // confirmation must repeat unit, function and address and have the full length; 86 is function 6
  // with the exception bit. Anything else that comes instead settles the write as lost, so the
  // sender never waits for an outcome without end.
  const row rows[] = {
      {"01 06 00 05 00 01", xqtm_mb_write_result::confirmed, " | MES | --> kp=1,fn=6,addr=5 - квитанция"},
      {"01 86 02", xqtm_mb_write_result::exception, " | ERR | err=2 - ILLEGAL DATA ADDRESS"},
      {"", xqtm_mb_write_result::lost, ""},
      {"01 06 00 06 00 01", xqtm_mb_write_result::lost, " | ERR | неверный адрес записи 6"},
      {"02 06 00 05 00 01", xqtm_mb_write_result::lost, " | ERR | неверный адрес: 2"},
      {"01 06 00 05", xqtm_mb_write_result::lost, " | ERR | неверная длина кадра 4"},
      // A read answer's function code does not confirm the write.
      {"01 03 00 05 00 01", xqtm_mb_write_result::lost, " | ERR | неверная функция 3"},
  };
  for (const row& c : rows) {
    rig r;
    r.params.mbb2 = 1;
    r.add(make_block(3, 3, 0, 1, {0}));
    r.dest.scripted.push_back({make_write(6, 3, 5, {1}, 42)});
    r.start(mb_transport_tcp);
    const bytes f = r.poll();
    ASSERT_EQ(f.at(7), 6);
    if (c.answer.empty()) {
      r.feed(bytes());
    } else {
      r.feed(tcp(tid(f), c.answer));
    }
    r.poll();  // the next request settles an unanswered write
    // Exactly one result per write: a refused answer that settled it at once must not be followed
    // by a second result when the next request goes out.
    ASSERT_EQ(r.dest.done.size(), 1u) << c.answer;
    EXPECT_EQ(r.dest.done[0].first, 42u);
    EXPECT_EQ(r.dest.done[0].second, c.result) << c.answer;
    if (!c.line.empty()) {
      EXPECT_TRUE(r.has_line(c.line)) << c.line;
    }
    if (c.result == xqtm_mb_write_result::exception) {
      ASSERT_EQ(r.dest.exceptions.size(), 1u);
      EXPECT_EQ(r.dest.exceptions[0].second, 2);
    }
  }
}

TEST(ModbusWrites, QueuedAndUnansweredItemsAreLostOnDestruction) {
  rig r;
  r.add(make_block(3, 3, 0, 1, {0}));
  r.dest.scripted.push_back({make_write(6, 3, 5, {1}, 1), make_write(6, 3, 6, {1}, 2)});
  r.start(mb_transport_tcp);
  // The first item has been sent and waits for its answer, and the second is still queued.
  // Destruction has to settle both, so that whoever set the tags hears about each of them.
  ASSERT_EQ(r.poll().at(7), 6);
  r.parser.reset();
  ASSERT_EQ(r.dest.done.size(), 2u);
  for (const auto& d : r.dest.done) EXPECT_EQ(d.second, xqtm_mb_write_result::lost);
}

TEST(ModbusWrites, NonFittingValuesRefusedOrSaturated) {
  struct row {
    bool saturate;
    uint8_t type;
    double value;
    const char* pdu;  // null: refused
  };
  // 70000 is above 65535 and becomes FF FF when clamped, -40000 becomes -32768 = 80 00, and NaN
  // becomes 0. 65535 in a signed item is not an error: the 16 bits FF FF can hold it, so it goes
  // out unclamped.
  const row rows[] = {{false, 3, 70000, nullptr},  {true, 3, 70000, "01 06 00 05 FF FF"},
                      {false, 2, NAN, nullptr},     {true, 2, NAN, "01 06 00 05 00 00"},
                      {false, 2, -40000, nullptr},  {true, 2, -40000, "01 06 00 05 80 00"},
                      {false, 2, 65535, "01 06 00 05 FF FF"}};
  for (const row& c : rows) {
    rig r;
    r.params.mbb2 = 1;
    r.add(make_block(3, 3, 0, 1, {0}));
    xqtm_mb_write w = make_write(6, c.type, 5, {c.value}, 9);
    w.saturate = c.saturate;
    r.dest.scripted.push_back({w});
    r.start(mb_transport_tcp);
    const bytes f = r.poll();
    if (c.pdu != nullptr) {
      EXPECT_EQ(to_hex(bytes(f.begin() + 6, f.end())), c.pdu);
      // The write is on its way and has no answer yet, so no result is due.
      EXPECT_TRUE(r.dest.done.empty());
    } else {
      EXPECT_EQ(f.at(7), 3) << c.value;  // the read goes out instead
      // A refused item is settled at once, without a frame. Its turn is not wasted, as the read
      // goes out in the same poll.
      ASSERT_EQ(r.dest.done.size(), 1u);
      EXPECT_EQ(r.dest.done[0].second, xqtm_mb_write_result::lost);
      EXPECT_EQ(r.count(" | ERR | недопустимое значение"), 1);
      EXPECT_EQ(r.count("addr 5"), 1);
    }
  }
}

TEST(ModbusWrites, LongItemsAreCut) {
  struct row {
    uint8_t type, mbc4;
    size_t n;
    int limit;
    const char* head;  // fn, address, quantity, byte count
  };
  // The byte count is a single byte, and the limits keep it below 256. 123 registers are 246 = F6
  // bytes, 61 values of four bytes are 244 = F4, and 1968 coils are 246 again. With mbc4 1 the 61
  // values are announced as 122 = 7A registers. The values beyond the limit are left out and one
  // warning tells of it.
  const row rows[] = {{3, 0, 130, 123, "01 10 00 00 00 7B F6"},
                      {4, 0, 70, 61, "01 10 00 00 00 3D F4"},
                      {4, 1, 70, 61, "01 10 00 00 00 7A F4"},
                      {1, 0, 2000, 1968, "01 0F 00 00 07 B0 F6"}};
  for (const row& c : rows) {
    rig r;
    r.params.mbc4 = c.mbc4;
    r.add(make_block(3, 3, 0, 1, {0}));
    r.dest.scripted.push_back(
        {make_write(c.type == 1 ? 15 : 16, c.type, 0, std::vector<double>(c.n, 1.0))});
    r.start(mb_transport_tcp);
    const bytes f = r.poll();
    ASSERT_GT(f.size(), 13u);
    EXPECT_EQ(to_hex(bytes(f.begin() + 6, f.begin() + 13)), c.head);
    // Six header bytes and seven up to the byte count make 13; after them there must be exactly
    // the announced data.
    EXPECT_EQ(f.size(), 13u + f[12]);
    EXPECT_EQ(r.count(" | WAR | максимальное количество значений " + std::to_string(c.limit)), 1);
  }
}

// ---- ASCII -------------------------------------------------------------------------------------

TEST(ModbusAscii, RequestTextAndAnswerLine) {
  rig r;
  r.params.mbb2 = 1;
  r.add(make_block(3, 2, 0, 10, {0}));
  r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
  r.start(mb_transport_ascii);
  const bytes first = r.poll();
  // The check byte makes the sum of all bytes zero: 01 + 03 + 0A = 0E, and 100 - 0E = F2 in hex.
  // The shorter request adds up to 07 and gives F9.
  EXPECT_EQ(std::string(first.begin(), first.end()), ":01030000000AF2\r\n");
  r.feed(bytes());
  const bytes second = r.poll();
  EXPECT_EQ(std::string(second.begin(), second.end()), ":010300000003F9\r\n");
  // The line is cut before its check byte. In ASCII it is the line end that completes a frame, so
  // the first piece gives no values and no error.
  r.feed(std::string(":01030612340001FFFF"));
  EXPECT_TRUE(r.dest.values.empty());
  r.feed(std::string("B1\r\n"));
  ASSERT_EQ(r.dest.values.size(), 1u);
  EXPECT_EQ(r.dest.values[0].values, (std::vector<double>{4660, 1, -1}));
}

TEST(ModbusAscii, AnswerWithoutARequestIsNotExpected) {
  rig r;
  r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
  r.start(mb_transport_ascii);
  // The line itself is correct and fits the block. With no request sent there is nothing it could
  // answer, so it must not be decoded.
  r.feed(std::string(":01030612340001FFFFB1\r\n"));
  EXPECT_TRUE(r.dest.values.empty());
  EXPECT_EQ(r.count(" | ERR | такие данные не ожидаются"), 1);
}

TEST(ModbusAscii, RefusedLines) {
  struct row {
    std::string line;
    std::string error;
  };
  // In turn: lower-case digits, a wrong check byte, an odd number of digits, a letter that is no
  // hex digit, and a missing colon. Without the colon no line has begun, so the bytes are thrown
  // away with a warning instead of an error.
  const row rows[] = {{":01030612340001ffffb1\r\n", " | ERR | ошибка формата"},
                      {":01030612340001FFFFB2\r\n", " | ERR | ошибка CRC"},
                      {":01030612340001FFFFB\r\n", " | ERR | ошибка формата"},
                      {":01030612340001FGFFB1\r\n", " | ERR | ошибка формата"},
                      {"01030612340001FFFFB1\r\n", " | WAR | сброс буфера приема"}};
  for (const row& c : rows) {
    rig r;
    r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
    r.start(mb_transport_ascii);
    r.poll();
    r.feed(c.line);
    EXPECT_TRUE(r.dest.values.empty()) << c.line;
    EXPECT_EQ(r.count(c.error), 1) << c.line;
  }
}

TEST(ModbusAscii, BegunLineDroppedAfterTheAnswerWaitOrWhenTheAreaIsFull) {
  {
    rig r;
    r.params.answer_timeout_ms = 500;
    r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
    r.start(mb_transport_ascii);
    r.poll();
    r.feed(std::string(":010306"));
    // The pause between characters has run out, but the line is not dropped yet: the parser goes
    // over to the longer answer wait of 500 ms. The next silent round drops it and makes way for a
    // new request.
    EXPECT_TRUE(r.feed(bytes()).empty());
    EXPECT_EQ(r.parser->timeout_ms(), 500);
    EXPECT_EQ(r.count("сброс буфера приема"), 0);
    const bytes next = r.poll();
    EXPECT_EQ(r.count(" | WAR | сброс буфера приема"), 1);
    EXPECT_EQ(std::string(next.begin(), next.end()), ":010300000003F9\r\n");
  }
  {
    rig r;
    r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
    r.start(mb_transport_ascii);
    r.poll();
    // Fills the area to the last byte without a line end. No further byte could be received, so
    // waiting would never end; the content must go at once and the space be given back.
    std::string junk = ":" + std::string(static_cast<size_t>(r.parser->recv_space() - 1), '0');
    r.feed(junk);
    EXPECT_EQ(r.count(" | WAR | сброс буфера приема"), 1);
    EXPECT_GT(r.parser->recv_space(), 500);
  }
}

TEST(ModbusAscii, HexByteReaderTakesUpperCaseOnly) {
  uint8_t b = 0;
  EXPECT_TRUE(modbus_hex_byte_read("F2", b));
  EXPECT_EQ(b, 0xF2);
  EXPECT_TRUE(modbus_hex_byte_read("09", b));
  EXPECT_EQ(b, 0x09);
  // The colon comes right after 9 in the character table, so a range check that is off by one
  // would let "1:" through.
  for (const char* bad : {"f2", "0g", " 1", "1:"}) EXPECT_FALSE(modbus_hex_byte_read(bad, b)) << bad;
}

TEST(ModbusFactory, UnknownTransportGivesNoParser) {
  fake_destination dest;
  xqtm_mb_params params;
  // A number outside the known transports gives null and not a default client. The destination
  // must not see a start, because no stop would ever follow.
  EXPECT_EQ(xqtm_mb_make_client(3, params, dest), nullptr);
  EXPECT_EQ(xqtm_mb_make_client(-1, params, dest), nullptr);
  EXPECT_EQ(dest.starts, 0);
}

// ---- Mends of the review ------------------------------------------------------------------------

TEST(ModbusRtu, ListenSplitAnswerAcceptedAfterTheLinkWentDown) {
  rig r;
  r.params.mbb2 = 1;
  r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
  r.start(mb_transport_rtu);
  r.parser->set_listen_mode(1);
  // Nine requests of another master without answers: the link goes down at the ninth.
  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(r.feed(hex("01 03 00 00 00 03 05 CB")).empty());
    for (int k = 0; k < 3; ++k) r.feed(bytes());
  }
  EXPECT_EQ(r.link.history, (std::vector<bool>{true, false}));
  // The answer comes in two pieces while the link is reported down. A round with an incomplete
  // answer must keep the first piece in that state too; dropping it would leave the second to fail
  // its CRC and the link could not recover.
  r.feed(hex("01 03 06 12 34"));
  r.feed(hex("00 01 FF FF C3 B3"));
  ASSERT_EQ(r.dest.values.size(), 1u);
  EXPECT_EQ(r.dest.values[0].values, (std::vector<double>{4660, 1, -1}));
  EXPECT_EQ(r.count("ошибка CRC"), 0);
}

TEST(ModbusRtu, ReadExceptionsCountAsUnanswered) {
  rig r;
  r.add(make_block(3, 2, 0, 2, {0, 1}));
  r.start(mb_transport_rtu);
  const std::string request = "01 03 00 00 00 02 C4 0B";
  ASSERT_EQ(to_hex(r.poll()), request);
  r.feed(hex("01 03 04 00 01 00 02 2A 32"));
  ASSERT_EQ(to_hex(r.poll()), request);
  EXPECT_EQ(r.link.history, (std::vector<bool>{true}));
  for (int i = 2; i <= 9; ++i) {
    // An exception proves that something is there, but gives no data. It therefore does not
    // restart the count of unanswered requests: eight of them after the one good answer lead to
    // the link being reported down at the ninth request, as with silence.
    r.feed(hex("01 83 02 C0 F1"));
    ASSERT_EQ(to_hex(r.poll()), request) << i;
    EXPECT_EQ(r.link.history.size(), i < 9 ? 1u : 2u) << i;
  }
  EXPECT_EQ(r.link.history, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.dest.exceptions.size(), 8u);
  EXPECT_EQ(r.dest.values.size(), 1u);
}

TEST(ModbusRtu, WriteFrameWithItsCrcConfirmedOrRefused) {
  struct row {
    const char* answer;
    xqtm_mb_write_result result;
  };
  const row rows[] = {{"01 06 00 05 00 01 58 0B", xqtm_mb_write_result::confirmed},
                      {"01 86 02 C3 A1", xqtm_mb_write_result::exception}};
  for (const row& c : rows) {
    rig r;
    r.params.mbb2 = 1;
    r.add(make_block(3, 3, 0, 1, {0}));
    r.dest.scripted.push_back({make_write(6, 3, 5, {1}, 7)});
    r.start(mb_transport_rtu);
    // For function 6 the confirmation repeats the request byte for byte, CRC included, so the
    // first row's answer equals the frame sent.
    EXPECT_EQ(to_hex(r.poll()), "01 06 00 05 00 01 58 0B");
    r.feed(hex(c.answer));
    ASSERT_EQ(r.dest.done.size(), 1u) << c.answer;
    EXPECT_EQ(r.dest.done[0].second, c.result) << c.answer;
    EXPECT_EQ(r.dest.exceptions.size(), c.result == xqtm_mb_write_result::exception ? 1u : 0u);
  }
}

TEST(ModbusTcp, MbapLength254TakenAnd255Refused) {
  struct row {
    int length;
    const char* error;
  };
  // 254 is the largest length the header check lets through. The frame is then refused for its
  // byte count 251 = 254 - 3, since one register was asked for; that error shows it got past the
  // header. With 255 it stops at the header and the byte count is not looked at.
  for (const row& c : {row{254, " | ERR | неверный счетчик байт 251"},
                       row{255, " | ERR | неверный заголовок MBAP: протокол 0, длина 255"}}) {
    rig r;
    r.add(make_block(3, 3, 0, 1, {0}));
    r.start(mb_transport_tcp);
    const bytes req = r.poll();
    // Unit, function, byte count, then the data up to the length.
    std::string pdu = "01 03 " + to_hex(bytes{static_cast<uint8_t>(c.length - 3)});
    for (int i = 0; i < c.length - 3; ++i) pdu += " 00";
    r.feed(tcp(tid(req), pdu));
    EXPECT_EQ(r.count(c.error), 1) << c.length;
    EXPECT_EQ(r.count("неверный заголовок MBAP"), c.length == 255 ? 1 : 0);
    EXPECT_TRUE(r.dest.values.empty());
  }
}

// 64-bit structure items are printed exactly, at and beyond 2^53, 2^63 and 2^64 - 1.
TEST(ModbusBlocks, Structure64BitItemsPrintedFromTheirBytes) {
  struct row {
    const char* data;  // uint64 at key 0, int64 at key 4, least significant byte first
    const char* text;
  };
  // A double cannot hold 2^53 + 1 = 9007199254740993, so text made from the entry's value would
  // show a neighbour of it. In the third row the lowest byte 7F makes the unsigned value 128 below
  // the maximum and the signed one -129. Other rows hold both ends of the signed range.
  const row rows[] = {
      {"FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF", "0:18446744073709551615 4:-1"},
      {"FF FF FF FF FF FF FF 7F FF FF FF FF FF FF FF 7F",
       "0:9223372036854775807 4:9223372036854775807"},
      {"7F FF FF FF FF FF FF FF 7F FF FF FF FF FF FF FF", "0:18446744073709551487 4:-129"},
      {"01 00 00 00 00 00 20 00 00 00 00 00 00 00 00 80",
       "0:9007199254740993 4:-9223372036854775808"},
  };
  for (const row& c : rows) {
    rig r;
    xqtm_mb_block& b = r.add(make_block(3, 0, 0, 8, {}));
    // The uint64 takes registers 0 to 3 and the int64 registers 4 to 7, which fill the 8
    // registers, so the block is not extended.
    for (const auto& [key, type] : {std::pair<uint16_t, uint8_t>{0, 9}, {4, 8}}) {
      xqtm_mb_entry e;
      e.kind = mb_kind_par;
      e.item_type = type;
      b.registers.insert({key, e});
    }
    r.start(mb_transport_tcp);
    const bytes req = r.poll();
    r.feed(tcp(tid(req), std::string("01 03 10 ") + c.data));
    ASSERT_EQ(r.dest.values.size(), 1u) << c.data;
    EXPECT_TRUE(r.has_line(std::string(" | MES | --> kp=1,fn=3,sz=16 [ ") + c.text + " ]"))
        << c.text;
  }
}

TEST(ModbusAscii, RepeatedLineWithNothingOutstandingIsNotDecoded) {
  rig r;
  r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
  r.add(make_block(3, 2, 10, 3, {10, 11, 12}));
  r.start(mb_transport_ascii);
  const std::string answer = ":01030612340001FFFFB1\r\n";
  const std::vector<std::string> requests = {":010300000003F9\r\n", ":0103000A0003EF\r\n",
                                             ":010300000003F9\r\n"};
  // A cycle brings the link up; the answer of the next cycle's first block leaves it current
  // while the round after the answer holds the line without a request.
  for (const std::string& request : requests) {
    const bytes sent = r.poll();
    ASSERT_EQ(std::string(sent.begin(), sent.end()), request);
    EXPECT_TRUE(r.feed(answer).empty());
  }
  ASSERT_EQ(r.dest.values.size(), 3u);
  EXPECT_TRUE(r.link.state);
  // The repeated line is refused, and the round goes on to the next request.
  const bytes next = r.feed(answer);
  EXPECT_EQ(r.dest.values.size(), 3u);
  EXPECT_EQ(r.count(" | ERR | такие данные не ожидаются"), 1);
  ASSERT_EQ(std::string(next.begin(), next.end()), ":0103000A0003EF\r\n");
  r.feed(answer);
  EXPECT_EQ(r.dest.values.size(), 4u);
  // Both blocks are given the same text, so the block pointer is what shows that the answer went
  // to the right one.
  EXPECT_EQ(r.dest.values[3].block, r.owned[1].get());
}

TEST(ModbusAscii, ShortBegunLineGetsTheAnswerWait) {
  // One or two characters are less than a single byte of data, but a colon has begun a line.
  // Taking them for silence would send a new request into the answer that is just arriving.
  for (const char* head : {":", ":0"}) {
    rig r;
    r.params.answer_timeout_ms = 500;
    r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
    r.start(mb_transport_ascii);
    r.poll();
    const std::string line = ":01030612340001FFFFB1\r\n";
    r.feed(std::string(head));
    EXPECT_TRUE(r.feed(bytes()).empty()) << head;  // a gap: the answer wait, no new request
    EXPECT_EQ(r.parser->timeout_ms(), 500) << head;
    // Feeds what is missing after the head, so the two pieces make the whole line.
    r.feed(line.substr(std::strlen(head)));
    EXPECT_EQ(r.dest.values.size(), 1u) << head;
    EXPECT_EQ(r.count("сброс буфера приема"), 0) << head;
  }
  // Without the rest the begun line goes after the wait.
  rig r;
  r.params.answer_timeout_ms = 500;
  r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
  r.start(mb_transport_ascii);
  r.poll();
  r.feed(std::string(":"));
  EXPECT_TRUE(r.feed(bytes()).empty());
  const bytes next = r.poll();
  EXPECT_EQ(std::string(next.begin(), next.end()), ":010300000003F9\r\n");
  EXPECT_EQ(r.count(" | WAR | сброс буфера приема"), 1);
}

TEST(ModbusAreas, LentAreasTooSmallForTheLargestFrameAreRefused) {
  struct row {
    int transport;
    int size;
    int accepted;
  };
  // The neighbouring sizes show the limits: 262 bytes are enough for RTU and 261 are not, and
  // ASCII needs 1034 since it spends two characters on a byte.
  const row rows[] = {{mb_transport_rtu, 1, 0},     {mb_transport_rtu, 261, 0},
                      {mb_transport_rtu, 262, 1},   {mb_transport_tcp, 8, 0},
                      {mb_transport_tcp, 262, 1},   {mb_transport_ascii, 64, 0},
                      {mb_transport_ascii, 1033, 0}, {mb_transport_ascii, 1034, 1}};
  for (const row& c : rows) {
    // Declared before the rig, so they are destroyed after it: the parser may use the lent areas
    // up to its own end.
    bytes rx(static_cast<size_t>(c.size));
    bytes tx(static_cast<size_t>(c.size));
    rig r;
    r.params.mbb2 = 1;
    r.add(make_block(3, 2, 0, 3, {0, 1, 2}));
    r.start(c.transport);
    EXPECT_EQ(r.parser->set_frame_extras(rx.data(), c.size, tx.data(), c.size), c.accepted)
        << c.transport << " " << c.size;
    const bytes req = r.poll();
    const uint8_t* in = r.parser->recv_buf();
    // A refused pair must leave the parser on its own areas, and an accepted one must really be
    // used. The request and answer after this check that it works in both cases.
    const bool lent = in >= rx.data() && in < rx.data() + c.size;
    EXPECT_EQ(lent, c.accepted == 1) << c.transport << " " << c.size;
    if (c.transport == mb_transport_rtu) {
      EXPECT_EQ(to_hex(req), "01 03 00 00 00 03 05 CB");
      r.feed(hex("01 03 06 12 34 00 01 FF FF C3 B3"));
    } else if (c.transport == mb_transport_tcp) {
      EXPECT_EQ(to_hex(bytes(req.begin() + 6, req.end())), "01 03 00 00 00 03");
      r.feed(tcp(tid(req), "01 03 06 12 34 00 01 FF FF"));
    } else {
      EXPECT_EQ(std::string(req.begin(), req.end()), ":010300000003F9\r\n");
      r.feed(std::string(":01030612340001FFFFB1\r\n"));
    }
    ASSERT_EQ(r.dest.values.size(), 1u) << c.transport << " " << c.size;
    EXPECT_EQ(r.dest.values[0].values, (std::vector<double>{4660, 1, -1}));
  }
}

// The "mbpause" sleep comes after the destination's turn is given back, before the request
// goes out.
TEST(ModbusTiming, RequestPauseIsTakenOutsideTheTurn) {
  for (int transport : {mb_transport_rtu, mb_transport_tcp, mb_transport_ascii}) {
    rig r;
    r.params.request_pause_ms = 60;
    r.add(make_block(3, 3, 0, 1, {0}));
    r.start(transport);
    bytes req;
    std::chrono::steady_clock::time_point returned;
    for (int i = 0; i < 12 && req.empty(); ++i) {
      // process is called directly and not through feed, so that the time is taken as soon as it
      // returns. A round that sends nothing is repeated, and the times of the round that made the
      // request are the ones that count.
      r.last = r.parser->process(0);
      returned = std::chrono::steady_clock::now();
      EXPECT_EQ(r.dest.turn_depth, 0);
      req = r.take();
    }
    ASSERT_FALSE(req.empty()) << transport;
    // left_turn is stamped when the turn is given back, so the pause must lie between the two
    // times. A sleep inside the turn would leave almost no difference here. The 10 ms below the
    // set pause are slack for the clocks.
    EXPECT_GE(returned - r.dest.left_turn, std::chrono::milliseconds(50)) << transport;
  }
}

// A valid answer and the next rounds cost no heap allocation with the decoded lines off.
TEST(ModbusBlocks, NoTextIsMadeWithTheDecodedLinesOff) {
  // The base class copies values into vectors, which would allocate inside the counted window and
  // hide what the parser does. These overrides do no more than count.
  class counting_destination : public fake_destination {
  public:
    void on_values(xqtm_mb_block&, int64_t) override { ++answers; }
    void fill_writes(xqtm_mb_write_queue&, bool) override {}
    int answers = 0;
  };
  counting_destination dest;
  auto plain = make_block(3, 2, 0, 3, {0, 1, 2});
  auto bits = make_block(1, 1, 0, 20, {0, 5, 19});
  auto wide = make_block(3, 5, 0, 2, {0, 2});
  // A valid date in registers 0 to 5, then items of every type at register 6.
  auto structure = make_block(3, 0, 0, 10, {});
  for (uint8_t part = 1; part <= 6; ++part) {
    xqtm_mb_entry e;
    e.kind = mb_kind_par;
    e.item_type = 5;
    e.date_part = part;
    structure->registers.insert({static_cast<uint16_t>(part - 1), e});
  }
  for (uint8_t type = 1; type <= 11; ++type) {
    xqtm_mb_entry e;
    e.kind = mb_kind_par;
    e.item_type = type;
    structure->registers.insert({6, e});
  }
  // The blocks are polled in this order, but the loop below picks the answer by the request and
  // does not rely on it.
  dest.list = {plain.get(), bits.get(), wide.get(), structure.get()};
  const std::vector<std::string> answers = {"01 03 06 12 34 00 01 FF FF", "01 01 03 21 00 08",
                                            "01 03 08 00 00 00 01 00 00 00 02",
                                            "01 03 14 00 18 00 05 00 11 00 0A 00 1E 00 00 "
                                            "FF FF FF FF FF FF FF FF"};
  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  ASSERT_TRUE(log.open(dir.file("mb.log"), 10000000, 0));
  xqtm_mb_params params;
  params.unit = 1;
  params.mbb2 = 1;
  params.log = &log;
  params.dump_level = 0;
  // Declared last, so it is destroyed first, while the log, the blocks and the destination it
  // points to still exist.
  std::unique_ptr<xqKIT::xq_buf_parser> parser(
      xqtm_mb_make_client(mb_transport_tcp, params, dest));
  // Two full cycles, so that rounds after the first answers, with the link coming up, are measured
  // as well.
  for (size_t i = 0; i < 2 * answers.size(); ++i) {
    bytes req;
    for (int k = 0; k < 6 && req.empty(); ++k) {
      parser->process(0);
      if (parser->send_len() > 0) {
        req.assign(parser->send_buf(), parser->send_buf() + parser->send_len());
      }
      parser->sent();
    }
    ASSERT_GE(req.size(), 12u);
    // By the request: function 1, else the count field (3 plain, 2 wide, 10 the structure).
    const size_t which = req[7] == 1 ? 1 : req[11] == 3 ? 0 : req[11] == 2 ? 2 : 3;
    const bytes answer = tcp(tid(req), answers[which]);
    std::memcpy(parser->recv_buf(), answer.data(), answer.size());
    allocations = 0;
    allocations_counted = true;
    parser->process(static_cast<int>(answer.size()));
    // Counting stops before the check, because the text that EXPECT_EQ may build on failure
    // allocates too.
    allocations_counted = false;
    EXPECT_EQ(allocations, 0) << to_hex(answer);
  }
  // Without this the test would also pass if the answers were refused and nothing had been
  // decoded.
  EXPECT_EQ(dest.answers, static_cast<int>(2 * answers.size()));
}

}  // namespace
