// Fuzz target of the Granit controlled station's receive path: any byte stream, split over
// reads as the input says, is taken as control-station frames (requests, receipts, line polls,
// commands) and answered, refused or dropped without a crash, a read or write beyond the
// receive or send areas, or undefined behaviour. The station has a TS block, a normal and an
// extended TI block (values of every range written between the passes, so the saturation and
// the answers' escaping run) and a few commands; it logs hex frames and decoded lines into a
// file of a temporary folder. The first byte chooses the line speed; then each chunk is
// preceded by one byte: its low seven bits + 1 give the length, bit 7 asks for a pass without
// input after it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "devices/granit/granit_blocks.h"
#include "devices/granit/granit_engine.h"
#include "fuzz/fuzz_log.h"

namespace {

struct owner : granit::station_owner {
  void link(bool ok) override { up = ok; }
  bool command(int block, int group, int object, bool on, int& afb) override {
    if (block < 1 || block > 2 || group < 0 || group > 136 || object < 0 || object > 8) {
      __builtin_trap();
    }
    (void)on;
    if (object == 0) return false;
    afb = (group + object) % 16;
    return true;
  }
  bool up = false;
};

const double k_values[] = {0.0, 1.0, -1.0, 255.5, 300.0, -40000.0, 40000.0, 1e300,
                           std::numeric_limits<double>::quiet_NaN()};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  granit::blocks images;
  images.add_block(0, granit::item_kind::ts);
  images.add_block(3, granit::item_kind::ti);
  images.add_block(9, granit::item_kind::ti_ext);
  for (int i = 0; i < 64; ++i) images.add_position(0, granit::item_kind::ts);
  for (int i = 0; i < 32; ++i) images.add_position(3, granit::item_kind::ti);
  for (int i = 0; i < 32; ++i) images.add_position(9, granit::item_kind::ti_ext);
  images.reset_current();
  xqKIT::xq_mutex lock;
  owner o;
  granit::engine station(images, lock, o);
  station.set_address(1);
  station.set_log(fuzz_log(), 3);
  const int speeds[] = {0, 300, 9600, 115200};
  station.set_speed(speeds[data[0] % 4]);
  size_t at = 1;
  unsigned turn = data[0];
  while (at < size) {
    const uint8_t head = data[at++];
    size_t n = static_cast<size_t>(head & 0x7F) + 1;
    if (n > size - at) n = size - at;
    const int space = station.recv_space();
    const size_t room = space > 0 ? static_cast<size_t>(space) : 0;
    if (n > room) n = room;
    if (n > 0) std::memcpy(station.recv_buf(), data + at, n);
    at += n;
    station.process(static_cast<int>(n));
    if (station.send_len() < 0 || station.send_len() > 2 * granit::send_area) __builtin_trap();
    station.sent();
    if ((head & 0x80) != 0 || n == 0) station.process(0);
    if (station.timeout_ms() < 1) __builtin_trap();
    ++turn;
    const double v = k_values[turn % (sizeof k_values / sizeof k_values[0])];
    xqKIT::xq_mutex_guard g(lock);
    images.write(granit::value_key(0, static_cast<int>(turn % 64)), granit::item_kind::ts, v);
    images.write(granit::value_key(3, static_cast<int>(turn % 32)), granit::item_kind::ti, v);
    images.write(granit::value_key(9, static_cast<int>(turn % 32)), granit::item_kind::ti_ext, v);
  }
  return 0;
}
