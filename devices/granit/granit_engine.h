// The protocol of the Granit controlled station as a parser on the channel thread of its port:
// it gathers the control station's frames, checks start, end, escapes, CRC, length and station
// address, and answers line polls from the block images, takes TS and TI requests and receipts,
// and turns command (TU) frames into calls of its owner, answered with a receipt.
//
// Traffic dump and protocol lines go through the station's log filter: kind 1 hexadecimal
// frames, kind 2 decoded lines ("-->" from the control station, "<==" answers), errors with the
// kind 0x80000000 as error lines, the unknown command as a warning and frames of other stations
// as messages.
//
// Pure logic over its own receive (280 bytes) and send areas. Threads: driven by the channel
// thread only; the images and group flags (granit_blocks) are shared with the station's value
// thread, so the engine holds the station's mutex whenever it reads or changes them. The owner's
// operations are called without that mutex.
#pragma once

#include <cstdint>
#include <string>

#include "devices/granit/granit_blocks.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log_filter.h"
#include "foundation/xq_mutex.h"

namespace granit {

constexpr int receive_area = 280;
constexpr int send_area = 64;

// The station component as the engine sees it.
class station_owner {
 public:
  virtual ~station_owner() = default;
  // The link state: true on traffic, false after the idle waits and when the channel stops.
  virtual void link(bool ok) = 0;
  // A command for the TU key (object, group, block): false when no TU item has it; else the
  // item's signal is set (1.0 on, 0.0 off) and afb is the АФБ of its group.
  virtual bool command(int block, int group, int object, bool on, int& afb) = 0;
};

class engine : public xqKIT::xq_buf_parser {
 public:
  engine(blocks& images, xqKIT::xq_mutex& lock, station_owner& owner);

  // The station address ("kp") the engine answers.
  void set_address(int kp) { kp_ = kp; }
  // The own log (none: nothing is written) and the dump level ("log_dd", 0..3).
  void set_log(xqKIT::xq_log* log, int dump_level);

  uint8_t* recv_buf() override { return rx_ + received_; }
  int recv_space() override { return receive_area - received_; }
  int process(int n) override;
  uint8_t* send_buf() override { return tx_; }
  int send_len() override { return send_len_; }
  void sent() override { send_len_ = 0; }
  xqKIT::xq_log* dump_log() override { return log_; }
  // Character time = integer part of 15000 / baud + 1 ms (baud > 0).
  void set_speed(int baud) override;
  int timeout_ms() override { return wait_ms_; }
  bool owned_by_channel() override { return false; }
  // The channel ended: link down.
  void stopped() override { owner_.link(false); }

  // A new connection: nothing received, nothing to send.
  void restart() {
    received_ = 0;
    send_len_ = 0;
  }

  // ---- Inspection ----
  int char_ms() const { return char_ms_; }
  int idle_reload() const { return idle_reload_; }
  int received() const { return received_; }

 private:
  // Handles the unescaped frame of n bytes; the answer's length (0: none) is left in tx_.
  size_t handle(const uint8_t* f, size_t n);
  size_t command_frame(const uint8_t* f, size_t n);
  // The answer frame around the function byte and data already at tx_ + 4 (len bytes); returns
  // the frame's length before escaping.
  size_t frame(uint8_t link, size_t len);

  void error(const std::string& text);
  void line(uint8_t flag, const std::string& text);
  void hex(uint8_t flag, const uint8_t* bytes, size_t n);

  blocks& images_;
  xqKIT::xq_mutex& lock_;
  station_owner& owner_;
  int kp_ = 0;
  int wait_ms_ = 100;
  int char_ms_ = 0;
  int idle_reload_ = 100;
  int idle_count_ = 0;
  xqKIT::xq_log* log_ = nullptr;
  xqKIT::xq_log_filter filter_;
  int received_ = 0;
  int send_len_ = 0;
  uint8_t rx_[receive_area] = {};
  uint8_t answer_[send_area] = {};  // the answer before escaping
  uint8_t tx_[2 * send_area] = {};
};

}  // namespace granit
