// The shared body of the Modbus server fuzz targets (RTU, TCP, ASCII): a server of the transport
// over a register map with input and output groups of every value type (32-bit ones with both
// address steps, one output group with write targets), fed the input as requests. The first
// byte chooses the orders ("mbb2", "mbb4", "mbc4") and the address space ("mbspace1"); then
// each chunk is preceded by one byte: its low seven bits + 1 give the length, bit 7 asks for a
// pass without input after it (the end of an RTU frame). The parser's output is taken after
// every pass. The server logs into a file of a temporary folder (one per process) with hex
// frames and decoded lines on, so the text of every read and write runs too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "devices/modbus/mb_regmap.h"
#include "devices/modbus/xqtm_mb_server.h"
#include "foundation/xq_log.h"
#include "fuzz/fuzz_log.h"

namespace mb_fuzz_server {

class source : public xqtm_mb_source {
public:
  source(int space, bool mbc4) : map(space, mbc4) {}
  int check_write(int fn, int address, int count) override {
    return map.check_write(fn, address, count);
  }
  int write_values(int fn, int address, int count, const double* values) override {
    if (count < 1 || count > 125) __builtin_trap();  // the engine's area bound
    if (!map.write_values(fn, address, count, values, 0, out)) return 2;
    return (++writes % 7 == 0) ? 3 : 0;
  }
  int read_values(int fn, int& type, int address, int count, double* values) override {
    // The count comes as the master sent it; what is handed back must fit the 125 places.
    if (count < 0 || count > 65535) __builtin_trap();
    const int n = map.read_values(fn, type, address, count, values);
    if (n < 0 || n > 125) __builtin_trap();
    return n;
  }
  tm_modbus::mb_regmap map;
  std::vector<tm_modbus::mb_reg_write> out;
  int writes = 0;
};


inline void add_group(source& s, bool output, int type, int first, int n, int step,
                      bool target = false) {
  for (int i = 0; i < n; ++i) {
    uint32_t key = 0;
    if (s.map.add(first + i * step, type, output, target, 0, key) ==
        tm_modbus::mb_regmap::add_result::ok) {
      s.map.set_value(key, (i % 3 == 0) ? -1e12 : i * 1234.5);
    }
  }
}

inline int run(int transport, const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  source src((mode >> 4) % 3, (mode & 8) != 0);
  add_group(src, false, 1, 0, 40, 1);
  add_group(src, true, 1, 100, 40, 1);
  add_group(src, false, 2, 200, 130, 1);
  add_group(src, true, 3, 400, 130, 1);
  add_group(src, false, 4, 600, 20, 2);
  add_group(src, true, 5, 700, 70, 1);
  add_group(src, false, 6, 800, 70, 2);
  add_group(src, true, 6, 1000, 20, 2, true);
  add_group(src, true, 2, 65530, 6, 1);
  xqtm_mb_params params;
  params.unit = 1;
  params.log = fuzz_log();
  params.dump_level = 3;
  params.mbb2 = mode & 1;
  params.mbb4 = (mode >> 1) & 3;
  params.mbc4 = (mode >> 3) & 1;
  params.idle_timeout = 60;
  std::unique_ptr<xqKIT::xq_buf_parser> parser(xqtm_mb_make_server(transport, params, src));
  if (!parser) return 0;
  size_t at = 1;
  while (at < size) {
    const uint8_t head = data[at++];
    size_t n = static_cast<size_t>(head & 0x7F) + 1;
    if (n > size - at) n = size - at;
    const int space = parser->recv_space();
    const size_t room = space > 0 ? static_cast<size_t>(space) : 0;
    if (n > room) n = room;
    if (n > 0) std::memcpy(parser->recv_buf(), data + at, n);
    at += n;
    parser->process(static_cast<int>(n));
    if (parser->send_len() < 0) __builtin_trap();
    parser->sent();
    if ((head & 0x80) != 0 || n == 0) {
      parser->process(0);
      parser->sent();
    }
  }
  return 0;
}

}  // namespace mb_fuzz_server
