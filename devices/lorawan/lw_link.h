// The LoRaWAN end-device modem link: the modem is the master of the line and asks for event
// data (0x01) or periodic data (0x02), reports its version and DEV_EUI (0x03) and acknowledges
// event frames (0x81); every frame ends in the Modbus CRC-16 of the bytes before it, most
// significant byte first. This file holds the pure part of the link: the frame scan over the
// 32-byte receive area, the payload coding (source identifier, flags, time stamp, entries), the
// four bounded event queues, the periodic table with its walk, and the parser (lw_link) that
// answers the modem from them. Times are passed in (wall clock in ms, monotonic clock in ns) or
// read through the clock seam of xq_time.h, so everything here runs without the signal buffer.
//
// Threads and locks: an lw_link is driven by one channel thread (xq_buf_parser contract). The
// queues, the parameters' last values and period marks, the periodic table with its cursor and
// the held frame with its repeat count and the empty-answer flag (both cleared by the thread's
// start) are guarded by the link mutex (mutex()): the component thread takes it around
// note_value and thread_start, the channel thread around the handling of one frame. The owner's callbacks (lw_owner) are called after the mutex is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log_filter.h"
#include "foundation/xq_mutex.h"

namespace xqKIT {
class xq_log;
}

namespace tm_lorawan {

constexpr uint8_t lw_cmd_event = 0x01;
constexpr uint8_t lw_cmd_periodic = 0x02;
constexpr uint8_t lw_cmd_version = 0x03;
constexpr uint8_t lw_cmd_ack = 0x81;

// The receive area of the parser.
constexpr int lw_area_size = 32;
// Each event queue keeps at most this many values; past it the oldest value is dropped.
constexpr size_t lw_queue_limit = 4096;
// A held event frame goes out again on at most this many further requests.
constexpr uint8_t lw_repeats = 3;
// Frames in a row with a wrong CRC after which the validity falls to 0.
constexpr int lw_bad_frames_down = 8;

// A value as the link carries it (the signal buffer's value record, field for field).
struct lw_value {
  double value = 0.0;
  uint32_t status = 0;
  uint32_t reserved = 0;
  int64_t time = 0;  // ms since 1970 UTC
};

// A configured parameter as the link sees it. The configuration fields are set before the link
// runs; last and mark_ns change under the link mutex.
struct lw_param {
  uint16_t id = 0;           // "lwparid"
  bool measurement = false;  // the signal's type code is not 0
  bool with_time = false;    // "lwpartm"
  int32_t period_min = 0;    // "lwper"; 0: sent on change
  bool atstart = false;      // "atstart"
  lw_value last;             // the last value seen for the signal
  int64_t mark_ns = 0;       // period mark (monotonic ns)
  void* owner = nullptr;     // the configuration element, for the owner's callbacks
};

struct lw_entry {
  lw_param* param = nullptr;
  lw_value value;
};

// How payloads are laid out.
struct lw_format {
  uint8_t src[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // "lwsrcid" bytes
  int src_len = 0;                            // 0..8
  int id_size = 1;                            // 1 or 2
  int pllen = 32;                             // largest payload, 32..250
  int64_t offset_ms = 0;                      // "TZ" x -3 600 000
  bool system_offset = true;                  // "TZ" empty: the C library's standard offset
};

// "lwsrcid": the text read two characters at a time, each pair (a last single character alone)
// converted as hexadecimal into one byte; at most 8 bytes. Characters that are not hexadecimal
// digits end a pair's number (strtoul), so "zz" gives 0.
int lw_source_id(const std::string& text, uint8_t out[8]);

// The largest number of entries of one payload (at least 0).
int lw_max_entries(const lw_format& format, bool measurement, bool with_time);
// A measurement as it goes out: truncated toward zero, saturated at the signed 32-bit range,
// NaN as 0.
int32_t lw_value_int(double value);
// The time stamp's clock: the value time shifted into the component's zone.
int64_t lw_zone_ms(const lw_format& format, int64_t utc_ms);
// The 8 bytes of the time stamp of a shifted time: year - 2000, month, day, hour, minute,
// second, milliseconds big-endian.
void lw_stamp(int64_t zone_ms, uint8_t out[8]);

// Writes the payload of the entries (all of one kind and time flag, the first entry's) into
// out, which has room for format.pllen bytes, and returns N (0 for no entries). The decoded
// line, when given, gets the time stamp and the entries appended. Entries beyond
// lw_max_entries are not written.
int lw_build_payload(const lw_format& format, const std::vector<lw_entry>& entries, uint8_t* out,
                     std::string* line);

// ---- Frame scan --------------------------------------------------------------------------------

// The bytes of a frame from the modem for a command byte (CRC included); 0 for any other byte.
int lw_frame_size(uint8_t cmd);

struct lw_scan {
  enum kind_t {
    keep,        // fewer than 3 bytes: wait for more
    incomplete,  // a command byte at start, its frame not complete yet
    no_command,  // 3 or more bytes without any command byte
    bad_crc,     // a complete frame at start whose CRC is wrong
    frame        // a correct frame at start
  };
  kind_t kind = keep;
  int start = 0;    // offset of the command byte
  int size = 0;     // the frame's bytes (CRC included)
  uint8_t cmd = 0;  // the command byte (0 without one)
};
// Looks at the n bytes of the receive area.
lw_scan lw_scan_area(const uint8_t* area, int n);

// Appends the CRC-16 of the n bytes at frame, most significant byte first, at frame[n].
void lw_crc_append(uint8_t* frame, int n);

// ---- Event queues ------------------------------------------------------------------------------

class lw_queues {
 public:
  // Queue of a kind: discrete without time, discrete with time, measurement without time,
  // measurement with time.
  static int queue_of(bool measurement, bool with_time) {
    return (measurement ? 2 : 0) + (with_time ? 1 : 0);
  }

  // Appends the value to its parameter's queue. A full queue drops its oldest value first; the
  // answer is true when this drop began an overflow run of the queue (the run ends when a
  // frame takes values from that queue), so the caller warns once per run.
  bool push(lw_param* param, const lw_value& value);
  // Moves the entries of the next event frame into out (emptied first): from the first
  // non-empty queue, from its head in order, up to the largest number of entries; from a queue
  // with time only the values whose time equals that of the queue's first value.
  void collect(const lw_format& format, std::vector<lw_entry>& out);
  size_t size(int queue) const { return queues_[queue].size(); }
  bool empty() const;
  void clear();

 private:
  std::deque<lw_entry> queues_[4];
  bool overflow_[4] = {false, false, false, false};
};

// ---- Periodic table ----------------------------------------------------------------------------

// The start of the current period of P ms on the monotonic clock: tick - (wall mod P) x 10^6
// (periods counted from 1970-01-01 00:00 UTC).
int64_t lw_period_start_ns(int64_t wall_ms, int64_t tick_ns, int64_t period_ms);
// The next period boundary: tick + (P - wall mod P) x 10^6.
int64_t lw_next_boundary_ns(int64_t wall_ms, int64_t tick_ns, int64_t period_ms);

class lw_periodic {
 public:
  struct group {
    int32_t period = 0;  // the group's "lwper" (of the last entry looked at while none joined)
    std::vector<lw_entry> entries;
  };

  // Empties the table, then enters every parameter with a period in the given order, ordered
  // by period ascending (equal periods in the given order), with its period mark: with
  // "atstart" one period and 1 ns before tick_ns, so that it is due at the first walk whatever
  // the uptime of the monotonic clock, else the next period boundary. The cursor goes to the
  // first entry.
  void start(const std::vector<lw_param*>& params, int64_t wall_ms, int64_t tick_ns);
  // The walk of one request for periodic data (see the component's contract); the line, when
  // given, gets ", PERIOD:%d" when a group opens.
  void walk(const lw_format& format, int64_t wall_ms, int64_t tick_ns, group& out,
            std::string* line);
  size_t size() const { return table_.size(); }
  size_t cursor() const { return cursor_; }
  lw_param* at(size_t i) const { return table_[i]; }
  void clear();

 private:
  std::vector<lw_param*> table_;
  size_t cursor_ = 0;
};

// ---- The parser --------------------------------------------------------------------------------

// What the link asks of its component.
class lw_owner {
 public:
  virtual ~lw_owner() = default;
  // The entries that went out in one frame: the published values of their parameters.
  virtual void lw_sent(const std::vector<lw_entry>& entries) = 0;
  // The validity of the link.
  virtual void lw_set_ok(bool ok) = 0;
};

class lw_link : public xqKIT::xq_buf_parser {
 public:
  explicit lw_link(lw_owner& owner);
  ~lw_link() override;
  lw_link(const lw_link&) = delete;
  lw_link& operator=(const lw_link&) = delete;

  // Before use: the layout and the log (null: none) with the dump level (bit 0 hex, bit 1
  // decoded lines); errors are always written when there is a log.
  void configure(const lw_format& format, xqKIT::xq_log* log, int dump_level);
  const lw_format& format() const { return format_; }

  // A new parser run (each opened line or connection): wait 100 ms, receive area empty,
  // nothing to send, link state 0; "--- START ----------------" in the log.
  void reset_parser();

  // ---- The component thread (with mutex() held) --------------------------------------------
  // At the thread's start: the periodic table from the parameters, the repeat count and the
  // empty-answer flag cleared, and a frame still held from before released.
  void thread_start(const std::vector<lw_param*>& params, int64_t wall_ms, int64_t tick_ns);
  // A value of a parameter's signal: it becomes the last value; queued when queue is set (the
  // component decides by period, first news and "atstart"). A queue overflow run is warned
  // about once in the log.
  void note_value(lw_param* param, const lw_value& value, bool queue);
  xqKIT::xq_mutex& mutex() { return mutex_; }

  // ---- xq_buf_parser ---------------------------------------------------------------------------
  uint8_t* recv_buf() override { return area_ + fill_; }
  int recv_space() override { return lw_area_size - fill_; }
  int process(int n) override;
  uint8_t* send_buf() override { return send_.data(); }
  int send_len() override { return send_len_; }
  void sent() override { send_len_ = 0; }
  xqKIT::xq_log* dump_log() override { return log_; }
  // With a speed above 0: the wait becomes (15000 / speed + 1) x the current send length ms,
  // unless that gives 0 (nothing to send yet), which would poll without waiting: the wait then
  // stays as it was.
  void set_speed(int bits_per_second) override;
  int timeout_ms() override { return wait_ms_; }
  bool owned_by_channel() override { return false; }
  // The validity to 0 and "--- STOP -----------------" in the log.
  void stopped() override;

  // ---- Inspection (tests; under mutex() while other threads run) -------------------------
  uint8_t counter() const { return counter_; }
  bool held() const { return !held_.empty(); }
  uint8_t repeat_count() const { return repeat_; }
  size_t queued(int queue) const { return queues_.size(queue); }
  const lw_periodic& periodic() const { return periodic_; }
  int fill() const { return fill_; }
  int link_state() const { return link_state_; }

 private:
  // Handles the correct frame at the start of the area; returns whether an answer was prepared.
  bool handle(uint8_t cmd, std::vector<lw_entry>& sent);
  void answer_event(std::vector<lw_entry>& sent);
  void answer_periodic(std::vector<lw_entry>& sent);
  void bad_frame(bool& down);

  bool kind_on(int32_t kind);
  void line_begin(uint8_t flag);
  void line_add(const std::string& text);
  void line_end();
  void dump(uint8_t flag, const uint8_t* bytes, int count);

  lw_owner& owner_;
  lw_format format_;
  xqKIT::xq_log* log_ = nullptr;
  xqKIT::xq_log_filter filter_;
  std::string line_;
  bool line_open_ = false;

  xqKIT::xq_mutex mutex_;
  lw_queues queues_;
  lw_periodic periodic_;
  std::vector<uint8_t> held_;  // the last non-empty event frame without its CRC, or empty
  uint8_t repeat_ = 0;
  uint8_t counter_ = 0;
  bool empty_logged_ = false;

  uint8_t area_[lw_area_size];
  int fill_ = 0;
  std::vector<uint8_t> send_;
  int send_len_ = 0;
  int wait_ms_ = 100;
  int bad_run_ = 0;
  int link_state_ = 0;
};

}  // namespace tm_lorawan
