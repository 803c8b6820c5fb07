// The Modbus client engine: request blocks prepared once and polled in turn, write items sent
// between the reads, whole-answer checks before any decoder runs, and the three transports
// (RTU with its CRC and character gaps, TCP with the MBAP header and transaction ids, ASCII
// through a character coder around an inner client).
#include "devices/modbus/xqtm_mb.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "devices/common/modbus_crc.h"
#include "devices/modbus/mb_coding.h"
#include "devices/modbus/xqtm_mb_base.h"
#include "foundation/xq_byte_order.h"
#include "foundation/xq_log.h"

using xqKIT::xq_byte_order;

// ---- Shared helpers ------------------------------------------------------------------------------

const char* modbus_exception_name(int code) {
  // Indexed by the code itself, with slot 0 reserved for codes that have no text here. Adding a
  // name means enlarging both the array and the upper bound in the check below.
  static const char* const names[8] = {"other error",          "ILLEGAL FUNCTION",
                                       "ILLEGAL DATA ADDRESS", "ILLEGAL DATA VALUE",
                                       "SLAVE DEVICE FAILURE", "ACKNOWLEDGE",
                                       "SLAVE DEVICE BUSY",    "NEGATIVE ACKNOWLEDGE"};
  // Keeps the index within the table: code 2 gives "ILLEGAL DATA ADDRESS", while 11 or a negative
  // code becomes 0 and gives "other error".
  if (code < 0 || code > 7) code = 0;
  return names[code];
}

namespace {

// Lowercase digits give -1 like any other foreign character, so a line that spells a byte as "3f"
// is refused.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Both characters must be readable; there is no length check. "3F" gives 3 * 16 + 15 = 63. On a
// bad digit the result is false and byte keeps its old value.
bool modbus_hex_byte_read(const char* text, uint8_t& byte) {
  const int hi = hex_digit(text[0]);
  const int lo = hex_digit(text[1]);
  if (hi < 0 || lo < 0) return false;
  byte = static_cast<uint8_t>(hi * 16 + lo);
  return true;
}

// Formats into a fixed buffer, so a text longer than 511 characters is cut, not refused. The
// arguments must match the format exactly, since they pass through C varargs unchecked.
std::string xqtm_mb_format(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have had, which can exceed the buffer; the
  // size is therefore limited to what was really stored. A negative result means a formatting
  // error and gives an empty string.
  if (n < 0) return std::string();
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n)
                                                               : sizeof buf - 1);
}

// ---- xqtm_mb_base --------------------------------------------------------------------------------

namespace {
// The two kinds of output share one filter, and the kind selected last decides what enabled()
// answers for.
constexpr int32_t kind_hex = 1;
constexpr int32_t kind_text = 2;
}  // namespace

// The engine starts on its own two areas, so it can work before or without set_frame_extras. When
// the byte and word orders are refused as a set, each value above its limit falls back to 0 and
// the others are kept: mbb2 = 5 with mbb4 = 3 becomes 0 and 3.
xqtm_mb_base::xqtm_mb_base(const xqtm_mb_params& params, int own_area)
    : params_(params),
      own_rx_(static_cast<size_t>(own_area)),
      own_tx_(static_cast<size_t>(own_area)) {
  rx_ = own_rx_.data();
  rx_size_ = own_area;
  tx_ = own_tx_.data();
  tx_size_ = own_area;
  if (!tm_modbus::mb_orders_make(params.mbb2, params.mbb4, params.mbc4, 2, orders_)) {
    tm_modbus::mb_orders_make(params.mbb2 <= 1 ? params.mbb2 : 0,
                              params.mbb4 <= 3 ? params.mbb4 : 0, params.mbc4 <= 1 ? params.mbc4 : 0,
                              2, orders_);
  }
  filter_.set(params.log, static_cast<int32_t>(0x80000000u | params.dump_level), 1024);
}

// A derived destructor has already run here, so the client reports its unfinished writes before
// the link is reported down.
xqtm_mb_base::~xqtm_mb_base() {
  if (params_.link != nullptr) params_.link->set_ok(false);
}

// Replaces both areas together or neither: one null pointer or one short area returns 0 and leaves
// the current pair in use. On success a partly received frame and an unsent request are dropped,
// because they lie in the old memory. The new areas are used through plain pointers and must stay
// valid as long as the engine uses them.
int xqtm_mb_base::set_frame_extras(uint8_t* rx, int rx_size, uint8_t* tx, int tx_size) {
  if (rx == nullptr || tx == nullptr || rx_size < mb_frame_area_min || tx_size < mb_frame_area_min) {
    return 0;
  }
  rx_ = rx;
  rx_size_ = rx_size;
  tx_ = tx;
  tx_size_ = tx_size;
  received_ = 0;
  send_len_ = 0;
  return 1;
}

void xqtm_mb_base::log_error(const std::string& text) {
  if (params_.log != nullptr) params_.log->err(text);
}

void xqtm_mb_base::log_warning(const std::string& text) {
  if (params_.log != nullptr) params_.log->war(text);
}

void xqtm_mb_base::log_message(const std::string& text) {
  if (params_.log != nullptr) params_.log->mes(text);
}

// Selects the text kind as a side effect. The line functions call it each time because a
// dump_frame in between leaves the filter on the hex kind.
bool xqtm_mb_base::text_on() {
  filter_.set_kind(kind_text);
  return filter_.enabled();
}

void xqtm_mb_base::line_begin(uint8_t flag) {
  if (text_on()) filter_.line_begin(flag);
}

void xqtm_mb_base::line_add(const std::string& text) {
  if (text_on()) filter_.line() += text;
}

// The line is cleared even with the output off, so a half-built text can't run into the next one.
// A second call in a row finds an empty line and writes nothing, which lets error paths call it
// freely.
void xqtm_mb_base::line_end() {
  if (text_on() && !filter_.line().empty()) filter_.line_flush();
  filter_.line().clear();
}

void xqtm_mb_base::dump_frame(uint8_t flag, const uint8_t* bytes, int count, bool text) {
  filter_.set_kind(kind_hex);
  if (!filter_.enabled()) return;
  if (text) {
    filter_.dump_text(flag, bytes, count);
  } else {
    filter_.dump_hex(flag, bytes, count);
  }
}

// ---- The client ----------------------------------------------------------------------------------

namespace {

// One area holds the largest binary frame of each transport together with its header or CRC.
constexpr int own_area_size = 560;
// The read limits meet in one figure: 125 registers of 2 bytes and 2000 coils at 8 per byte both
// give 250 data bytes, which still fits the one-byte counter of the answer.
constexpr int max_read_registers = 125;
constexpr int max_read_coils = 2000;
constexpr int max_read_bytes = 250;
// The write limits keep the data under the one-byte counter as well: 123 * 2 = 246, 61 * 4 = 244
// and 1968 / 8 = 246 bytes.
constexpr size_t max_write_registers = 123;
constexpr size_t max_write_values32 = 61;
constexpr size_t max_write_coils = 1968;

uint16_t be16(const uint8_t* p) { return xq_byte_order.get_u16_be(p); }
void put_be16(uint16_t v, uint8_t* p) { xq_byte_order.set_u16_be(v, p); }

// Names the non-finite values itself; they are a usual reason for a refused write, whose error
// line prints them.
std::string value_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return tm_modbus::mb_float_text(v);
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Parts 1 to 6 are year, month, day, hour, minute and second. The month is checked first because
// it indexes the table of days. 29 February passes in 2000 and 2024 but not in 1900.
bool date_valid(const tm_modbus::mb_struct_date& d) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int month = d.part[2];
  if (month < 1 || month > 12) return false;
  int limit = days[month - 1];
  if (month == 2 && leap_year(d.part[1])) limit = 29;
  return d.part[3] >= 1 && d.part[3] <= limit && d.part[4] >= 0 && d.part[4] <= 23 &&
         d.part[5] >= 0 && d.part[5] <= 59 && d.part[6] >= 0 && d.part[6] <= 59;
}

// The part common to the transports. Each process_ function takes the n bytes just received (0
// means the wait ran out), finds a whole frame, passes its bare body to handle_answer and then
// lets build_next write the next request into tx_. The body is the same for every transport: unit,
// function, data; the framing is added around it. The destination's turn must be held while any of
// them runs.
class xqtm_mb_client : public xqtm_mb_base {
public:
  enum class transport { rtu, tcp, ascii };

  xqtm_mb_client(const xqtm_mb_params& params, xqtm_mb_destination& destination,
                 transport kind)
      : xqtm_mb_base(params, own_area_size),
        destination_(destination),
        blocks_(blocks_of(destination)),
        kind_(kind) {
    // The TCP header counted here is transaction id, protocol and length, two bytes each. The unit
    // byte that follows belongs to the common body, so body offsets need no special case.
    header_len_ = kind == transport::tcp ? 6 : 0;
    gap_ms_ = static_cast<int>(20 * char_ms_) + 3;
    tcp_wait_ms_ = params.answer_timeout_ms > 0 ? params.answer_timeout_ms
                                                : mb_tcp_default_answer_ms;
    // Starting at the end of the list makes the first build_next open a new round, with a fresh
    // update_addresses, instead of polling from a stale position.
    iter_ = blocks_.size();
    log_message(xqtm_mb_format("--- %d СТАРТ modbus клиент ----------------", params.unit));
    // The turn covers mb_start and the preparation together, so the block list can't be used by
    // another holder of the turn between them.
    xqtm_mb_turn turn(destination_);
    destination_.mb_start();
    prepare_all();
  }

  // Reports each write still in hand as lost, the sent one before the queued ones, so that an item
  // with a tag gets a result even on shutdown. Items with tag 0 expect no report.
  ~xqtm_mb_client() override {
    xqtm_mb_turn turn(destination_);
    destination_.mb_stop();
    log_message(xqtm_mb_format("--- %d СТОП modbus клиент -----------------", params_.unit));
    if (has_pending_) finish_pending(xqtm_mb_write_result::lost);
    for (const xqtm_mb_write& item : queue_) {
      if (item.tag != 0) destination_.on_write_done(item, xqtm_mb_write_result::lost);
    }
    queue_.clear();
  }

  // New bytes go behind those kept from an incomplete frame, and recv_space shrinks by the same
  // amount.
  uint8_t* recv_buf() override { return rx_ + received_; }
  int recv_space() override { return rx_size_ > received_ ? rx_size_ - received_ : 0; }

  // The wait is computed from the length before that is cleared. RTU waits for the characters to
  // leave plus the answer time; TCP waits for the answer time alone. ASCII gets just the character
  // time here, as the coder around this client keeps its own wait.
  void sent() override {
    wait_ms_ = static_cast<int>(send_len_ * char_ms_);
    send_len_ = 0;
    if (kind_ == transport::rtu) wait_ms_ += params_.answer_timeout_ms;
    if (kind_ == transport::tcp) wait_ms_ = tcp_wait_ms_;
  }

  // One character is taken as ten bits plus 1 ms of slack. At 9600 baud that is 10000 / 9600 + 1 =
  // 2.04 ms, and the gap is 40 + 3 = 43 ms. A speed below 1 is ignored, which also avoids a
  // division by zero.
  void set_speed(int baud) override {
    if (baud < 1) return;
    char_ms_ = 10000.0 / baud + 1;
    gap_ms_ = static_cast<int>(20 * char_ms_) + 3;
    wait_ms_ = gap_ms_;
  }

  // A listener sends nothing, so RTU has to be put into the awaiting state here; otherwise
  // process_rtu would drop the overheard bytes without checking their CRC.
  void set_listen_mode(int mode) override {
    listen_ = mode != 0;
    if (listen_) {
      unanswered_ = 0;
      if (kind_ == transport::rtu) awaiting_ = true;
    }
  }
  // While alternate_ is set the client shows level 1 and ignores the level offered to it, so
  // level_ keeps its earlier value until the alternate pass is over.
  void set_line_state(int state) override {
    if (!alternate_) level_ = state;
  }
  int line_state() override { return alternate_ ? 1 : level_; }
  int line_level() override { return 1; }
  xqtm_mb_destination& destination() { return destination_; }


  int gap_ms() const { return gap_ms_; }

protected:
  // The "mbpause" sleep of a read request built in the last process, taken by the process
  // wrappers after the destination's turn is given back (so the sleep of one connection's client
  // never holds up the clients of the component on other connections) and before the transport
  // sends the request.
  void pause_if_due() {
    // The flag is taken down before the sleep, so one built read request causes one pause.
    if (!pause_due_) return;
    pause_due_ = false;
    xqKIT::xq_sleep_ms(params_.request_pause_ms);
  }

  // ---- transports ----

  int process_rtu(int n) {
    // The CRC is tried after every piece received, so a complete answer is handled at once without
    // waiting for the line to go quiet. The smallest frame accepted has 5 bytes: unit, function,
    // exception code and CRC.
    const bool was_awaiting = awaiting_;
    const int total = received_ + n;
    bool valid = false;
    if (awaiting_) {
      valid = total > 4 && crc_ok(rx_, total);
      if (!valid) {
        // Only passes without bytes count as silence. The first two extend the wait by a gap each
        // and keep what has arrived; the third gives the answer up, and the pass goes on to the
        // next request.
        if (n == 0) ++silent_;
        if (silent_ < 3) {
          received_ = total;
          wait_ms_ = gap_ms_;
          return xqKIT::xq_pass_continue;
        }
      }
    }
    received_ = 0;
    silent_ = 0;
    // A listener stays in the awaiting state, since the next frame on the line comes without a
    // request of its own.
    if (!listen_) awaiting_ = false;
    if (total > 0) dump_frame(1, rx_, total);
    if (was_awaiting) {
      if (!valid && total > 0) log_error("ошибка CRC");
      if (valid) handle_answer(rx_, total - 2);
    }
    // With the link down the client ends its pass after one request instead of working through the
    // whole list, so a silent device takes up one wait per pass.
    if (current_ != nullptr && !link_) {
      if (!listen_) current_ = nullptr;
      return xqKIT::xq_pass_end;
    }
    // Bytes that nobody asked for count like an unanswered request and so push the link towards
    // down.
    if (!was_awaiting && n > 0 && current_ == nullptr && !listen_) ++unanswered_;
    if (!build_next()) return idle();
    // The CRC covers the whole body and is appended low byte first, the reverse of the big-endian
    // register fields. The length must grow before the dump so that the log shows the frame as
    // sent.
    const uint16_t crc = tm_modbus::modbus_crc16(tx_, static_cast<size_t>(send_len_));
    xq_byte_order.set_u16_le(crc, tx_ + send_len_);
    send_len_ += 2;
    dump_frame(0, tx_, send_len_);
    awaiting_ = true;
    return xqKIT::xq_pass_continue;
  }

  static bool crc_ok(const uint8_t* p, int total) {
    const uint16_t crc = tm_modbus::modbus_crc16(p, static_cast<size_t>(total - 2));
    return xq_byte_order.get_u16_le(p + total - 2) == crc;
  }

  // One read may carry part of a frame, one frame or several, so the loop walks the area with at
  // as the start of the current frame. A read answer for one register has length 5 and takes 6 + 5
  // = 11 bytes; with 9 of them present it is kept for the next read.
  int process_tcp(int n) {
    if (n > 0) {
      const int total = received_ + n;
      int at = 0;
      while (true) {
        uint8_t* p = rx_ + at;
        const int left = total - at;
        if (left >= 6) {
          const int protocol = be16(p + 2);
          const int length = be16(p + 4);
          // A wrong header leaves no way to find where the next frame starts, so the whole area is
          // dropped. outstanding_ stays set: the request is given up by the later pass without
          // bytes.
          if (protocol != 0 || length > 254 || length < 2) {
            dump_frame(1, p, left);
            log_error(xqtm_mb_format("неверный заголовок MBAP: протокол %d, длина %d", protocol,
                                     length));
            received_ = 0;
            wait_ms_ = tcp_wait_ms_;
            return xqKIT::xq_pass_continue;
          }
        }
        // The test for 8 bytes comes first, so the length field is not read before it has arrived.
        if (left < 8 || left - 6 < be16(p + 4)) {
          // Incomplete: kept (at the start of the area) for the next read.
          if (at > 0 && left > 0) std::memmove(rx_, p, static_cast<size_t>(left));
          received_ = left;
          wait_ms_ = tcp_wait_ms_;
          return xqKIT::xq_pass_continue;
        }
        const int frame = 6 + be16(p + 4);
        dump_frame(1, p, frame);
        const uint16_t id = be16(p);
        // An id other than that of the last request marks a late answer to an earlier one;
        // decoding it would store its values under the wrong block. It is logged and skipped. A
        // listener has no ids of its own and takes each frame.
        if (listen_ || (outstanding_ && id == transaction_)) {
          // The answer: whatever follows it in the same read is dropped.
          received_ = 0;
          // received_ is only the fill mark, so the frame at p stays readable for handle_answer
          // after the reset.
          outstanding_ = false;
          handle_answer(p + 6, frame - 6);
          break;
        }
        log_warning(xqtm_mb_format("ответ с номером транзакции %d не ожидается", id));
        at += frame;
        if (at < total) continue;
        received_ = 0;
        // Only foreign frames were found: while a request is open the client keeps waiting instead
        // of sending another.
        if (outstanding_) {
          wait_ms_ = tcp_wait_ms_;
          return xqKIT::xq_pass_continue;
        }
        break;
      }
    } else {
      if (received_ > 0) {
        dump_frame(1, rx_, received_);
        log_warning("сброс буфера приема");
        received_ = 0;
      }
      // The wait ran out. The request is closed first, so that an answer which still arrives is
      // treated as late.
      outstanding_ = false;
      if (current_ != nullptr && !link_) {
        if (!listen_) current_ = nullptr;
        return xqKIT::xq_pass_end;
      }
    }
    if (!build_next()) return idle();
    // The 16-bit counter wraps from 65535 to 0, which suits the comparison with the field on the
    // wire. The length field excludes the header's own 6 bytes: a read request of 12 bytes carries
    // 6.
    ++transaction_;
    put_be16(transaction_, tx_);
    put_be16(0, tx_ + 2);
    put_be16(static_cast<uint16_t>(send_len_ - 6), tx_ + 4);
    outstanding_ = true;
    dump_frame(0, tx_, send_len_);
    return xqKIT::xq_pass_continue;
  }

  // ASCII: n decoded bytes are an answer; n = 0 gives up the answer and builds the next request.
  // A line while nothing is outstanding (and the client does not listen) is not decoded: a
  // repeated line would hand the old values again and hold the link up.
  int process_inner(int n) {
    if (n > 0) {
      if (!outstanding_ && !listen_) {
        log_error("такие данные не ожидаются");
        return xqKIT::xq_pass_continue;
      }
      // The answer pass builds no request. The coder follows it with a call with n = 0, and that
      // one does.
      outstanding_ = false;
      handle_answer(rx_, n);
      return xqKIT::xq_pass_continue;
    }
    outstanding_ = false;
    if (current_ != nullptr && !link_) {
      if (!listen_) current_ = nullptr;
      return xqKIT::xq_pass_end;
    }
    if (!build_next()) return idle();
    outstanding_ = true;
    return xqKIT::xq_pass_continue;
  }

private:
  // Static because it runs in the initializer list. The turn protects just the call; the vector
  // returned by reference belongs to the destination and is read later under the turns of process.
  static const std::vector<xqtm_mb_block*>& blocks_of(xqtm_mb_destination& d) {
    xqtm_mb_turn turn(d);
    return d.blocks();
  }

  // Nothing to send: the next round comes at once, unless there is nothing to poll at all.
  int idle() {
    send_len_ = 0;
    if (listen_) {
      wait_ms_ = kind_ == transport::tcp ? tcp_wait_ms_ : gap_ms_;
    } else {
      wait_ms_ = nothing_due_ ? 100 : 0;
    }
    return xqKIT::xq_pass_unchanged;
  }

  // ---- blocks ----

  void prepare_all() {
    // A nonzero expected marks a block as ready, so repeated calls cost little. A block changed in
    // place is prepared again only if its expected was set back to 0; refused blocks are tried
    // anew each time.
    for (xqtm_mb_block* b : blocks_) {
      if (b != nullptr && b->expected == 0) prepare(*b);
    }
  }

  // Derives from the block's type how many registers or coils to ask for and how many data bytes a
  // correct answer has, then stores the six request bytes. handle_answer relies on expected to
  // reject an answer before the decoder runs.
  void prepare(xqtm_mb_block& b) {
    int count = b.count;
    int request = count;
    int expected = 0;
    xqtm_mb_decoder decoder = xqtm_mb_decoder::none;
    int limit = max_read_registers;
    switch (b.type) {
      case tm_modbus::mbrt_bit:
        if (b.bit_word != 0) {
          decoder = xqtm_mb_decoder::bits_from_registers;
          // Rounds up to whole registers: 17 bits need (17 - 1) / 16 + 1 = 2 registers and 4
          // bytes. The coil branch rounds to bytes in the same way, giving 3.
          request = (count - 1) / 16 + 1;
          expected = 2 * request;
        } else {
          decoder = xqtm_mb_decoder::bits_from_bytes;
          expected = (count - 1) / 8 + 1;
          limit = max_read_coils;
        }
        break;
      case tm_modbus::mbrt_int16:
      case tm_modbus::mbrt_uint16:
        decoder = xqtm_mb_decoder::registers16;
        expected = 2 * count;
        break;
      case tm_modbus::mbrt_int32:
      case tm_modbus::mbrt_uint32:
      case tm_modbus::mbrt_float:
        decoder = b.type == tm_modbus::mbrt_float ? xqtm_mb_decoder::floats32
                                                  : xqtm_mb_decoder::integers32;
        // Some devices count a 32-bit value as two registers, others as one. Ten floats are
        // requested as 20 or as 10, yet the answer has 40 bytes in both cases.
        request = params_.mbc4 == 1 ? 2 * count : count;
        expected = 4 * count;
        break;
      case 0: {
        decoder = xqtm_mb_decoder::structure;
        // The request reaches the last register of the item that ends furthest: the last
        // key's item as a rule, but a longer item just before it (a double at the key before
        // a 16-bit item) reaches further and would otherwise be read from beyond the answer.
        if (!b.extended && !b.registers.empty()) {
          // With start 100 and count 4, a double at 102 ends at 2 + 8 / 2 = 6, past the 16-bit
          // item at 103, so the count grows to 6. The extended flag records that count already
          // includes this reach.
          int reach = count;
          for (const auto& r : b.registers) {
            const int size = static_cast<int>(tm_modbus::mb_item_size(r.second.item_type));
            const int end = static_cast<int>(r.first) - static_cast<int>(b.start) +
                            (size > 2 ? size / 2 : 1);
            if (end > reach) reach = end;
          }
          if (reach > count && reach <= 65535) {
            count = reach;
            b.count = static_cast<uint16_t>(count);
            b.extended = true;
          }
        }
        request = count;
        expected = 2 * request;
        break;
      }
      default:
        break;
    }
    // The count needs its own test because the rounding above turns 0 bits into one register. The
    // limit of 250 bytes also guarantees that expected fits its single byte.
    const bool fits = decoder != xqtm_mb_decoder::none && count >= 1 && request <= limit &&
                      expected >= 1 && expected <= max_read_bytes;
    if (!fits) {
      b.decoder = xqtm_mb_decoder::none;
      b.expected = 0;
      // The set remembers refused blocks, so the error appears once per block and not on each
      // preparation. A block that fits later is removed and would be reported anew.
      if (refused_.insert(&b).second) {
        log_error(xqtm_mb_format("блок не опрашивается: func %d addr %d count %d - больше "
                                 "допустимого размера запроса",
                                 b.function, b.start, count));
      }
      return;
    }
    refused_.erase(&b);
    b.decoder = decoder;
    b.request_count = static_cast<uint16_t>(request);
    b.expected = static_cast<uint8_t>(expected);
    // Unit, function, start and quantity lie ready in wire order. build_next copies them
    // unchanged, and a listener compares overheard requests with them.
    b.request[0] = static_cast<uint8_t>(params_.unit & 0xFF);
    b.request[1] = b.function;
    put_be16(b.start, b.request + 2);
    put_be16(b.request_count, b.request + 4);
  }

  // ---- link ----

  void link_bookkeeping() {
    // Runs once per read request, before its answer is known. An answer sets unanswered_ to 0, and
    // the next request then raises the link. After eight requests without an answer the count is
    // 8, so the ninth takes the link down. The decrement offsets the increment at the end and
    // holds the count at 8, so it can't grow without bound.
    if (unanswered_ > 7) {
      --unanswered_;
      if (link_) {
        link_ = false;
        if (params_.link != nullptr) params_.link->set_ok(false);
      }
    } else if (!link_) {
      link_ = true;
      if (params_.link != nullptr) params_.link->set_ok(true);
    }
    ++unanswered_;
  }

  // ---- the next request ----

  bool build_next() {
    // Decides what the pass sends: first a write if one is due, otherwise the next block of the
    // round. False means nothing to send now, with nothing_due_ telling idle whether to slow down.
    // Between two reads there is one pass that returns false with alternate_ set; the pass after
    // it skips the writes and builds the read.
    send_len_ = 0;
    nothing_due_ = false;
    if (listen_) return false;
    if (write_sent_) {
      // The write was not answered before this request: it is lost.
      write_sent_ = false;
      if (has_pending_) finish_pending(xqtm_mb_write_result::lost);
    }
    // At level 0 writes and reads take turns, above 0 the client does nothing but write, and below
    // 0 it does nothing but read.
    if ((level_ == 0 && !alternate_) || level_ > 0) {
      if (write_state_ != 0 && write_step()) return true;
      if (level_ > 0) return false;
    }
    alternate_ = !alternate_;
    if (alternate_) {
      // In the middle of a round the alternate pass ends here. At the end of the list it is
      // skipped, so that the round can close without an extra empty pass.
      if (blocks_.empty() || iter_ < blocks_.size()) return false;
      alternate_ = false;
    }
    // An empty list may have been filled since, so the destination is asked once more. If it is
    // still empty, the cycle counts as closed, which keeps writes flowing for a component without
    // any blocks.
    if (blocks_.empty()) {
      if (destination_.update_addresses() != 0) prepare_all();
      if (blocks_.empty()) {
        write_state_ = 2;
        cycle_done_ = true;
        unanswered_ = 0;
        nothing_due_ = true;
        return false;
      }
    }
    if (iter_ >= blocks_.size()) {
      // The first pass beyond the last block closes the cycle and clears current_; the pass after
      // that finds it null and opens the new round. Writes released by the closed cycle thus get
      // their chance in between.
      if (current_ != nullptr) {
        current_ = nullptr;
        write_state_ = 2;
        cycle_done_ = true;
        return false;
      }
      // The destination may rebuild the list here, between rounds, which is why its emptiness is
      // tested again before it is indexed.
      if (destination_.update_addresses() != 0) prepare_all();
      iter_ = 0;
      if (blocks_.empty()) {
        write_state_ = 2;
        cycle_done_ = true;
        nothing_due_ = true;
        return false;
      }
    }
    destination_.update_locks();
    xqtm_mb_block* next = nullptr;
    while (iter_ < blocks_.size()) {
      xqtm_mb_block* b = blocks_[iter_++];
      if (b == nullptr) continue;
      // Locks are refreshed before each read, but the log gets a line only when the state of a
      // block changes.
      if (b->lock != b->logged_lock) {
        b->logged_lock = b->lock;
        log_warning(xqtm_mb_format("%s func %d addr %d", b->lock != 0 ? "LOCK" : "unlock",
                                   b->function, b->start));
      }
      if (b->lock != 0 || b->skip != 0 || b->expected == 0) continue;
      next = b;
      break;
    }
    if (next == nullptr) {
      // With current_ set, something was polled earlier in this round, and the next pass closes it
      // in the ordinary way.
      if (current_ == nullptr) {
        // Nothing of the list could be polled in this cycle: it closes at once.
        write_state_ = 2;
        cycle_done_ = true;
        nothing_due_ = true;
      }
      return false;
    }
    current_ = next;
    // The count goes up with the request itself, so an answer that never comes needs no handling
    // of its own.
    link_bookkeeping();
    pause_due_ = params_.request_pause_ms > 0;
    std::memcpy(tx_ + header_len_, next->request, 6);
    send_len_ = header_len_ + 6;
    if (text_on()) {
      line_begin(0);
      line_add(xqtm_mb_format("kp=%d,fn=%d,addr=%d,count=%d", params_.unit, next->function,
                              next->start, next->request_count));
      line_end();
    }
    return true;
  }

  // ---- writes ----

  bool write_step() {
    // Takes at most one write per call. Items that can't be built are reported lost and the search
    // goes on. write_state_ is left at 1 when another item is already due, so the next pass sends
    // it without waiting for the cycle; otherwise it is 0 until an answer to a write or the end of
    // a cycle sets it to 2.
    write_sent_ = false;
    if (queue_.empty()) {
      // The destination is asked for more only once the queue has run dry. The flag it receives is
      // true for the first request after a closed cycle at level 0.
      destination_.fill_writes(queue_, cycle_done_ && level_ == 0);
      if (level_ == 0) cycle_done_ = false;
    }
    if (queue_.empty()) return false;
    const int old_state = write_state_;
    write_state_ = 0;
    bool built = false;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->delay == 0) {
        if (built) {
          write_state_ = 1;
          break;
        }
        // The item moves out of the queue before it is built, so from here pending_ is its sole
        // holder and finish_pending must report its fate.
        pending_ = std::move(*it);
        it = queue_.erase(it);
        has_pending_ = true;
        if (build_write(pending_)) {
          built = true;
          write_sent_ = true;
        } else {
          finish_pending(xqtm_mb_write_result::lost);
        }
        continue;
      }
      // Delays count answered writes and closed cycles, not passes: an item with delay 2 waits for
      // two such events. Items behind an early break are not counted down.
      if (old_state == 2) --it->delay;
      ++it;
    }
    return built;
  }

  void finish_pending(xqtm_mb_write_result result) {
    // Cleared before the callback, so that the item can't be reported a second time.
    has_pending_ = false;
    if (pending_.tag != 0) destination_.on_write_done(pending_, result);
  }

  // The values of the item in the domain of its type; false (with an error line) when one does
  // not fit and the item refuses.
  bool convert_values(const xqtm_mb_write& item, size_t n) {
    // n must not exceed the number of values in the item. In the saturating mode a value out of
    // range is brought to its limit and the write goes on; in the refusing mode the first misfit
    // cancels all of them, so no part of a request is sent.
    values_.assign(n, 0.0);
    const tm_modbus::mb_conv_mode mode =
        item.saturate ? tm_modbus::mb_conv_mode::saturate : tm_modbus::mb_conv_mode::refuse;
    for (size_t i = 0; i < n; ++i) {
      double out = 0.0;
      const tm_modbus::mb_conv r = tm_modbus::mb_convert(item.type, item.values[i], mode, out);
      if (r != tm_modbus::mb_conv::ok && !item.saturate) {
        log_error(xqtm_mb_format("недопустимое значение %s addr %d - запись отменена",
                                 value_text(item.values[i]).c_str(),
                                 static_cast<int>(item.address + i)));
        return false;
      }
      values_[i] = out;
    }
    return true;
  }

  bool build_write(const xqtm_mb_write& item) {
    // Checked before anything is written to tx_: the code below reads the first value without a
    // further test, and the encoders need a type from bit to float.
    if (item.values.empty() || item.type < tm_modbus::mbrt_bit ||
        item.type > tm_modbus::mbrt_float) {
      log_error(xqtm_mb_format("запись не выполнена: тип %d, значений %d addr %d", item.type,
                               static_cast<int>(item.values.size()), item.address));
      return false;
    }
    uint8_t* p = tx_ + header_len_;
    // Two bytes are held back for the CRC that process_rtu appends later. The function and address
    // are remembered next, because the answer is judged by them and not by the item.
    const size_t room = static_cast<size_t>(tx_size_ - header_len_ - 2);
    const uint8_t unit = static_cast<uint8_t>(params_.unit & 0xFF);
    written_fn_ = item.function;
    written_address_ = item.address;
    // Functions 5 and 6 carry one value directly behind the address, without quantity or byte
    // counter, so further values of the item are not sent.
    if (item.function == 5 || item.function == 6) {
      if (!convert_values(item, 1)) return false;
      p[0] = unit;
      p[1] = item.function;
      put_be16(item.address, p + 2);
      size_t written = 0;
      tm_modbus::mb_encode_value(orders_, item.type, values_[0], tm_modbus::mb_conv_mode::saturate,
                                 p + 4, room - 4, written);
      if (written == 0) return false;
      send_len_ = header_len_ + 4 + static_cast<int>(written);
      if (text_on()) {
        line_begin(0);
        line_add(xqtm_mb_format("kp=%d,addr=%d [", params_.unit, item.address));
        if (item.type == tm_modbus::mbrt_float) {
          line_add(xqtm_mb_format("%f", values_[0]));
        } else if (item.type == tm_modbus::mbrt_uint32) {
          line_add(xqtm_mb_format("%u", static_cast<unsigned>(values_[0])));
        } else {
          line_add(xqtm_mb_format("%d", static_cast<int>(values_[0])));
        }
        line_add(" ]");
        line_end();
      }
      return true;
    }
    // The later tests override the earlier: bits get 1968, 32-bit types 61 and the rest 123. A
    // longer item is cut with a warning, so 200 registers become the first 123.
    size_t limit = max_write_registers;
    if (item.type == tm_modbus::mbrt_bit) limit = max_write_coils;
    if (item.type >= tm_modbus::mbrt_int32) limit = max_write_values32;
    size_t n = item.values.size();
    if (n > limit) {
      log_warning(xqtm_mb_format("максимальное количество значений %d", static_cast<int>(limit)));
      n = limit;
    }
    if (!convert_values(item, n)) return false;
    const bool wide = item.type >= tm_modbus::mbrt_int32;
    // The same counting rule as for reads: three floats are announced as 6 registers when mbc4 is
    // 1 and as 3 otherwise, with 12 data bytes in both cases.
    const uint16_t quantity = static_cast<uint16_t>(wide && params_.mbc4 == 1 ? 2 * n : n);
    p[0] = unit;
    p[1] = item.function;
    put_be16(item.address, p + 2);
    put_be16(quantity, p + 4);
    size_t bytes = 0;
    if (item.type == tm_modbus::mbrt_bit) {
      bytes = tm_modbus::mb_pack_bits(values_.data(), n, p + 7, room - 7);
    } else {
      for (size_t i = 0; i < n; ++i) {
        size_t written = 0;
        tm_modbus::mb_encode_value(orders_, item.type, values_[i],
                                   tm_modbus::mb_conv_mode::saturate, p + 7 + bytes,
                                   room - 7 - bytes, written);
        // An encoder that stores nothing has run out of room or can't handle the type. The request
        // is abandoned, since its quantity would no longer match its data.
        if (written == 0) return false;
        bytes += written;
      }
    }
    if (bytes == 0 || bytes > 255) return false;
    p[6] = static_cast<uint8_t>(bytes);
    // The 7 bytes before the data are unit, function, address (2), quantity (2) and the byte
    // counter.
    send_len_ = header_len_ + 7 + static_cast<int>(bytes);
    if (text_on()) {
      line_begin(0);
      line_add(xqtm_mb_format("fn=%d,addr=%d,count=%d,sz=%d [ ", item.function, item.address,
                              quantity, static_cast<int>(bytes)));
      for (size_t i = 0; i < n; ++i) {
        const int address = static_cast<int>(item.address + i);
        if (item.type == tm_modbus::mbrt_float) {
          line_add(xqtm_mb_format("%d:%f ", address, values_[i]));
        } else if (item.type == tm_modbus::mbrt_uint32) {
          line_add(xqtm_mb_format("%d:%u ", address, static_cast<unsigned>(values_[i])));
        } else {
          line_add(xqtm_mb_format("%d:%d ", address, static_cast<int>(values_[i])));
        }
      }
      line_add("]");
      line_end();
    }
    return true;
  }

  // ---- answers ----

  void handle_answer(const uint8_t* f, int len) {
    // A listener sees both sides of the traffic. A 6-byte frame is taken as the request of the
    // real master: the block with the same request bytes becomes current_, and the frame after it
    // is decoded as that block's answer. Other frames are ignored until such a request has been
    // seen.
    if (listen_) {
      if (len == 6) {
        for (xqtm_mb_block* b : blocks_) {
          if (b != nullptr && b->expected != 0 && std::memcmp(b->request, f, 6) == 0) {
            current_ = b;
            link_bookkeeping();
            return;
          }
        }
        current_ = nullptr;
      } else if (current_ == nullptr) {
        return;
      }
    }
    if (len < 2) {
      log_error(xqtm_mb_format("неверная длина кадра %d", len));
      return;
    }
    const int unit = f[0];
    const uint8_t fn = f[1];
    // A write and a read are not open at the same time, so while a write is open the frame is
    // judged as its answer, whatever its function.
    if (write_sent_) {
      handle_write_answer(f, len);
      return;
    }
    int head = 3;
    int count = len > 2 ? f[2] : 0;
    // This function has a two-byte counter, so its data starts at 4 instead of 3. The low byte is
    // enough for the comparison, as expected does not exceed 250.
    if (fn == 72) {
      head = 4;
      uint16_t c = 0;
      tm_modbus::mb_get16(orders_, f + 2, static_cast<size_t>(len - 2), c);
      count = c & 0xFF;
    }
    if (text_on()) {
      line_begin(1);
      line_add(xqtm_mb_format("kp=%d,fn=%d,sz=%d [", unit, fn, count));
    }
    // Each way out ends the begun text line before it logs an error; otherwise the error would
    // come ahead of the line it refers to.
    if (unit != (params_.unit & 0xFF)) {
      line_end();
      if (!listen_) log_error(xqtm_mb_format("неверный адрес: %d", unit));
      return;
    }
    if (current_ == nullptr) {
      line_end();
      log_error("такие данные не ожидаются");
      return;
    }
    if (fn == current_->function) {
      // Both the counter and the real length have to match before the decoder may touch the data.
      // Two 16-bit registers need a counter of 4 and a length of 3 + 4 = 7.
      if (count == current_->expected && len == head + count) {
        unanswered_ = 0;
        decode(*current_, f + head, static_cast<size_t>(count));
        return;
      }
      line_end();
      log_error(xqtm_mb_format("неверный счетчик байт %d", count));
      return;
    }
    if ((fn & 0x80) != 0) {
      if (len != 3) {
        line_end();
        log_error(xqtm_mb_format("неверная длина кадра %d", len));
        return;
      }
      const int code = f[2];
      if (text_on()) line_add(xqtm_mb_format("err=%d - %s ]", code, modbus_exception_name(code)));
      line_end();
      log_error(xqtm_mb_format("err=%d - %s", code, modbus_exception_name(code)));
      destination_.on_exception(current_, code);
      return;
    }
    line_end();
    log_error(xqtm_mb_format("неверная функция %d", fn));
  }

  void handle_write_answer(const uint8_t* f, int len) {
    // Set whatever the frame holds: any reply ends the wait for this write, lets the next one go
    // and counts the delays down.
    write_state_ = 2;
    write_sent_ = false;
    const int unit = f[0];
    const uint8_t fn = f[1];
    const bool unit_ok = unit == (params_.unit & 0xFF);
    // The normal reply repeats unit, function and address followed by two more bytes, 6 in all.
    // The last two are not compared.
    if (unit_ok && fn == written_fn_ && len == 6 && be16(f + 2) == written_address_) {
      unanswered_ = 0;
      if (text_on()) {
        line_begin(1);
        line_add(xqtm_mb_format("kp=%d,fn=%d,addr=%d - квитанция", unit, fn, written_address_));
        line_end();
      }
      if (has_pending_) finish_pending(xqtm_mb_write_result::confirmed);
      return;
    }
    // An exception repeats the function with the top bit set, so 16 comes back as 144, plus one
    // code byte. It still proves that the device is alive, hence the reset of the count.
    if (unit_ok && fn == (written_fn_ | 0x80) && len == 3) {
      unanswered_ = 0;
      const int code = f[2];
      log_error(xqtm_mb_format("err=%d - %s", code, modbus_exception_name(code)));
      destination_.on_exception(nullptr, code);
      if (has_pending_) finish_pending(xqtm_mb_write_result::exception);
      return;
    }
    // Names the first thing that did not match. The order matters: the last branch is reached only
    // with a 6-byte frame, so reading the address there stays inside it.
    if (!unit_ok) {
      log_error(xqtm_mb_format("неверный адрес: %d", unit));
    } else if ((fn & 0x7F) != written_fn_) {
      log_error(xqtm_mb_format("неверная функция %d", fn));
    } else if (len != ((fn & 0x80) != 0 ? 3 : 6)) {
      log_error(xqtm_mb_format("неверная длина кадра %d", len));
    } else {
      log_error(xqtm_mb_format("неверный адрес записи %d", be16(f + 2)));
    }
    if (has_pending_) finish_pending(xqtm_mb_write_result::lost);
  }

  // ---- decoders ----

  void decode(xqtm_mb_block& b, const uint8_t* data, size_t n) {
    int64_t time_ms = 0;
    // A copy, because the step between 32-bit values belongs to the block while the other orders
    // hold for the whole connection.
    tm_modbus::mb_orders o = orders_;
    o.step32 = b.step == 4 ? 4 : 2;
    const bool text = text_on();
    tm_modbus::mb_struct_date date;
    for (auto& [key, entry] : b.registers) {
      double v = 0.0;
      bool ok = false;
      switch (b.decoder) {
        case xqtm_mb_decoder::bits_from_bytes:
          // Offsets are unsigned in the decoders, so a key below the start must be skipped; it
          // would wrap to a huge offset.
          if (key >= b.start) {
            ok = tm_modbus::mb_decode_packed_bit(data, n, static_cast<size_t>(key - b.start), v);
            if (ok && text) line_add(xqtm_mb_format("%d:%d ", key, static_cast<int>(v)));
          }
          break;
        case xqtm_mb_decoder::bits_from_registers:
          // Bits kept in registers are counted from bit_origin, a bit number, not from the
          // register address in start.
          if (key >= b.bit_origin) {
            ok = tm_modbus::mb_decode_register_bit(o, data, n,
                                                   static_cast<size_t>(key - b.bit_origin), v);
            if (ok && text) line_add(xqtm_mb_format("%d:%d ", key, static_cast<int>(v)));
          }
          break;
        case xqtm_mb_decoder::registers16:
          if (key >= b.start) {
            ok = tm_modbus::mb_decode_reg16(o, data, n, static_cast<size_t>(key - b.start),
                                            entry.is_signed, v);
            if (ok && text) line_add(xqtm_mb_format(" %d:%d", key, static_cast<int>(v)));
          }
          break;
        case xqtm_mb_decoder::integers32:
        case xqtm_mb_decoder::floats32:
          if (key >= b.start) {
            ok = tm_modbus::mb_decode_reg32(o, data, n, static_cast<size_t>(key - b.start),
                                            b.type, entry.is_signed, v);
            if (ok && text) {
              if (b.type == tm_modbus::mbrt_float) {
                line_add(" " + std::to_string(key) + ":" + tm_modbus::mb_float_text(v));
              } else if (entry.is_signed) {
                line_add(xqtm_mb_format(" %d:%d", key, static_cast<int>(v)));
              } else {
                line_add(xqtm_mb_format(" %d:%u", key, static_cast<unsigned>(v)));
              }
            }
          }
          break;
        case xqtm_mb_decoder::structure:
          if (key >= b.start) {
            ok = tm_modbus::mb_decode_item(o, data, n, static_cast<size_t>(key - b.start),
                                           entry.item_type, entry.index, v);
            if (ok) {
              if (text) line_add(item_text(key, entry, v, data, n, key - b.start));
              // The parts of a date are spread over several entries and are gathered while the
              // loop decodes them.
              date.set(entry.date_part, v);
            }
          }
          break;
        case xqtm_mb_decoder::none:
          break;
      }
      // An item that could not be decoded keeps the value of the previous answer.
      if (ok) entry.value = v;
    }
    std::string date_error;
    // A structure without a year has no date of its own, and time_ms stays 0. The same 0 goes out
    // with an invalid date, but the values are still delivered.
    if (b.decoder == xqtm_mb_decoder::structure && date.has_year) {
      const bool valid = date_valid(date);
      if (valid) time_ms = date.time_ms();
      if (text || !valid) {
        const std::string dt =
            xqtm_mb_format("%04d.%02d.%02d %02d:%02d:%02d", date.part[1], date.part[2],
                           date.part[3], date.part[4], date.part[5], date.part[6]);
        if (valid) {
          line_add(" DT:" + dt);
        } else {
          date_error = "неверная дата структуры " + dt;
        }
      }
    }
    if (text) line_add(" ]");
    line_end();
    // Held back until the text line is finished, so that the error follows the values it concerns.
    if (!date_error.empty()) log_error(date_error);
    destination_.on_values(b, time_ms);
  }

  // The text of a structure item. 64-bit integers are printed from their wire bytes (eight,
  // least significant first, at the item's register), since the double holds them exactly only
  // up to 2^53 and its cast is undefined from 2^63 on.
  static std::string item_text(uint16_t key, const xqtm_mb_entry& e, double v,
                               const uint8_t* data, size_t n, int offset) {
    const size_t at = 2 * static_cast<size_t>(offset);
    switch (e.item_type) {
      case tm_modbus::mbpt_bit:
      case tm_modbus::mbpt_int8:
      case tm_modbus::mbpt_uint8:
        return xqtm_mb_format(" %d:%d:%d", key, e.index, static_cast<int>(v));
      case tm_modbus::mbpt_uint32:
        return xqtm_mb_format(" %d:%u", key, static_cast<unsigned>(v));
      case tm_modbus::mbpt_int64:
        // Testing at > n first keeps the unsigned n - at from wrapping. An item at offset 3 starts
        // at byte 6 and needs 14 bytes of data.
        if (at > n || n - at < 8) return std::string();
        return xqtm_mb_format(" %d:%lld", key,
                              static_cast<long long>(xq_byte_order.get_i64_le(data + at)));
      case tm_modbus::mbpt_uint64: {
        uint64_t raw = 0;
        if (at > n || !tm_modbus::mb_get64(data + at, n - at, raw)) return std::string();
        return xqtm_mb_format(" %d:%llu", key, static_cast<unsigned long long>(raw));
      }
      case tm_modbus::mbpt_float:
      case tm_modbus::mbpt_double:
        return " " + std::to_string(key) + ":" + tm_modbus::mb_float_text(v);
      default:
        return xqtm_mb_format(" %d:%d", key, static_cast<int>(v));
    }
  }

  xqtm_mb_destination& destination_;
  // The destination's own list, not a copy: what update_addresses changes is seen here directly,
  // and the destination must outlive the client.
  const std::vector<xqtm_mb_block*>& blocks_;
  transport kind_;
  // The next block to look at; equal to the size of the list when a round is over.
  size_t iter_ = 0;
  // The block of the last read request, or null after a closed cycle and after giving up on a dead
  // link.
  xqtm_mb_block* current_ = nullptr;
  std::set<const xqtm_mb_block*> refused_;
  xqtm_mb_write_queue queue_;
  xqtm_mb_write pending_;      // the write sent last, until its answer or its loss
  bool has_pending_ = false;
  uint8_t written_fn_ = 0;
  uint16_t written_address_ = 0;
  int level_ = 0;
  bool alternate_ = false;
  bool cycle_done_ = true;
  // 0: no write is tried; 1: another item is due already; 2: a write was answered or a cycle
  // closed, so delays are counted too. Starting at 2 allows writes before the first read.
  int write_state_ = 2;
  bool write_sent_ = false;
  int gap_ms_ = 0;
  int tcp_wait_ms_ = mb_tcp_default_answer_ms;
  // Starts at the threshold, so the link is down until the first answer instead of being reported
  // up on trust.
  int unanswered_ = 8;
  bool link_ = false;
  bool listen_ = false;
  bool nothing_due_ = false;
  bool pause_due_ = false;  // a read request was built with "mbpause" above 0
  // RTU
  int silent_ = 0;
  bool awaiting_ = false;
  // TCP, ASCII: a request or write was sent and neither its answer nor the give-up came yet
  bool outstanding_ = false;
  // TCP
  uint16_t transaction_ = 0;
};

// The transport variants: each runs its own framing around the common client.
class xqtm_mb_client_RTU : public xqtm_mb_client {
public:
  xqtm_mb_client_RTU(const xqtm_mb_params& params, xqtm_mb_destination& destination)
      : xqtm_mb_client(params, destination, transport::rtu) {}
  int process(int n) override {
    int r = 0;
    {
      xqtm_mb_turn turn(destination());
      // A negative count is treated like 0, that is, as a wait that ran out.
      r = process_rtu(n < 0 ? 0 : n);
    }
    pause_if_due();
    return r;
  }
};

class xqtm_mb_client_TCP : public xqtm_mb_client {
public:
  xqtm_mb_client_TCP(const xqtm_mb_params& params, xqtm_mb_destination& destination)
      : xqtm_mb_client(params, destination, transport::tcp) {}
  int process(int n) override {
    int r = 0;
    {
      xqtm_mb_turn turn(destination());
      r = process_tcp(n < 0 ? 0 : n);
    }
    pause_if_due();
    return r;
  }
};

class xqtm_mb_client_ASCII : public xqtm_mb_client {
public:
  xqtm_mb_client_ASCII(const xqtm_mb_params& params, xqtm_mb_destination& destination)
      : xqtm_mb_client(params, destination, transport::ascii) {}
  int process(int n) override {
    int r = 0;
    {
      xqtm_mb_turn turn(destination());
      r = process_inner(n < 0 ? 0 : n);
    }
    pause_if_due();
    return r;
  }
};

// ---- The ASCII coder -----------------------------------------------------------------------------

constexpr int ascii_area_size = 1120;
// This comes to 517 characters. The coder's own areas of 1120 split into halves of 560 and
// therefore pass the check.
constexpr int ascii_half_min = 2 * 256 + 5;

// Turns text lines into binary frames and back around an inner client that does the Modbus work.
// Characters gather in text_ until CR LF; decode_line hands the bytes to the inner client, and
// next_request asks it for a request and encodes that into out_. Timing, levels and listening go
// through to the inner client, while the waits are kept here because they depend on the length of
// the text.
class xqtm_mb_client_coder_ASCII : public xqKIT::xq_buf_parser {
public:
  xqtm_mb_client_coder_ASCII(const xqtm_mb_params& params, xqtm_mb_destination& destination)
      : own_rx_(ascii_area_size),
        own_tx_(ascii_area_size),
        inner_(std::make_unique<xqtm_mb_client_ASCII>(params, destination)) {
    // The inner client must exist by now, as it receives the second half of each area.
    set_frame_extras(own_rx_.data(), ascii_area_size, own_tx_.data(), ascii_area_size);
    gap_ms_ = static_cast<int>(2 * inner_->char_ms());
  }

  uint8_t* recv_buf() override { return text_ + carried_; }
  int recv_space() override { return text_size_ > carried_ ? text_size_ - carried_ : 0; }
  uint8_t* send_buf() override { return out_; }
  int send_len() override { return out_len_; }
  void sent() override {
    // Computed before the length is cleared. A read request of 6 bytes is 17 characters, about 34
    // ms at 9600 baud, plus the answer time.
    wait_ms_ = static_cast<int>(out_len_ * inner_->char_ms() + inner_->params().answer_timeout_ms);
    out_len_ = 0;
    inner_->sent();
  }
  xqKIT::xq_log* dump_log() override { return inner_->dump_log(); }
  // Each area is halved: the text half for the line, the other half for the inner client. A half
  // must hold the longest line (2 x 256 hex digits, ":", CR LF and the LRC); else the areas
  // in use stay.
  int set_frame_extras(uint8_t* rx, int rx_size, uint8_t* tx, int tx_size) override {
    if (rx == nullptr || tx == nullptr) return 0;
    const int rx_half = rx_size / 2;
    const int tx_half = tx_size / 2;
    if (rx_half < ascii_half_min || tx_half < ascii_half_min) return 0;
    text_ = rx;
    text_size_ = rx_half;
    out_ = tx;
    out_size_ = tx_half;
    carried_ = 0;
    out_len_ = 0;
    inner_->set_frame_extras(rx + rx_half, rx_size - rx_half, tx + tx_half, tx_size - tx_half);
    return 1;
  }
  void set_speed(int baud) override {
    if (baud < 1) return;
    // The inner client goes first, since the gap here is twice its new character time: 4 ms at
    // 9600 baud.
    inner_->set_speed(baud);
    gap_ms_ = static_cast<int>(2 * inner_->char_ms());
    wait_ms_ = inner_->timeout_ms();
  }
  int timeout_ms() override { return wait_ms_; }
  void set_listen_mode(int mode) override { inner_->set_listen_mode(mode); }
  void set_line_state(int state) override { inner_->set_line_state(state); }
  int line_state() override { return inner_->line_state(); }
  int line_level() override { return inner_->line_level(); }

  int process(int n) override {
    if (n < 0) n = 0;
    // Counts the characters kept from earlier passes too, so a CR and LF split over two reads are
    // still found.
    const int count = carried_ + n;
    const bool complete = ends_line(count);
    // More of the line may follow, so the characters are kept and the wait is one short gap. New
    // characters also cancel the second-chance wait.
    if (n > 0 && !complete) {
      timed_ = false;
      if (count < text_size_) {
        carried_ = count;
        wait_ms_ = gap_ms_;
        return xqKIT::xq_pass_continue;
      }
      // The area is full without a line end: the characters go.
      inner_->log_warning("сброс буфера приема");
      carried_ = 0;
      return next_request();
    }
    // A begun line (":" and anything short of CR LF) gets the timed path whatever its length.
    const bool begun = count > 0 && !complete && text_[0] == ':';
    if (count >= 3 || begun) {
      const int line = complete ? count - 2 : count;
      inner_->dump_frame(1, text_, line, true);
      // A line without the leading colon is noise or the tail of a line whose start was missed. It
      // is dropped without giving up the open request, whose answer may still come.
      if (text_[0] != ':') {
        inner_->log_warning("сброс буфера приема");
        carried_ = 0;
        timed_ = false;
        return xqKIT::xq_pass_continue;
      }
      if (!complete) {
        if (!timed_) {
          // No character for a gap: the rest of the line gets the answer wait once more.
          timed_ = true;
          carried_ = count;
          wait_ms_ = answer_wait();
          return xqKIT::xq_pass_continue;
        }
        inner_->log_warning("сброс буфера приема");
        carried_ = 0;
        timed_ = false;
        return next_request();
      }
      // An answer is handled first and the next request is built right after it in the same pass.
      decode_line(line);
    }
    carried_ = 0;
    timed_ = false;
    return next_request();
  }

private:
  bool ends_line(int count) const {
    return count >= 2 && text_[count - 2] == '\r' && text_[count - 1] == '\n';
  }

  int answer_wait() const {
    // Without a configured answer time the inner client's gap is used, so that the wait is not
    // zero.
    const int32_t t = inner_->params().answer_timeout_ms;
    return t > 0 ? t : inner_->gap_ms();
  }

  // The hex pairs after ":" into the inner receive area; an answer when the LRC matches.
  void decode_line(int line) {
    int m = 0;
    // Decodes straight into the inner client's receive area, where process_inner expects its
    // bytes. A bad line is only logged; the next_request that follows gives up the open request.
    switch (mb_ascii_decode(text_, line, inner_->recv_buf(), inner_->recv_space(), m)) {
      case mb_ascii_line::format: inner_->log_error("ошибка формата"); return;
      case mb_ascii_line::lrc: inner_->log_error("ошибка CRC"); return;
      case mb_ascii_line::bytes: break;
    }
    if (m > 0) inner_->process(m);
  }

  int next_request() {
    // The call with 0 closes whatever request was open and builds the next one. When nothing was
    // built, the result of the inner client and its wait pass through unchanged.
    const int r = inner_->process(0);
    wait_ms_ = inner_->timeout_ms();
    const int n = inner_->send_len();
    if (n > 0) {
      const uint8_t* p = inner_->send_buf();
      // Each byte takes two characters, and colon, LRC and CR LF add five: 6 bytes become 17. A
      // request that would not fit is discarded through sent(), because otherwise it would stay in
      // the inner client as unsent.
      if (2 * n + 5 > out_size_) {
        inner_->sent();
        return r;
      }
      out_len_ = mb_ascii_encode(p, n, out_);
      inner_->dump_frame(0, out_, out_len_ - 2, true);
    }
    return r;
  }

  std::vector<uint8_t> own_rx_;
  std::vector<uint8_t> own_tx_;
  // Declared after the two areas and therefore destroyed before them, as it holds pointers into
  // both.
  std::unique_ptr<xqtm_mb_client_ASCII> inner_;
  uint8_t* text_ = nullptr;
  int text_size_ = 0;
  uint8_t* out_ = nullptr;
  int out_size_ = 0;
  int carried_ = 0;
  int out_len_ = 0;
  int wait_ms_ = 100;
  int gap_ms_ = 40;
  // Set while an unfinished line is in its second, longer wait. The next silence drops the line.
  bool timed_ = false;
};

}  // namespace

// The caller owns the new engine; an unknown transport gives null. The engine keeps a reference to
// the destination and calls it from its destructor too, so the destination has to live longer.
xqKIT::xq_buf_parser* xqtm_mb_make_client(int transport, const xqtm_mb_params& params,
                                          xqtm_mb_destination& destination) {
  switch (transport) {
    case mb_transport_rtu:
      return new xqtm_mb_client_RTU(params, destination);
    case mb_transport_ascii:
      return new xqtm_mb_client_coder_ASCII(params, destination);
    case mb_transport_tcp:
      return new xqtm_mb_client_TCP(params, destination);
    default:
      return nullptr;
  }
}
