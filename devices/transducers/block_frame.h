// The block-framed protocol of the PC6806 transducers and the MS1218C temperature units: the
// block CRC, the finishing of the one-block requests, the receive checks of an answer and the
// engine base both protocol engines share (areas, timing, the traffic filter, the receive steps
// and the link evaluation).
//
// Frame: bytes 0 and 1 are 0x05 0x64, then blocks of 14 data bytes, each followed by its CRC
// (block_crc16 over the block's data); the last block of an answer may hold fewer data bytes.
// Data byte 0 (frame byte 2) is the length: in answers the number of data bytes of all blocks
// together (at least 14), in requests 0. Data bytes 2 and 3 are the device address, high byte
// first. Requests are one block of 18 bytes, data byte 4 (frame byte 6) the command, CRC low byte
// first; answers carry their CRCs high byte first.
//
// Threads: everything here runs on the one channel thread that drives the engine; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "devices/transducers/polled_link.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log_filter.h"

namespace xqKIT {
class xq_log;
}

namespace block_frame {

constexpr uint8_t start_1 = 0x05;
constexpr uint8_t start_2 = 0x64;
// Data bytes per block and the bytes a full block takes on the line (data + CRC).
constexpr size_t block_data = 14;
constexpr size_t block_size = 16;
// A request: start pair + one block.
constexpr size_t request_size = 18;
// The fewest bytes an answer can take (start pair + one block of 14).
constexpr size_t min_answer = 18;
// The most data bytes a length byte can announce, and the longest answer from its start pair:
// 2 + 16 x 18 + (3 + 2) = 295 bytes.
constexpr size_t max_data = 255;
constexpr size_t max_answer = 2 + 16 * (max_data / block_data) + (max_data % block_data) + 2;

// Bytes an answer needs from the start of the receive area when its length byte lies at
// length_offset and announces length data bytes: offset + 16 x (length div 14) + (length mod 14
// + 2 when that remainder is not 0).
size_t needed_bytes(size_t length_offset, size_t length);

}  // namespace block_frame

// CRC-16 with the polynomial 0x9EB3, processed most significant bit first, initial value 0, no
// final inversion (table driven). "123456789" gives 0xB21B. n = 0 gives 0.
uint16_t block_crc16(const uint8_t* data, size_t n);

// Finishes an 18-byte request in place: the CRC of its one block (frame bytes 2..15) goes into
// frame bytes 16 and 17, low byte first. The other bytes are left as they are.
void block_request_finish(uint8_t* request);

// The outcome of the receive checks over the bytes received so far.
enum class block_rx_status : uint8_t {
  incomplete,  // more bytes are needed (keep them and wait; a wait ending without them fails)
  failed,      // no start pair, wrong address, length below 14 or too long for the area
  crc_failed,  // a block CRC differs (the engines then drop the answer and go to state 0)
  complete,    // a whole answer with valid CRCs; its data were moved into the data area
};

struct block_rx_result {
  block_rx_status status = block_rx_status::incomplete;
  // The exact error line for failed and crc_failed (without the line prefix), else empty.
  std::string error;
  // The bytes from the start of the receive area to dump with the outcome: all received bytes
  // for failed, the needed bytes for crc_failed and complete, 0 for incomplete.
  size_t dump_len = 0;
  // complete: the data bytes moved into the data area (the length byte's value, 14..255).
  size_t data_len = 0;
};

// The receive checks of an answer to a request of device address, over the total bytes at rx
// (capacity: the size of the receive area, so that a frame that could never fit fails at once):
//  - fewer than 18 bytes: incomplete;
//  - the first pair 0x05 0x64 from the start, with its length byte inside the received bytes;
//    none: failed "ошибка стартовой последовательности 0x0564";
//  - the address bytes not yet received: incomplete;
//  - address (data bytes 2-3, high byte first) not the device's: failed "неверный адрес
//    устройства " + the received address in decimal;
//  - length below 14: failed "ошибка длины данных в кадре " + the length;
//  - the needed bytes (block_frame::needed_bytes) above capacity: failed with the same length
//    line (the answer can never be taken whole);
//  - fewer bytes than needed: incomplete;
//  - each block's CRC (high byte first) against block_crc16 of its data, in order; at the first
//    mismatch crc_failed "ошибка CRC, блок %d, crc %04X(принят) <> %04X(расчитан)" (block from 0,
//    received, computed);
//  - otherwise complete: the data of all blocks, in order and without their CRCs, are copied to
//    data (which must hold block_frame::max_data bytes).
// Never reads rx beyond total bytes, never writes data beyond the announced length.
block_rx_result block_receive(const uint8_t* rx, size_t total, size_t capacity, uint16_t address,
                              uint8_t* data);

// The engine base of both block-framed engines: the xq_buf_parser slots, the receive steps, the
// traffic filter, the request area and the link evaluation. A derived engine builds its requests
// (send_request) and handles complete answers (handle_answer) and link failures
// (on_link_down).
//
// process(n):
//  1. No answer awaited: the derived engine's next_request() runs (bytes that arrived meanwhile
//     are dropped) and its result is returned.
//  2. Otherwise the received bytes grow by n and go through block_receive. Incomplete: with
//     n > 0 they are kept (wait := 18-character time, -1); with n = 0 (the wait ended) the
//     exchange failed. Failed: the bytes are dumped, the error line written. CRC failed: dump,
//     error line, on_crc_error(). Complete: dump, handle_answer(); when the handler took the
//     answer as valid (count 0) the wait time becomes 0, so that the next request goes out as
//     soon as the device gets the line again (after failures the wait stays, to drain the line).
//  3. Link evaluation (polled_link::evaluate against the component's xqtm_OK): link down: the
//     awaited flag is cleared, on_link_down() runs and 0 is returned; link up: the awaited flag
//     is cleared and -2 is returned.
//
// Areas: the engine has its own receive area (own_rx bytes: the longest answer a length byte can
// announce plus leading noise); set_frame_extras takes the port's receive area only when it is
// at least as large, and always answers 1. Requests are sent from the 18-byte request area.
// A receive area that fills up without a complete answer: block_receive fails the answer once
// its needed bytes cannot fit; before that the channel reads nothing more and the wait ending
// fails the exchange, so the engine never reads or writes past the area and never hangs.
class block_frame_engine : public xqKIT::xq_buf_parser {
 public:
  static constexpr int own_rx = 512;

  uint8_t* recv_buf() override { return rx_ + received_; }
  int recv_space() override { return rx_size_ - received_; }
  int process(int n) override;
  uint8_t* send_buf() override { return request_; }
  int send_len() override { return send_len_; }
  // Wait time := (int)(bytes sent x character time + answer time-out); send length := 0.
  void sent() override;
  xqKIT::xq_log* dump_log() override { return log_; }
  int set_frame_extras(uint8_t* buf1, int len1, uint8_t* buf2, int len2) override;
  // baud >= 1: character time := 10000 / baud + 1 ms, 18-character time := (int)(18 x it).
  void set_speed(int baud) override;
  int timeout_ms() override { return wait_ms_; }

  // ---- Inspection (tests) ----
  const polled_link& link() const { return link_; }
  bool awaiting() const { return awaiting_; }
  int received() const { return received_; }
  double char_ms() const { return char_ms_; }
  int char18_ms() const { return char18_ms_; }
  const uint8_t* request() const { return request_; }

 protected:
  // address: the device address ("kp"); ok and log are not owned (may be null); dump_level:
  // bit 0 hexadecimal frames, bit 1 decoded lines (errors are always written when log is set).
  block_frame_engine(int32_t address, xqKIT::xqtm_OK* ok, xqKIT::xq_log* log, int32_t dump_level,
                     int32_t timeout_ms);
  ~block_frame_engine() override = default;
  block_frame_engine(const block_frame_engine&) = delete;
  block_frame_engine& operator=(const block_frame_engine&) = delete;

  // Step 1 of process: build and send the next request (send_request) or go on otherwise;
  // returns the process result.
  virtual int next_request() = 0;
  // A complete answer: data[0..len) holds the data of all blocks (data[0] the length byte).
  virtual void handle_answer(const uint8_t* data, size_t len) = 0;
  // A CRC error: the answer is dropped; the engines go to state 0.
  virtual void on_crc_error() = 0;
  // The link evaluation found the link down after a failed exchange.
  virtual void on_link_down() = 0;

  // Finishes the request area (CRC), send length := 18, received := 0, dumps the request;
  // awaited: whether an answer is awaited (also counts the request for the link when so).
  // Returns -1.
  int send_request(bool awaited);

  // Traffic: kind 1 hexadecimal dump, kind 2 decoded line (prefixed with "<address>: "),
  // errors always (prefixed too). Direction: 1 received, 0 sent.
  void error(const std::string& text);
  void line(uint8_t dir, const std::string& text);
  bool line_wanted();
  void hex(uint8_t dir, const uint8_t* bytes, size_t n);

  int32_t address_;
  int32_t timeout_ms_;
  xqKIT::xqtm_OK* ok_;
  xqKIT::xq_log* log_;
  xqKIT::xq_log_filter filter_;
  std::string prefix_;
  polled_link link_;
  uint8_t request_[block_frame::request_size] = {};

 private:
  uint8_t own_rx_[own_rx] = {};
  uint8_t* rx_ = own_rx_;
  int rx_size_ = own_rx;
  int received_ = 0;
  int send_len_ = 0;
  int wait_ms_ = 100;
  double char_ms_ = 20.0;
  int char18_ms_ = 20;
  bool awaiting_ = false;
  uint8_t data_[block_frame::max_data] = {};
};

// printf-style formatting into a std::string (lines of the block-framed engines; cut at 1023
// bytes).
std::string block_fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
