// The shared body of the Modbus client fuzz targets (RTU, TCP, ASCII): a client of the transport
// with blocks of every value type (bits, bits of registers, 16-bit, 32-bit with both key steps,
// floats, a structure with items of all eleven types and the date parts, function 72) and a few
// write items, fed the input as answers. The first byte chooses the orders ("mbb2", "mbb4",
// "mbc4") and whether the client listens; then each chunk is preceded by one byte: its low six
// bits + 1 give the length, bit 6 asks for a pass without input first, bit 7 for a line level
// of 1 before the pass. The parser's output is taken after every pass. The first byte of each
// chunk also steers the destination: now and then a block's start moves (update_addresses asks
// for a new preparation) and blocks get locked, unlocked or skipped. The client logs into a file
// of a temporary folder (one per process) with hex frames and decoded lines on, so the text of
// every decoder and write runs too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "devices/modbus/xqtm_mb.h"
#include "foundation/xq_log.h"
#include "fuzz/fuzz_log.h"

namespace mb_fuzz {

class destination : public xqtm_mb_destination {
public:
  const std::vector<xqtm_mb_block*>& blocks() override { return list; }
  void on_values(xqtm_mb_block&, int64_t) override {}
  void fill_writes(xqtm_mb_write_queue& queue, bool) override {
    if (++fills % 3 != 0) return;
    xqtm_mb_write single;
    single.function = static_cast<uint8_t>(fills % 2 != 0 ? 5 : 6);
    single.type = static_cast<uint8_t>(1 + fills % 6);
    single.address = static_cast<uint16_t>(fills);
    single.values = {static_cast<double>(fills) * 1000.5};
    single.tag = 1;
    queue.push_back(single);
    xqtm_mb_write multiple;
    multiple.function = static_cast<uint8_t>(fills % 2 != 0 ? 15 : 16);
    multiple.type = static_cast<uint8_t>(1 + (fills / 2) % 6);
    multiple.address = 100;
    multiple.values.assign(static_cast<size_t>(fills % 70), -3.25);
    multiple.saturate = (fills & 4) != 0;
    multiple.delay = static_cast<uint8_t>(fills % 3);
    multiple.tag = 2;
    queue.push_back(multiple);
  }
  // Bits 2 and 3 set: the block chosen by bits 4 to 7 moves one register up or (bit 1) down.
  int update_addresses() override {
    if ((bits & 0x0C) != 0x0C || list.empty()) return 0;
    xqtm_mb_block* b = list[(bits >> 4) % list.size()];
    b->start = static_cast<uint16_t>(b->start + ((bits & 2) != 0 ? -1 : 1));
    b->expected = 0;
    return 1;
  }
  void on_exception(xqtm_mb_block*, int) override {}
  // The block chosen by bits 5 to 7 takes bit 0 as its lock and bit 1 (with bit 4) as its skip.
  void update_locks() override {
    if (list.empty()) return;
    xqtm_mb_block* b = list[(bits >> 5) % list.size()];
    b->lock = bits & 1;
    b->skip = (bits & 0x12) == 0x12 ? 1 : 0;
  }
  void on_write_done(const xqtm_mb_write&, xqtm_mb_write_result) override {}
  void mb_start() override {}
  void mb_stop() override {}

  std::vector<xqtm_mb_block*> list;
  int fills = 0;
  uint8_t bits = 0;
};


inline void add_block(std::vector<std::unique_ptr<xqtm_mb_block>>& owned, uint8_t fn,
                      uint8_t type, uint16_t start, uint16_t count, uint8_t bit_word,
                      uint8_t step) {
  auto b = std::make_unique<xqtm_mb_block>();
  b->function = fn;
  b->type = type;
  b->start = start;
  b->count = count;
  b->bit_word = bit_word;
  b->step = step;
  for (uint16_t k = 0; k < count; k += 2) {
    xqtm_mb_entry e;
    e.is_signed = (k & 2) != 0;
    b->registers.insert({static_cast<uint16_t>(start + k), e});
  }
  owned.push_back(std::move(b));
}

inline int run(int transport, const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  destination dest;
  std::vector<std::unique_ptr<xqtm_mb_block>> owned;
  add_block(owned, 1, 1, 0, 20, 0, 2);
  add_block(owned, 3, 1, 0, 40, 1, 2);
  add_block(owned, 3, 2, 0, 8, 0, 2);
  add_block(owned, 4, 3, 10, 8, 0, 2);
  add_block(owned, 3, 4, 0, 4, 0, 2);
  add_block(owned, 3, 5, 0, 4, 0, 4);
  add_block(owned, 3, 6, 0, 4, 0, 2);
  add_block(owned, 72, 3, 0, 2, 0, 2);
  {
    auto s = std::make_unique<xqtm_mb_block>();
    s->function = 3;
    s->type = 0;
    s->start = 0;
    uint16_t key = 0;
    uint16_t last = 0;
    for (uint8_t t = 1; t <= 11; ++t) {
      last = key;
      xqtm_mb_entry e;
      e.kind = mb_kind_par;
      e.item_type = t;
      e.index = static_cast<uint8_t>(t == 1 ? 7 : t % 2);
      e.date_part = static_cast<uint8_t>(t <= 6 ? t : 0);
      s->registers.insert({key, e});
      key = static_cast<uint16_t>(key + (t >= 8 && t != 10 ? 4 : t >= 6 ? 2 : 1));
    }
    s->count = static_cast<uint16_t>(last + 1);  // the engine extends it for the double
    owned.push_back(std::move(s));
  }
  for (auto& b : owned) dest.list.push_back(b.get());

  xqtm_mb_params params;
  params.unit = 1;
  params.mbb2 = data[0] & 1;
  params.mbb4 = (data[0] >> 1) & 3;
  params.mbc4 = (data[0] >> 3) & 1;
  params.dump_level = 3;
  params.log = fuzz_log();
  std::unique_ptr<xqKIT::xq_buf_parser> parser(xqtm_mb_make_client(transport, params, dest));
  if (!parser) return 0;
  if ((data[0] & 0x10) != 0) parser->set_listen_mode(1);
  if ((data[0] & 0x20) != 0) parser->set_speed(9600);
  size_t at = 1;
  auto take = [&] {
    if (parser->send_len() > 0) parser->sent();
  };
  parser->process(0);
  take();
  while (at < size) {
    const uint8_t control = data[at++];
    if ((control & 0x40) != 0) {
      parser->process(0);
      take();
    }
    if ((control & 0x80) != 0) parser->set_line_state(1);
    if (at < size) dest.bits = data[at];
    size_t n = static_cast<size_t>(control & 0x3F) + 1;
    if (n > size - at) n = size - at;
    const int space = parser->recv_space();
    if (space < 1) {
      parser->process(0);
      take();
      continue;
    }
    if (n > static_cast<size_t>(space)) n = static_cast<size_t>(space);
    std::memcpy(parser->recv_buf(), data + at, n);
    at += n;
    parser->process(static_cast<int>(n));
    take();
    parser->set_line_state(0);
  }
  parser->process(0);
  take();
  return 0;
}

}  // namespace mb_fuzz
