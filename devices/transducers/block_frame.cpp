// The block CRC, the request finishing, the receive checks and the engine base of the
// block-framed transducer protocol (see block_frame.h).
#include "devices/transducers/block_frame.h"

#include <cstdarg>
#include <cstring>

#include "foundation/xq_byte_order.h"
#include "foundation/xq_log.h"
#include "foundation/xq_str.h"

namespace {

// The kinds are single bits, so the constructor can combine them into one filter mask; the error
// kind takes the top bit, clear of the two bits that dump_level may switch.
constexpr int32_t kind_hex = 1;
constexpr int32_t kind_line = 2;
constexpr int32_t kind_error = static_cast<int32_t>(0x80000000u);
constexpr uint8_t dir_received = 1;

// Entry i is what eight shift steps make of byte i placed in the high half of the register. For i
// = 1, seven shifts move 0x0100 to 0x8000, and the eighth drops that bit and leaves 0x9EB3.
struct crc_table {
  uint16_t v[256];
  constexpr crc_table() : v() {
    for (unsigned i = 0; i < 256; ++i) {
      unsigned crc = i << 8;
      for (int b = 0; b < 8; ++b) {
        crc = (crc & 0x8000u) != 0 ? ((crc << 1) ^ 0x9EB3u) : (crc << 1);
        crc &= 0xFFFFu;
      }
      v[i] = static_cast<uint16_t>(crc);
    }
  }
};

constexpr crc_table table;

}  // namespace

namespace block_frame {

// A length that is a multiple of 14 adds no empty last block: 28 from offset 2 gives 2 + 32 = 34,
// while 30 gives 2 + 32 + (2 + 2) = 38.
size_t needed_bytes(size_t length_offset, size_t length) {
  const size_t rest = length % block_data;
  return length_offset + block_size * (length / block_data) + (rest != 0 ? rest + 2 : 0);
}

}  // namespace block_frame

uint16_t block_crc16(const uint8_t* data, size_t n) {
  unsigned crc = 0;
  for (size_t i = 0; i < n; ++i) {
    // The register's high byte and the data byte together pick the entry that replaces eight
    // single-bit steps; the low byte moves up to meet the next data byte.
    crc = ((crc << 8) ^ table.v[((crc >> 8) ^ data[i]) & 0xFFu]) & 0xFFFFu;
  }
  return static_cast<uint16_t>(crc);
}

void block_request_finish(uint8_t* request) {
  // The start pair stays outside the CRC. Every data byte must be in place before this runs, since
  // a later change would leave the CRC stale.
  const uint16_t crc = block_crc16(request + 2, block_frame::block_data);
  xqKIT::xq_byte_order.set_u16_le(crc, request + 16);
}

std::string block_fmt(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  xqKIT::xq_vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return std::string(text);
}

block_rx_result block_receive(const uint8_t* rx, size_t total, size_t capacity, uint16_t address,
                              uint8_t* data) {
  using namespace block_frame;
  block_rx_result r;
  if (total < min_answer) return r;
  // The first start pair whose length byte has arrived.
  size_t start = total;
  // The bound keeps the length byte inside the received bytes: with total 18, a pair at 16 and 17
  // is not accepted.
  for (size_t i = 0; i + 2 < total; ++i) {
    if (rx[i] == start_1 && rx[i + 1] == start_2) {
      start = i;
      break;
    }
  }
  if (start == total) {
    r.status = block_rx_status::failed;
    r.error = "ошибка стартовой последовательности 0x0564";
    r.dump_len = total;
    return r;
  }
  const size_t off = start + 2;  // the length byte, data byte 0
  // The address ends at off + 3, so a pair at 14 of 18 bytes (off = 16) has to wait for two more.
  if (off + 4 > total) return r;  // the address bytes are still on the way
  const unsigned got = xqKIT::xq_byte_order.get_u16_be(rx + off + 2);
  if (got != address) {
    r.status = block_rx_status::failed;
    r.error = "неверный адрес устройства " + std::to_string(got);
    r.dump_len = total;
    return r;
  }
  const size_t length = rx[off];
  const size_t needed = needed_bytes(off, length);
  // The lower limit also protects the loop below: a length of 0 would skip it and come out
  // complete with no CRC checked.
  if (length < block_data || needed > capacity) {
    r.status = block_rx_status::failed;
    r.error = "ошибка длины данных в кадре " + std::to_string(length);
    r.dump_len = total;
    return r;
  }
  if (total < needed) return r;
  r.dump_len = needed;
  size_t pos = off;  // start of the current block on the line
  size_t moved = 0;  // data bytes moved so far
  for (int block = 0; moved < length; ++block) {
    // Length 30 from off 2 runs as blocks of 14, 14 and 2 bytes at positions 2, 18 and 34, ending
    // at 38, the needed count.
    const size_t n = length - moved < block_data ? length - moved : block_data;
    const uint16_t computed = block_crc16(rx + pos, n);
    const uint16_t received = xqKIT::xq_byte_order.get_u16_be(rx + pos + n);
    if (computed != received) {
      r.status = block_rx_status::crc_failed;
      r.error = block_fmt("ошибка CRC, блок %d, crc %04X(принят) <> %04X(расчитан)", block,
                          static_cast<unsigned>(received), static_cast<unsigned>(computed));
      return r;
    }
    // Blocks are copied as they pass, so a CRC failure in a later block leaves data partly
    // overwritten; its content counts only when the status is complete.
    std::memcpy(data + moved, rx + pos, n);
    moved += n;
    pos += n + 2;
  }
  r.status = block_rx_status::complete;
  r.data_len = length;
  return r;
}

// ---- block_frame_engine -----------------------------------------------------------------------

block_frame_engine::block_frame_engine(int32_t address, xqKIT::xqtm_OK* ok, xqKIT::xq_log* log,
                                       int32_t dump_level, int32_t timeout_ms)
    : address_(address), timeout_ms_(timeout_ms), ok_(ok), log_(log) {
  filter_.set(log_, (dump_level & 3) | kind_error, 500);
  prefix_ = std::to_string(address) + ": ";
  request_[0] = block_frame::start_1;
  request_[1] = block_frame::start_2;
  // Only the low 16 bits go out, and process compares answers with the same cut; the prefix shows
  // the full number.
  xqKIT::xq_byte_order.set_u16_be(static_cast<uint16_t>(static_cast<uint32_t>(address) & 0xFFFFu),
                                  request_ + 4);
}

int block_frame_engine::process(int n) {
  if (!awaiting_) {
    received_ = 0;
    return next_request();
  }
  // The cut keeps received_ within the area, whatever n is reported. Each call then checks the
  // whole area again from its start, as block_receive keeps no state between calls.
  if (n > 0) received_ += n > rx_size_ - received_ ? rx_size_ - received_ : n;
  const block_rx_result r =
      block_receive(rx_, static_cast<size_t>(received_), static_cast<size_t>(rx_size_),
                    static_cast<uint16_t>(static_cast<uint32_t>(address_) & 0xFFFFu), data_);
  switch (r.status) {
    case block_rx_status::incomplete:
      if (n > 0) {
        wait_ms_ = char18_ms_;
        return xqKIT::xq_pass_continue;
      }
      break;
    case block_rx_status::failed:
      hex(dir_received, rx_, r.dump_len);
      error(r.error);
      break;
    case block_rx_status::crc_failed:
      hex(dir_received, rx_, r.dump_len);
      error(r.error);
      on_crc_error();
      break;
    case block_rx_status::complete:
      hex(dir_received, rx_, r.dump_len);
      // The handler has to call link_.answered() for a valid answer; otherwise the count raised by
      // send_request stays above 0 and the exchange counts as unanswered.
      handle_answer(data_, r.data_len);
      // A valid answer ends the exchange with nothing left on the line: the next request (in
      // this device's next turn) may go at once. After failures the wait stays, so that a late
      // or garbled rest of a frame drains first.
      if (link_.count() == 0) wait_ms_ = 0;
      break;
  }
  // This overrides any awaited flag set by the handlers above, so a request started there would
  // lose its answer; on_link_down runs after it.
  awaiting_ = false;
  if (!link_.evaluate(ok_)) {
    on_link_down();
    return xqKIT::xq_pass_end;
  }
  return xqKIT::xq_pass_unchanged;
}

// An unawaited request leaves the link count alone, and the next process call goes straight to
// next_request.
int block_frame_engine::send_request(bool awaited) {
  block_request_finish(request_);
  send_len_ = static_cast<int>(block_frame::request_size);
  received_ = 0;
  awaiting_ = awaited;
  if (awaited) link_.request();
  hex(0, request_, block_frame::request_size);
  return xqKIT::xq_pass_continue;
}

void block_frame_engine::sent() {
  // Must read send_len_ before it is cleared. At 9600 baud a character takes about 2.04 ms, so 18
  // bytes with a 200 ms time-out give 236 ms.
  wait_ms_ = static_cast<int>(send_len_ * char_ms_ + timeout_ms_);
  send_len_ = 0;
}

int block_frame_engine::set_frame_extras(uint8_t* buf1, int len1, uint8_t* buf2, int len2) {
  (void)buf2;
  (void)len2;
  // The area is not switched while bytes are held, because they would stay behind in the old one.
  // The caller's buffer is used in place and must outlive that use.
  if (buf1 != nullptr && len1 >= own_rx && received_ == 0) {
    rx_ = buf1;
    rx_size_ = len1;
  }
  return 1;
}

void block_frame_engine::set_speed(int baud) {
  // Keeps the previous times and avoids a division by zero.
  if (baud < 1) return;
  char_ms_ = 10000.0 / baud + 1.0;
  char18_ms_ = static_cast<int>(18 * char_ms_);
}

void block_frame_engine::error(const std::string& text) {
  filter_.set_kind(kind_error);
  if (filter_.enabled()) log_->err(prefix_ + text);
}

bool block_frame_engine::line_wanted() {
  filter_.set_kind(kind_line);
  return filter_.enabled();
}

void block_frame_engine::line(uint8_t dir, const std::string& text) {
  // The call also selects the line kind in the shared filter, which an earlier hex or error call
  // may have left on another kind.
  if (!line_wanted()) return;
  filter_.line_begin(dir);
  filter_.line() += prefix_;
  filter_.line() += text;
  filter_.line_flush();
}

void block_frame_engine::hex(uint8_t dir, const uint8_t* bytes, size_t n) {
  filter_.set_kind(kind_hex);
  if (filter_.enabled()) filter_.dump_hex(dir, bytes, static_cast<int>(n));
}
