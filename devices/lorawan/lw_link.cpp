// The LoRaWAN end-device modem link: frame scan, payload coding, event queues, periodic table
// and the parser that answers the modem (see lw_link.h).
#include "devices/lorawan/lw_link.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "devices/common/modbus_crc.h"
#include "foundation/xq_byte_order.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace tm_lorawan {

namespace {

// Kinds of the traffic dump.
constexpr int32_t kind_hex = 1;
constexpr int32_t kind_text = 2;
constexpr int32_t kind_warning = 3;
// The top bit alone; configure sets the same bit in the filter's mask at every dump level.
constexpr int32_t kind_error = static_cast<int32_t>(0x80000000u);

constexpr int64_t ns_per_ms = 1000000;
constexpr int64_t ms_per_minute = 60000;

// CRC-covered bytes of a command's frame.
int covered(uint8_t cmd) {
  // The count includes the command byte itself: a version frame has that byte and 11 data bytes.
  // The result 0 also serves as the mark of a byte that is no command, which lw_scan_area relies
  // on.
  switch (cmd) {
    case lw_cmd_event:
    case lw_cmd_periodic:
      return 1;
    case lw_cmd_version:
      return 12;
    case lw_cmd_ack:
      return 2;
    default:
      return 0;
  }
}

// The remainder of a by m in 0..m-1 (m > 0), also for negative a.
int64_t pos_mod(int64_t a, int64_t m) {
  // In C++ the remainder takes the sign of the dividend: -1 % 60000 is -1, which becomes 59999
  // here.
  const int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// The format must hold exactly one conversion for an int. Text beyond 31 characters is cut; the
// longest one used here, the SKIP text with a three-digit counter, has 29.
std::string printf_text(const char* format, int a) {
  char text[32];
  std::snprintf(text, sizeof text, format, a);
  return text;
}

}  // namespace

// ---- Payload coding ----------------------------------------------------------------------------

int lw_source_id(const std::string& text, uint8_t out[8]) {
  int n = 0;
  for (size_t i = 0; i < text.size() && n < 8; i += 2) {
    // An odd last digit stands alone as a byte: "ABC" gives AB and 0C. A pair that does not begin
    // with a hex digit, a sign or a blank gives 0, and characters after the sixteenth are ignored.
    char pair[3] = {text[i], i + 1 < text.size() ? text[i + 1] : '\0', '\0'};
    out[n++] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
  }
  return n;
}

int lw_max_entries(const lw_format& format, bool measurement, bool with_time) {
  // The room left after the source identifier, the flag byte and the stamp. With pllen 51, src_len
  // 8, a stamp and two-byte identifiers, 34 bytes remain, enough for 5 measurements of 6 bytes.
  // id_size must be at least 1, or a state entry would divide by zero.
  const int room = format.pllen - format.src_len - 1 - (with_time ? 8 : 0);
  const int entry = format.id_size + (measurement ? 4 : 0);
  return room > 0 ? room / entry : 0;
}

int32_t lw_value_int(double value) {
  // NaN and values out of range are handled before the cast, for which they would be undefined
  // behaviour. Fractions are cut towards zero: -2.9 becomes -2.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int64_t lw_zone_ms(const lw_format& format, int64_t utc_ms) {
  // Both offsets count west of UTC as positive and are subtracted. For a zone three hours east,
  // timezone is -10800, so 10800000 ms are added.
  if (!format.system_offset) return utc_ms - format.offset_ms;
  tzset();
  // timezone: seconds west of UTC, the standard-time offset.
  return utc_ms - static_cast<int64_t>(timezone) * 1000;
}

void lw_stamp(int64_t zone_ms, uint8_t out[8]) {
  int year = 0;
  int month = 0;
  int day = 0;
  xq_ms_ymd(zone_ms, year, month, day);
  // One byte for the year covers 2000 to 2255.
  out[0] = static_cast<uint8_t>(year - 2000);
  out[1] = static_cast<uint8_t>(month);
  out[2] = static_cast<uint8_t>(day);
  out[3] = static_cast<uint8_t>(xq_ms_hour(zone_ms));
  out[4] = static_cast<uint8_t>(xq_ms_minute(zone_ms));
  out[5] = static_cast<uint8_t>(xq_ms_second(zone_ms));
  xq_byte_order.set_u16_be(static_cast<uint16_t>(xq_ms_msec(zone_ms)), out + 6);
}

int lw_build_payload(const lw_format& format, const std::vector<lw_entry>& entries, uint8_t* out,
                     std::string* line) {
  // Nothing is written for an empty list, not even the source identifier; both answers then carry
  // the payload length 0.
  if (entries.empty()) return 0;
  // The first entry decides the flags, the stamp and the entry size for the whole payload. The
  // callers must pass entries of one kind and, with time, of one moment; collect and walk pick
  // them that way.
  const lw_param& first = *entries.front().param;
  const bool measurement = first.measurement;
  const bool with_time = first.with_time;
  int n = 0;
  std::memcpy(out, format.src, static_cast<size_t>(format.src_len));
  n += format.src_len;
  out[n++] = static_cast<uint8_t>((measurement ? 1 : 0) | (with_time ? 2 : 0));
  if (with_time) {
    const int64_t zone = lw_zone_ms(format, entries.front().value.time);
    lw_stamp(zone, out + n);
    if (line != nullptr) {
      char text[64];
      // Printed from the bytes just written, so the log shows the stamp as it is sent, the year in
      // two digits.
      std::snprintf(text, sizeof text, ", %02d.%02d.%02d %02d:%02d:%02d.%03d", out[n],
                    out[n + 1], out[n + 2], out[n + 3], out[n + 4], out[n + 5],
                    xq_byte_order.get_u16_be(out + n + 6));
      *line += text;
    }
    n += 8;
  }
  const int limit = lw_max_entries(format, measurement, with_time);
  const int entry_size = format.id_size + (measurement ? 4 : 0);
  int count = 0;
  for (const lw_entry& e : entries) {
    // Entries beyond the room are left out, so no more than pllen bytes are written; out must have
    // space for that many.
    if (count == limit || n + entry_size > format.pllen) break;
    ++count;
    const uint16_t id = e.param->id;
    if (format.id_size == 2) {
      xq_byte_order.set_u16_be(id, out + n);
    } else {
      out[n] = static_cast<uint8_t>(id);
    }
    int sent = 0;
    if (measurement) {
      sent = lw_value_int(e.value.value);
      xq_byte_order.set_i32_be(sent, out + n + format.id_size);
    } else {
      sent = e.value.value != 0.0 ? 1 : 0;
      // A state travels in the top bit of the identifier's first byte: identifier 5 switched on is
      // sent as 85 in one byte, or as 80 05 in two. The identifier itself must leave that bit
      // free.
      if (sent != 0) out[n] |= 0x80;
    }
    n += entry_size;
    if (line != nullptr) {
      char text[48];
      std::snprintf(text, sizeof text, ", %d:%d", static_cast<int>(id), sent);
      *line += text;
    }
  }
  return n;
}

// ---- Frame scan --------------------------------------------------------------------------------

int lw_frame_size(uint8_t cmd) {
  const int c = covered(cmd);
  return c == 0 ? 0 : c + 2;
}

lw_scan lw_scan_area(const uint8_t* area, int n) {
  lw_scan r;
  // The shortest frame, an event or periodic request, is one command byte and two CRC bytes.
  if (n < 3) return r;
  int at = 0;
  while (at < n && covered(area[at]) == 0) ++at;
  if (at == n) {
    r.kind = lw_scan::no_command;
    r.start = n;
    return r;
  }
  // Only the first command byte is tried. When its CRC does not match, the scan does not look for
  // another frame further on.
  r.start = at;
  r.cmd = area[at];
  r.size = lw_frame_size(r.cmd);
  if (n - at < r.size) {
    r.kind = lw_scan::incomplete;
    return r;
  }
  const int c = r.size - 2;
  const uint16_t crc = tm_modbus::modbus_crc16(area + at, static_cast<size_t>(c));
  r.kind = xq_byte_order.get_u16_be(area + at + c) == crc ? lw_scan::frame : lw_scan::bad_crc;
  return r;
}

void lw_crc_append(uint8_t* frame, int n) {
  // frame must have room for two bytes behind the n covered ones.
  xq_byte_order.set_u16_be(tm_modbus::modbus_crc16(frame, static_cast<size_t>(n)), frame + n);
}

// ---- Event queues ------------------------------------------------------------------------------

bool lw_queues::push(lw_param* param, const lw_value& value) {
  const int q = queue_of(param->measurement, param->with_time);
  bool began = false;
  // A full queue loses its oldest entry, so its length stays at the limit. The result is true for
  // the first loss only, until collect or clear resets the mark, which keeps the log to one
  // warning per overflow.
  if (queues_[q].size() >= lw_queue_limit) {
    queues_[q].pop_front();
    began = !overflow_[q];
    overflow_[q] = true;
  }
  queues_[q].push_back(lw_entry{param, value});
  return began;
}

void lw_queues::collect(const lw_format& format, std::vector<lw_entry>& out) {
  out.clear();
  // One call serves one queue, the first that is not empty, because a payload has a single flag
  // byte. States come before measurements, and within each the entries without time come first.
  for (int q = 0; q < 4; ++q) {
    std::deque<lw_entry>& queue = queues_[q];
    if (queue.empty()) continue;
    overflow_[q] = false;
    const bool measurement = q >= 2;
    const bool with_time = (q & 1) != 0;
    const size_t limit = static_cast<size_t>(lw_max_entries(format, measurement, with_time));
    const int64_t time = queue.front().value.time;
    for (auto it = queue.begin(); it != queue.end() && out.size() < limit;) {
      // A payload has one stamp, so just the entries with the front entry's time are taken. Of the
      // times 100, 200, 100 the first and third go out and 200 stays for a later call.
      if (with_time && it->value.time != time) {
        ++it;
        continue;
      }
      out.push_back(*it);
      it = queue.erase(it);
    }
    return;
  }
}

bool lw_queues::empty() const {
  for (const std::deque<lw_entry>& q : queues_) {
    if (!q.empty()) return false;
  }
  return true;
}

void lw_queues::clear() {
  for (int q = 0; q < 4; ++q) {
    queues_[q].clear();
    overflow_[q] = false;
  }
}

// ---- Periodic table ----------------------------------------------------------------------------

int64_t lw_period_start_ns(int64_t wall_ms, int64_t tick_ns, int64_t period_ms) {
  // Gives the monotonic time at which the current wall-clock period began: at wall time 125000 ms
  // with a period of 60000 ms it lies 5000 ms back.
  return tick_ns - pos_mod(wall_ms, period_ms) * ns_per_ms;
}

int64_t lw_next_boundary_ns(int64_t wall_ms, int64_t tick_ns, int64_t period_ms) {
  // With the same numbers the boundary lies 55000 ms ahead. Exactly on a boundary the result is a
  // whole period ahead.
  return tick_ns + (period_ms - pos_mod(wall_ms, period_ms)) * ns_per_ms;
}

void lw_periodic::start(const std::vector<lw_param*>& params, int64_t wall_ms, int64_t tick_ns) {
  table_.clear();
  for (lw_param* p : params) {
    // Parameters without a period take no part in the table.
    if (p->period_min <= 0) continue;
    const int64_t period_ms = static_cast<int64_t>(p->period_min) * ms_per_minute;
    // A mark of 0 would make an "atstart" parameter wait until the monotonic clock, which counts
    // from boot, has run one period; one period and 1 ns back makes it due at once.
    p->mark_ns = p->atstart ? tick_ns - period_ms * ns_per_ms - 1
                            : lw_next_boundary_ns(wall_ms, tick_ns, period_ms);
    table_.push_back(p);
  }
  // walk closes its group where the period changes, so equal periods must stand side by side. The
  // stable sort keeps the given order among them.
  std::stable_sort(table_.begin(), table_.end(), [](const lw_param* a, const lw_param* b) {
    return a->period_min < b->period_min;
  });
  cursor_ = 0;
}

void lw_periodic::clear() {
  table_.clear();
  cursor_ = 0;
}

void lw_periodic::walk(const lw_format& format, int64_t wall_ms, int64_t tick_ns, group& out,
                       std::string* line) {
  out.period = 0;
  out.entries.clear();
  if (table_.empty()) return;
  const size_t count = table_.size();
  // The cursor may stand one past the end after a group was filled by the last parameter.
  const size_t start = cursor_ >= count ? 0 : cursor_;
  bool open = false;
  bool measurement = false;
  bool with_time = false;
  int64_t time = 0;
  size_t limit = 0;
  size_t i = start;
  for (;;) {
    lw_param* p = table_[i];
    const int64_t period_ms = static_cast<int64_t>(p->period_min) * ms_per_minute;
    // Due means that more than one period has passed since the mark. A mark at the next boundary
    // thus gives the first sending after one full wall-clock period.
    const bool due = tick_ns - p->mark_ns > period_ms * ns_per_ms;
    bool join = false;
    if (!open) {
      // Follows the search until a due parameter opens the group. When none is due, the period of
      // the last one looked at remains, with no entries.
      out.period = p->period_min;
      if (due) {
        open = true;
        join = true;
        if (line != nullptr) *line += printf_text(", PERIOD:%d", p->period_min);
        measurement = p->measurement;
        with_time = p->with_time;
        time = p->last.time;
        limit = static_cast<size_t>(lw_max_entries(format, measurement, with_time));
      }
    } else if (p->period_min != out.period) {
      // The cursor stays on the parameter with the other period, so that the next walk begins with
      // it.
      cursor_ = i;
      return;
    } else {
      // A due parameter of another kind or time is passed over with its mark unchanged, so it
      // stays due for a later walk.
      join = due && p->measurement == measurement && p->with_time == with_time &&
             (!with_time || p->last.time == time);
    }
    if (join) {
      // The mark goes to the start of the current period, not to now, so delays do not add up:
      // sent 7 s into a minute, a one-minute parameter is due again after the next full minute.
      p->mark_ns = lw_period_start_ns(wall_ms, tick_ns, period_ms);
      out.entries.push_back(lw_entry{p, p->last});
      if (out.entries.size() >= limit) {
        cursor_ = i + 1;
        return;
      }
    }
    i = i + 1 == count ? 0 : i + 1;
    // The whole table has been seen once; the next walk starts from the front.
    if (i == start) {
      cursor_ = 0;
      return;
    }
  }
}

// ---- The parser --------------------------------------------------------------------------------

lw_link::lw_link(lw_owner& owner) : owner_(owner) {
  std::memset(area_, 0, sizeof area_);
  // Three header bytes (command, counter or period, payload length), the payload and two CRC
  // bytes.
  send_.assign(3 + static_cast<size_t>(format_.pllen) + 2, 0);
}

lw_link::~lw_link() { filter_.set(nullptr, 0, 0); }

void lw_link::configure(const lw_format& format, xq_log* log, int dump_level) {
  format_ = format;
  log_ = log;
  // The two low bits carry the dump level, so 5 acts as 1.
  filter_.set(log, static_cast<int32_t>(0x80000000u | static_cast<uint32_t>(dump_level & 3)),
              2048);
  // The answers write their payload straight into this buffer, so it must follow every change of
  // pllen.
  send_.assign(3 + static_cast<size_t>(format_.pllen) + 2, 0);
}

void lw_link::reset_parser() {
  // Holds until set_speed can work out a wait from an answer's length. counter_ is not reset here,
  // so the numbering of event frames goes on.
  wait_ms_ = 100;
  bad_run_ = 0;
  fill_ = 0;
  link_state_ = 0;
  send_len_ = 0;
  line_open_ = false;
  if (log_ != nullptr) log_->mes("--- START ----------------");
}

void lw_link::stopped() {
  owner_.lw_set_ok(false);
  if (log_ != nullptr) log_->mes("--- STOP -----------------");
}

void lw_link::set_speed(int bits_per_second) {
  if (bits_per_second <= 0) return;
  // Whole milliseconds per byte, rounded up by the added 1: at 9600 bit/s 2 ms, so an answer of 20
  // bytes waits 40 ms. Before the first answer send_len_ is 0 and the earlier wait stays.
  const int wait = (15000 / bits_per_second + 1) * send_len_;
  if (wait >= 1) wait_ms_ = wait;
}

void lw_link::thread_start(const std::vector<lw_param*>& params, int64_t wall_ms,
                           int64_t tick_ns) {
  periodic_.start(params, wall_ms, tick_ns);
  empty_logged_ = false;
  repeat_ = 0;
  // A frame held from before the stop would otherwise go out once per request until its 8-bit
  // repeat count wrapped through 0 again.
  held_.clear();
}

void lw_link::note_value(lw_param* param, const lw_value& value, bool queue) {
  // Stored even when the value is not queued, as the periodic answers are built from it.
  param->last = value;
  if (!queue) return;
  if (queues_.push(param, value) && log_ != nullptr) {
    log_->war("... event queue full (" + std::to_string(lw_queue_limit) +
              "), oldest values dropped ...");
  }
}

// ---- Log helpers -----------------------------------------------------------------------------

bool lw_link::kind_on(int32_t kind) {
  // enabled() answers for the kind set last, so each write is preceded by its own kind_on.
  filter_.set_kind(kind);
  return filter_.enabled();
}

void lw_link::line_begin(uint8_t flag) {
  line_open_ = true;
  if (kind_on(kind_text)) filter_.line_begin(flag);
}

void lw_link::line_add(const std::string& text) {
  if (line_open_ && kind_on(kind_text)) filter_.line() += text;
}

void lw_link::line_end() {
  if (line_open_ && kind_on(kind_text)) filter_.line_flush();
  // The text is dropped even when its kind is switched off, so nothing is carried into the next
  // line.
  filter_.line().clear();
  line_open_ = false;
}

void lw_link::dump(uint8_t flag, const uint8_t* bytes, int count) {
  if (kind_on(kind_hex)) filter_.dump_hex(flag, bytes, count);
}

// ---- Processing --------------------------------------------------------------------------------

void lw_link::bad_frame(bool& down) {
  if (kind_on(kind_error) && log_ != nullptr) log_->err("err crc16");
  // Eight frames in a row that cannot be read: the modem is not heard any more.
  if (++bad_run_ >= lw_bad_frames_down && link_state_ != 0) {
    // Cleared so that the loss is reported once and a later readable frame can report the link as
    // up again.
    link_state_ = 0;
    down = true;
  }
}

int lw_link::process(int n) {
  if (n < 1) return xq_pass_continue;
  // The n new bytes already lie in area_ behind the earlier fill_ bytes; the clamp keeps the count
  // within the area.
  fill_ = std::min(fill_ + n, lw_area_size);
  if (fill_ < 3) return xq_pass_continue;
  const lw_scan scan = lw_scan_area(area_, fill_);
  // Event requests are left out here; answer_event dumps them itself, unless it repeats a held
  // frame or the answer is one more empty one.
  if (scan.cmd != lw_cmd_event) dump(1, area_, fill_);
  if (scan.kind == lw_scan::incomplete) {
    // Bytes ahead of the command byte can never start a frame: dropping them keeps room for
    // the rest of the frame.
    if (scan.start > 0) {
      std::memmove(area_, area_ + scan.start, static_cast<size_t>(fill_ - scan.start));
      fill_ -= scan.start;
    }
    return xq_pass_continue;
  }
  bool down = false;
  bool up = false;
  std::vector<lw_entry> sent;
  if (scan.kind != lw_scan::frame) {
    fill_ = 0;
    bad_frame(down);
  } else {
    // Room for the longest frame, the version with 12 covered and 2 CRC bytes. The detour through
    // this copy moves the frame to the front of area_, where handle expects its data; bytes behind
    // the frame are dropped.
    uint8_t frame[14];
    std::memcpy(frame, area_ + scan.start, static_cast<size_t>(scan.size));
    fill_ = 0;
    bad_run_ = 0;
    std::memcpy(area_, frame, static_cast<size_t>(scan.size));
    bool answered = false;
    bool dump_answer = false;
    {
      // The thread's start clears the empty-answer flag under the mutex: it is read here too.
      xq_mutex_guard g(mutex_);
      answered = handle(scan.cmd, sent);
      // Read after handle, which may just have set the flag: an empty event answer is therefore
      // not dumped.
      dump_answer = answered && (scan.cmd != lw_cmd_event || !empty_logged_);
    }
    if (answered) {
      lw_crc_append(send_.data(), send_len_ - 2);
      if (dump_answer) dump(0, send_.data(), send_len_);
    } else if (link_state_ == 0) {
      link_state_ = 1;
      up = true;
    }
  }
  // The owner is called after the guard has ended, so its code does not run under the mutex taken
  // above.
  if (!sent.empty()) owner_.lw_sent(sent);
  if (down) owner_.lw_set_ok(false);
  if (up) owner_.lw_set_ok(true);
  return xq_pass_continue;
}

// True means that send_ holds an answer and send_len_ its length including the CRC, which process
// still has to fill in. Runs with the mutex held.
bool lw_link::handle(uint8_t cmd, std::vector<lw_entry>& sent) {
  send_[0] = cmd;
  if (cmd != lw_cmd_event) {
    line_begin(1);
    line_add(printf_text("CMD:%02x", cmd));
    empty_logged_ = false;
  }
  switch (cmd) {
    case lw_cmd_event:
      answer_event(sent);
      return true;
    case lw_cmd_periodic:
      answer_periodic(sent);
      return true;
    case lw_cmd_version: {
      const uint8_t* b = area_ + 1;
      char text[128];
      std::snprintf(text, sizeof text,
                    ", VERSION:%u.%u.%u, DEV_EUI:%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x", b[0],
                    b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10]);
      line_add(text);
      line_end();
      return false;
    }
    // Only the acknowledge command arrives here, since the scan accepts no unknown one. Its data
    // byte is compared with the counter of the held frame; another number leaves that frame held,
    // to be repeated.
    default: {
      const uint8_t got = area_[1];
      line_add(printf_text(", COUNTER:%d", got));
      if (!held_.empty()) {
        if (held_[1] == got) {
          line_add(" - OK");
          held_.clear();
          repeat_ = 0;
        } else {
          line_add(printf_text(" - SKIP, counter %d expected", held_[1]));
        }
      }
      line_end();
      return false;
    }
  }
}

void lw_link::answer_event(std::vector<lw_entry>& sent) {
  // While a frame waits for its acknowledgement, new events stay queued. Their values left the
  // queue when the frame was built, so held_ keeps them for the repeats.
  if (!held_.empty()) {
    line_begin(0);
    line_add(printf_text("CMD:%02x", lw_cmd_event) + printf_text(", COUNTER:%d", held_[1]) +
             " - repeat");
    line_end();
    std::memcpy(send_.data(), held_.data(), held_.size());
    // held_ is stored without its CRC; the 2 makes room for the one that process appends anew.
    send_len_ = static_cast<int>(held_.size()) + 2;
    // After lw_repeats repeats without an acknowledgement the frame is given up, and the next
    // request takes new events.
    if (--repeat_ == 0) held_.clear();
    return;
  }
  std::vector<lw_entry> entries;
  queues_.collect(format_, entries);
  const bool quiet = entries.empty() && empty_logged_;
  if (!quiet) {
    dump(1, area_, 3);
    line_begin(0);
    line_add(printf_text("CMD:%02x", lw_cmd_event) + printf_text(", COUNTER:%d", counter_));
  }
  std::string text;
  // The payload is written first, as its length is needed for the header byte and the log line.
  const int n = lw_build_payload(format_, entries, send_.data() + 3, quiet ? nullptr : &text);
  if (!quiet) {
    line_add(text + printf_text(", PAYLOAD_LEN:%d", n));
    line_end();
  }
  if (n > 0) {
    empty_logged_ = false;
  } else if (!empty_logged_) {
    if (kind_on(kind_warning) && log_ != nullptr) log_->war("... skip empty CMD 01 ...");
    empty_logged_ = true;
  }
  send_[1] = counter_;
  send_[2] = static_cast<uint8_t>(n);
  send_len_ = 3 + n + 2;
  // An empty answer is sent too, as five bytes with length 0, but it uses up no counter value and
  // is not held.
  if (n > 0) {
    ++counter_;
    held_.assign(send_.begin(), send_.begin() + 3 + n);
    repeat_ = lw_repeats;
    sent = std::move(entries);
  }
}

void lw_link::answer_periodic(std::vector<lw_entry>& sent) {
  // Closes the line that handle opened for the request, so that the answer gets a line of its own.
  line_end();
  line_begin(0);
  line_add(printf_text("CMD:%02x", lw_cmd_periodic));
  lw_periodic::group group;
  std::string text;
  // Both clocks are read here: the wall clock places the new marks on period boundaries, the
  // monotonic one decides what is due.
  if (periodic_.size() > 0) periodic_.walk(format_, xq_time_ms(), xq_tick(), group, &text);
  const int n = lw_build_payload(format_, group.entries, send_.data() + 3, &text);
  send_[1] = static_cast<uint8_t>(group.period);
  send_[2] = static_cast<uint8_t>(n);
  send_len_ = 3 + n + 2;
  line_add(text + printf_text(", PAYLOAD_LEN:%d", n));
  line_end();
  // Periodic values are not held for a repeat; walk has already moved their marks, so each goes
  // out again when its next period is over.
  sent = std::move(group.entries);
}

}  // namespace tm_lorawan
