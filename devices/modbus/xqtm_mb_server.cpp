// The Modbus server engine: the request handling common to the transports (unit address, link
// report, reads, single and multiple writes, exceptions), the idle check, and the framing of
// RTU (CRC, end of frame at a silent round), TCP (MBAP header) and ASCII (a coder of ":" lines
// with LRC around an inner server).
#include "devices/modbus/xqtm_mb_server.h"

#include <cstring>
#include <memory>
#include <vector>

#include "devices/common/modbus_crc.h"
#include "devices/modbus/mb_coding.h"
#include "devices/modbus/xqtm_mb_base.h"
#include "foundation/xq_byte_order.h"
#include "foundation/xq_time.h"

using xqKIT::xq_byte_order;

namespace {

constexpr int server_area_size = 280;
constexpr int max_values = 125;
constexpr int max_values32 = 62;

uint16_t be16(const uint8_t* p) { return xq_byte_order.get_u16_be(p); }
void put_be16(uint16_t v, uint8_t* p) { xq_byte_order.set_u16_be(v, p); }

bool is32(int type) { return type >= tm_modbus::mbrt_int32 && type <= tm_modbus::mbrt_float; }

class xqtm_mb_server : public xqtm_mb_base {
public:
  xqtm_mb_server(const xqtm_mb_params& params, xqtm_mb_source& source, int header)
      : xqtm_mb_base(params, server_area_size), source_(source) {
    header_len_ = header;
    values_.assign(max_values, 0.0);
    last_answer_ = xqKIT::xq_tick();
    log_message(xqtm_mb_format("--- %d СТАРТ modbus сервер ----------------", params_.unit));
  }
  ~xqtm_mb_server() override {
    log_message(xqtm_mb_format("--- %d СТОП modbus сервер -----------------", params_.unit));
    // Only an engine that counted itself up counts down (the base reports the down).
    if (!reported_) params_.link = nullptr;
  }

  uint8_t* recv_buf() override { return rx_ + received_; }
  int recv_space() override { return rx_size_ > received_ ? rx_size_ - received_ : 0; }
  void sent() override {
    if (send_len_ > 0) last_answer_ = xqKIT::xq_tick();
    send_len_ = 0;
  }
  void set_speed(int baud) override {
    if (baud < 1) return;
    char_ms_ = 10000.0 / baud + 1;
    wait_ms_ = gap_wait();
  }

  // Handles the request f (n bytes from the unit address on); the answer (from the unit
  // address on) goes to the send area after the header. Returns the answer's length, 0: none.
  int handle(const uint8_t* f, int n) {
    if (n < 1 || f[0] != static_cast<uint8_t>(params_.unit)) return 0;
    if (!reported_) {
      reported_ = true;
      if (params_.link != nullptr) params_.link->set_ok(true);
    }
    dump_frame(1, f, n);
    if (n < 2) return 0;
    answer_ = tx_ + header_len_;
    answer_[0] = static_cast<uint8_t>(params_.unit);
    const int fn = f[1];
    switch (fn) {
      case 1:
      case 2:
      case 3:
      case 4:
        return read(f, n, fn);
      case 5:
      case 6:
        return write_single(f, n, fn);
      case 15:
      case 16:
        return write_multiple(f, n, fn);
      default:
        return exception(fn, 1);
    }
  }

  // What process answers when no answer is to be sent: close after the idle time.
  int idle_check() {
    const int64_t idle_ns = params_.idle_timeout * 1000000000LL;
    if (xqKIT::xq_tick() - last_answer_ > idle_ns) return xqKIT::xq_pass_end;
    return xqKIT::xq_pass_continue;
  }

  // Dumps the answer of length m (from the unit address) and returns it.
  int answered(int m) {
    if (m > 0) dump_frame(0, answer_, m);
    return m;
  }

protected:
  virtual int gap_wait() const { return static_cast<int>(2 * char_ms_) + 1; }

private:
  int exception(int fn, int code) {
    answer_[1] = static_cast<uint8_t>(fn | 0x80);
    answer_[2] = static_cast<uint8_t>(code);
    log_error(xqtm_mb_format("fn=%d,err=%d - %s", fn, code, modbus_exception_name(code)));
    return 3;
  }

  std::string value_text(int address, int type, double v) const {
    if (type == tm_modbus::mbrt_uint32) {
      return xqtm_mb_format("%d:%u ", address, static_cast<unsigned>(v));
    }
    if (type == tm_modbus::mbrt_float) return xqtm_mb_format("%d:%f ", address, v);
    return xqtm_mb_format("%d:%d ", address, static_cast<int>(v));
  }

  int read(const uint8_t* f, int n, int fn) {
    if (n < 6) return exception(fn, 3);
    const int address = be16(f + 2);
    int count = be16(f + 4);
    line_begin(1);
    if (text_on()) line_add(xqtm_mb_format("fn=%d,addr=%d,count=%d", fn, address, count));
    line_end();
    if (count > max_values) {
      log_warning(xqtm_mb_format("максимальное количество значений %d", max_values));
    }
    int type = 0;
    const int got = source_.read_values(fn, type, address, count, values_.data());
    if (got <= 0 || got > max_values) return exception(fn, 2);
    int m = got;
    if (is32(type)) {
      const int asked = orders_.count_registers ? count / 2 : count;
      if (m > max_values32) m = max_values32;
      if (asked > max_values32) {
        log_warning(xqtm_mb_format("максимальное количество значений %d", max_values32));
      }
    }
    uint8_t* data = answer_ + 3;
    const size_t room = static_cast<size_t>(tx_size_ - header_len_ - 3 - 2);
    size_t bytes = 0;
    if (type == tm_modbus::mbrt_bit) {
      bytes = tm_modbus::mb_pack_bits(values_.data(), static_cast<size_t>(m), data, room);
    } else {
      for (int j = 0; j < m; ++j) {
        size_t w = 0;
        tm_modbus::mb_encode_value(orders_, type, values_[static_cast<size_t>(j)],
                                   tm_modbus::mb_conv_mode::saturate, data + bytes, room - bytes,
                                   w);
        if (w == 0) return exception(fn, 4);
        bytes += w;
      }
    }
    if (bytes == 0) return exception(fn, 4);
    answer_[1] = static_cast<uint8_t>(fn);
    answer_[2] = static_cast<uint8_t>(bytes);
    if (text_on()) {
      line_begin(0);
      line_add(xqtm_mb_format("fn=%d,addr=%d,count=%d,sz=%d [ ", fn, address, m,
                              static_cast<int>(bytes)));
      // Counted in registers ("mbc4" 1), a 32-bit value takes two addresses.
      const int step = is32(type) && orders_.count_registers ? 2 : 1;
      for (int j = 0; j < m; ++j) {
        line_add(value_text(address + step * j, type, values_[static_cast<size_t>(j)]));
      }
      line_add("]");
      line_end();
    }
    return 3 + static_cast<int>(bytes);
  }

  int write_single(const uint8_t* f, int n, int fn) {
    if (n < 6) return exception(fn, 3);
    const int address = be16(f + 2);
    uint16_t raw = 0;
    tm_modbus::mb_get16(orders_, f + 4, 2, raw);
    double value = 0.0;
    if (fn == 5) {
      // Only the two coil values are taken; anything else gets no answer at all.
      if (raw != 0x0000 && raw != 0xFF00) return 0;
      value = raw == 0xFF00 ? 1.0 : 0.0;
      if (text_on()) {
        line_begin(1);
        line_add(xqtm_mb_format("fn=%d,addr=%d,vl=%d - %s", fn, address, raw,
                                raw == 0xFF00 ? "ВКЛ" : "откл"));
        line_end();
      }
    } else {
      value = raw;
      if (text_on()) {
        line_begin(1);
        line_add(xqtm_mb_format("fn=%d,addr=%d,vl=%d", fn, address, raw));
        line_end();
      }
    }
    if (source_.check_write(fn, address, 1) == 0) return exception(fn, 2);
    const int refused = source_.write_values(fn, address, 1, &value);
    if (refused != 0) return exception(fn, refused);
    std::memcpy(answer_ + 1, f + 1, 5);
    if (logging()) {
      log_message(xqtm_mb_format("kp=%d,fn=%d,addr=%d - квитанция", params_.unit, fn, address));
    }
    return 6;
  }

  int write_multiple(const uint8_t* f, int n, int fn) {
    if (n < 7) return exception(fn, 3);
    const int address = be16(f + 2);
    const int count = be16(f + 4);
    const int size = f[6];
    const uint8_t* data = f + 7;
    line_begin(1);
    if (text_on()) {
      line_add(xqtm_mb_format("fn=%d,addr=%d,count=%d,sz=%d [ ", fn, address, count, size));
    }
    // A frame shorter than its byte count carries nothing to write.
    if (n - 7 < size) {
      line_add("ОШИБКА ]");
      line_end();
      return exception(fn, 3);
    }
    // No type fits more than 125 values into the value area: such a count is refused before
    // the map is walked.
    if (count > 2 * max_values) {
      line_add("ОШИБКА ]");
      line_end();
      return exception(fn, 3);
    }
    const int type = source_.check_write(fn, address, count);
    if (type == 0 && orders_.count_registers && count % 2 == 1 &&
        is32(source_.check_write(fn, address, 2))) {
      // An odd register count cannot carry whole 32-bit values: a value the count does not fit.
      line_add("ОШИБКА ]");
      line_end();
      return exception(fn, 3);
    }
    if (type == 0) {
      line_add("ОШИБКА ]");
      line_end();
      return exception(fn, 2);
    }
    int values = count;
    int expected = 0;
    if (type == tm_modbus::mbrt_bit) {
      expected = (count + 7) / 8;
    } else if (is32(type)) {
      values = static_cast<int>(tm_modbus::mb_values_of_count(orders_, static_cast<uint32_t>(count)));
      expected = 4 * values;
    } else {
      expected = 2 * count;
    }
    // The values must fit the value area and the byte count must be theirs exactly.
    if (values < 1 || values > max_values || size != expected) {
      line_add("ОШИБКА ]");
      line_end();
      return exception(fn, 3);
    }
    for (int j = 0; j < values; ++j) {
      double v = 0.0;
      if (type == tm_modbus::mbrt_bit) {
        bool bit = false;
        tm_modbus::mb_unpack_bit(data, static_cast<size_t>(size), static_cast<size_t>(j), bit);
        v = bit ? 1.0 : 0.0;
      } else if (is32(type)) {
        uint32_t raw = 0;
        tm_modbus::mb_get32(orders_, data + 4 * j, 4, raw);
        if (type == tm_modbus::mbrt_int32) {
          v = static_cast<int32_t>(raw);
        } else if (type == tm_modbus::mbrt_uint32) {
          v = raw;
        } else {
          float fl = 0.0f;
          std::memcpy(&fl, &raw, sizeof fl);
          v = fl;
        }
      } else {
        uint16_t raw = 0;
        tm_modbus::mb_get16(orders_, data + 2 * j, 2, raw);
        v = type == tm_modbus::mbrt_int16 ? static_cast<double>(static_cast<int16_t>(raw)) : raw;
      }
      values_[static_cast<size_t>(j)] = v;
      if (text_on()) line_add(value_text(address + j, type, v));
    }
    line_add("]");
    line_end();
    const int refused = source_.write_values(fn, address, values, values_.data());
    if (refused != 0) return exception(fn, refused);
    std::memcpy(answer_ + 1, f + 1, 5);
    if (logging()) {
      log_message(xqtm_mb_format("kp=%d,fn=%d,addr=%d - квитанция", params_.unit, fn, address));
    }
    return 6;
  }

  xqtm_mb_source& source_;
  uint8_t* answer_ = nullptr;
  bool reported_ = false;
  int64_t last_answer_ = 0;
};

class xqtm_mb_server_RTU : public xqtm_mb_server {
public:
  xqtm_mb_server_RTU(const xqtm_mb_params& params, xqtm_mb_source& source)
      : xqtm_mb_server(params, source, 0) {}

  int process(int n) override {
    if (n > 0) {
      received_ += n;
      if (received_ > rx_size_) received_ = rx_size_;
      if (received_ < rx_size_) return xqKIT::xq_pass_continue;
    }
    int m = 0;
    if (received_ >= 4) {
      const uint16_t crc = tm_modbus::modbus_crc16(rx_, static_cast<size_t>(received_ - 2));
      const uint16_t got = static_cast<uint16_t>(rx_[received_ - 2] | (rx_[received_ - 1] << 8));
      if (crc == got) {
        m = handle(rx_, received_ - 2);
      } else {
        log_error("ошибка CRC");
      }
    }
    received_ = 0;
    if (m == 0) return idle_check();
    const uint16_t crc = tm_modbus::modbus_crc16(tx_, static_cast<size_t>(m));
    tx_[m] = static_cast<uint8_t>(crc & 0xFF);
    tx_[m + 1] = static_cast<uint8_t>(crc >> 8);
    answered(m);
    send_len_ = m + 2;
    return xqKIT::xq_pass_continue;
  }
};

class xqtm_mb_server_TCP : public xqtm_mb_server {
public:
  xqtm_mb_server_TCP(const xqtm_mb_params& params, xqtm_mb_source& source)
      : xqtm_mb_server(params, source, 6) {}

  void set_speed(int) override {}

  int process(int n) override {
    if (n > 0) received_ += n;
    if (received_ > rx_size_) received_ = rx_size_;
    if (received_ < 8) return n > 0 ? xqKIT::xq_pass_continue : idle_check();
    const int length = be16(rx_ + 4);
    // Another protocol, or a length no request has: the bytes go.
    if (be16(rx_ + 2) != 0 || length > 254 || length < 2) {
      received_ = 0;
      return idle_check();
    }
    const int total = length + 6;
    if (received_ < total) return n > 0 ? xqKIT::xq_pass_continue : idle_check();
    if (received_ > total) {
      // More than one request at once: dropped as a whole.
      received_ = 0;
      return idle_check();
    }
    const int m = handle(rx_ + 6, length);
    if (m == 0) {
      received_ = 0;
      return idle_check();
    }
    std::memcpy(tx_, rx_, 4);
    put_be16(static_cast<uint16_t>(m), tx_ + 4);
    received_ = 0;
    answered(m);
    send_len_ = m + 6;
    return xqKIT::xq_pass_continue;
  }
};

class xqtm_mb_server_ASCII : public xqtm_mb_server {
public:
  xqtm_mb_server_ASCII(const xqtm_mb_params& params, xqtm_mb_source& source)
      : xqtm_mb_server(params, source, 0) {}
  int process(int) override { return idle_check(); }
  // Handles the decoded bytes of a line (the LRC taken off); the answer length or 0.
  int handle_line(const uint8_t* bytes, int n) {
    const int m = handle(bytes, n);
    if (m > 0) answered(m);
    return m;
  }
  void set_pending(int m) { send_len_ = m; }
  int gap_wait() const override { return static_cast<int>(2 * char_ms_); }
};

constexpr int ascii_text_size = 560;

class xqtm_mb_server_coder_ASCII : public xqKIT::xq_buf_parser {
public:
  xqtm_mb_server_coder_ASCII(const xqtm_mb_params& params, xqtm_mb_source& source)
      : text_(ascii_text_size), out_(ascii_text_size),
        inner_(std::make_unique<xqtm_mb_server_ASCII>(params, source)) {}

  uint8_t* recv_buf() override { return text_.data() + carried_; }
  int recv_space() override { return ascii_text_size - carried_; }
  uint8_t* send_buf() override { return out_.data(); }
  int send_len() override { return out_len_; }
  void sent() override {
    out_len_ = 0;
    inner_->sent();
  }
  xqKIT::xq_log* dump_log() override { return inner_->dump_log(); }
  void set_speed(int baud) override { inner_->set_speed(baud); }
  int timeout_ms() override { return inner_->timeout_ms(); }

  int process(int n) override {
    if (n > 0) carried_ += n;
    if (carried_ > ascii_text_size) carried_ = ascii_text_size;
    // Lines are taken one at a time; what follows a line waits for the next pass.
    while (carried_ > 0) {
      int end = -1;
      for (int i = 0; i + 1 < carried_; ++i) {
        if (text_[static_cast<size_t>(i)] == '\r' && text_[static_cast<size_t>(i) + 1] == '\n') {
          end = i;
          break;
        }
      }
      // A ':' after the start begins a new line: what came before it (a line broken off, noise)
      // is dropped, so that it never holds back the request behind it.
      const int limit = end < 0 ? carried_ : end;
      int begin = -1;
      for (int i = 1; i < limit; ++i) {
        if (text_[static_cast<size_t>(i)] == ':') {
          begin = i;
          break;
        }
      }
      if (begin > 0) {
        inner_->log_warning("сброс буфера приема");
        std::memmove(text_.data(), text_.data() + begin, static_cast<size_t>(carried_ - begin));
        carried_ -= begin;
        continue;
      }
      if (end < 0) {
        if (carried_ >= ascii_text_size) {
          inner_->log_warning("сброс буфера приема");
          carried_ = 0;
        }
        break;
      }
      const int m = take_line(end);
      const int rest = carried_ - (end + 2);
      if (rest > 0) std::memmove(text_.data(), text_.data() + end + 2, static_cast<size_t>(rest));
      carried_ = rest;
      if (m > 0) {
        encode(m);
        return xqKIT::xq_pass_continue;
      }
    }
    return inner_->idle_check();
  }

private:
  // The line of len characters (without CR LF) at the start of the text: the answer's length.
  int take_line(int len) {
    if (len == 0) return 0;
    inner_->dump_frame(1, text_.data(), len, true);
    if (text_[0] != ':') {
      inner_->log_warning("сброс буфера приема");
      return 0;
    }
    // A request holds at least the unit and the function.
    if (len - 1 < 4) {
      inner_->log_error("ошибка формата");
      return 0;
    }
    uint8_t* bytes = inner_->recv_buf();
    int m = 0;
    switch (mb_ascii_decode(text_.data(), len, bytes, inner_->recv_space(), m)) {
      case mb_ascii_line::format: inner_->log_error("ошибка формата"); return 0;
      case mb_ascii_line::lrc: inner_->log_error("ошибка CRC"); return 0;
      case mb_ascii_line::bytes: break;
    }
    return inner_->handle_line(bytes, m);
  }

  void encode(int m) {
    const uint8_t* p = inner_->send_buf();
    out_len_ = mb_ascii_encode(p, m, out_.data());
    inner_->set_pending(m);
    inner_->dump_frame(0, out_.data(), out_len_ - 2, true);
  }

  std::vector<uint8_t> text_;
  std::vector<uint8_t> out_;
  std::unique_ptr<xqtm_mb_server_ASCII> inner_;
  int carried_ = 0;
  int out_len_ = 0;
};

}  // namespace

xqKIT::xq_buf_parser* xqtm_mb_make_server(int transport, const xqtm_mb_params& params,
                                          xqtm_mb_source& source) {
  switch (transport) {
    case mb_transport_rtu:
      return new xqtm_mb_server_RTU(params, source);
    case mb_transport_ascii:
      return new xqtm_mb_server_coder_ASCII(params, source);
    case mb_transport_tcp:
      return new xqtm_mb_server_TCP(params, source);
    default:
      return nullptr;
  }
}
