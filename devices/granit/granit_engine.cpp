// The Granit controlled station's receive path and answers.
#include "devices/granit/granit_engine.h"

#include <cstdio>
#include <cstring>

#include "devices/granit/granit_wire.h"
#include "foundation/xq_byte_order.h"
#include "foundation/xq_log.h"

namespace granit {

namespace {
constexpr int32_t kind_hex = 1;
constexpr int32_t kind_line = 2;
constexpr int32_t kind_error = static_cast<int32_t>(0x80000000u);
constexpr int idle_wait_ms = 100;

std::string crc_text(uint16_t got, uint16_t computed) {
  char text[80];
  std::snprintf(text, sizeof text, "ошибка CRC: %04X(принят) <> %04X(расчитан)", got, computed);
  return text;
}
}  // namespace

engine::engine(blocks& images, xqKIT::xq_mutex& lock, station_owner& owner)
    : images_(images), lock_(lock), owner_(owner) {}

void engine::set_log(xqKIT::xq_log* log, int dump_level) {
  log_ = log;
  filter_.set(log, dump_level | kind_error, 2048);
}

void engine::set_speed(int baud) {
  if (baud > 0) char_ms_ = static_cast<int>(15000 / baud + 1);
}

void engine::error(const std::string& text) {
  filter_.set_kind(kind_error);
  if (filter_.enabled()) log_->err(text);
}

void engine::line(uint8_t flag, const std::string& text) {
  filter_.set_kind(kind_line);
  if (!filter_.enabled()) return;
  filter_.line_begin(flag);
  filter_.line() += text;
  filter_.line_flush();
}

void engine::hex(uint8_t flag, const uint8_t* bytes, size_t n) {
  filter_.set_kind(kind_hex);
  if (filter_.enabled()) filter_.dump_hex(flag, bytes, static_cast<int>(n));
}

int engine::process(int n) {
  send_len_ = 0;
  if (n < 0) n = 0;
  int count = received_ + n;
  if (count > receive_area) count = receive_area;
  if (n < 1) {
    // A wait without input counts down as silence, with or without a partial frame: when the
    // count runs out the link is down and what was gathered is dropped.
    if (idle_count_ < 1) {
      owner_.link(false);
      received_ = 0;
      return xqKIT::xq_pass_unchanged;
    }
    --idle_count_;
    if (count == 0) return xqKIT::xq_pass_unchanged;
  }
  received_ = count;
  if (n >= 1) {
    if (count < 7) return xqKIT::xq_pass_continue;
    idle_count_ = idle_reload_;
    owner_.link(true);
    hex(1, rx_, static_cast<size_t>(count));
  }
  if (rx_[0] != frame_start) {
    received_ = 0;
    error("не найден флаг начала 02h");
    return xqKIT::xq_pass_unchanged;
  }
  const long end = find_end(rx_, static_cast<size_t>(count));
  if (end < 0) {
    // A full area without a frame end holds no frame any more.
    if (count >= receive_area) received_ = 0;
    return xqKIT::xq_pass_continue;
  }
  bool escapes = false;
  const size_t len = unescape(rx_, static_cast<size_t>(end), escapes);
  if (escapes) hex(1, rx_, len);
  received_ = 0;  // bytes after the frame's end are dropped
  size_t answer = 0;
  // An end at index 6 or later leaves at least three unescaped bytes between start and end, so
  // the CRC's two bytes and one byte under it are always there; the test keeps that explicit.
  const uint16_t computed = len >= 5 ? crc16(rx_ + 1, len - 4) : 0;
  const uint16_t got = len >= 5 ? xqKIT::xq_byte_order.get_u16_le(rx_ + len - 3) : 1;
  if (got != computed) {
    error(crc_text(got, computed));
  } else if (len < 8) {
    error("короткий ответ");
  } else if (rx_[3] != kp_) {
    if (log_ != nullptr) log_->mes("КП " + std::to_string(rx_[3]));
  } else {
    answer = handle(rx_, len);
  }
  if (answer > 0) {
    hex(0, answer_, answer);
    const size_t escaped = escape(answer_, answer, tx_, sizeof tx_);
    if (escaped != answer) hex(0, tx_, escaped);
    send_len_ = static_cast<int>(escaped);
  }
  wait_ms_ = send_len_ * char_ms_;
  // A line without a speed has no character time: the wait stays a real one.
  if (wait_ms_ < 1) wait_ms_ = idle_wait_ms;
  idle_reload_ = 10000 / wait_ms_;
  // The idle count follows the wait it will be counted in: reloaded with the old reload it
  // would give 100 waits of 22 ms (2.2 s instead of 10 s) after an answer at 9600 baud.
  idle_count_ = idle_reload_;
  return xqKIT::xq_pass_continue;
}

size_t engine::handle(const uint8_t* f, size_t n) {
  const uint8_t h = f[4];
  if (h == 0x81 || h == 0x91) {
    line(1, h == 0x81 ? "запрос ТС" : "запрос ТИ");
    xqKIT::xq_mutex_guard g(lock_);
    images_.request(h == 0x81);
    return 0;
  }
  if (h == 0x11 || h == 0x21 || h == 0x31 || h == 0x41) return command_frame(f, n);
  if ((h & 0x0F) == 0) {
    line(1, "квитанция:АФБ=" + std::to_string(h / 16));
    xqKIT::xq_mutex_guard g(lock_);
    images_.receipt(h / 16);
    return 0;
  }
  if ((h & 0x0F) == 3) {
    line(1, "МАГИСТРАЛЬ");
    std::string text;
    size_t len = 0;
    {
      xqKIT::xq_mutex_guard g(lock_);
      len = images_.poll_answer(answer_ + 4, text);
    }
    line(0, text);
    return frame(f[1], len);
  }
  return 0;
}

size_t engine::command_frame(const uint8_t* f, size_t n) {
  command c;
  if (!decode_command(f, n, c)) {
    error("ТУ - ошибка пакета");
    return 0;
  }
  char text[96];
  std::snprintf(text, sizeof text, "ТУ:блок=%d;группа=%d:объект=%d %s", c.block, c.group,
                c.object, c.on ? "••ВКЛ••" : "••ОТКЛ••");
  line(1, text);
  int afb = 0;
  if (!owner_.command(c.block, c.group, c.object, c.on, afb)) {
    if (log_ != nullptr) log_->war("такого ТУ нет");
    return 0;
  }
  answer_[4] = static_cast<uint8_t>(afb * 16 + 8);
  answer_[5] = static_cast<uint8_t>(c.group);
  answer_[6] = static_cast<uint8_t>(c.object);
  std::snprintf(text, sizeof text, "КВИТ ТУ:АФБ=%d:группа=%d:объект=%d", afb, c.group, c.object);
  line(0, text);
  return frame(f[1], 3);
}

size_t engine::frame(uint8_t link, size_t len) {
  answer_[0] = frame_start;
  answer_[1] = link;
  answer_[2] = frame_start;
  answer_[3] = static_cast<uint8_t>(kp_);
  const size_t crc_at = 4 + len;
  const uint16_t crc = crc16(answer_ + 1, crc_at - 1);
  xqKIT::xq_byte_order.set_u16_le(crc, answer_ + crc_at);
  answer_[crc_at + 2] = frame_end;
  return crc_at + 3;
}

}  // namespace granit
