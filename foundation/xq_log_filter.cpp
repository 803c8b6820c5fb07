/*
 * Composes one line at a time in line_ and hands it to the attached log as a message. The dump
 * functions overwrite that line and write it at once; a decoded line goes through line_begin, the
 * caller's appends and line_flush. Only enabled looks at the mask, so the dumps are not filtered
 * by kind.
 */
#include "foundation/xq_log_filter.h"

#include "foundation/xq_log.h"

namespace xqKIT {

namespace {

const char k_mark_received[] = "-->";
const char k_mark_sent[] = "<==";
// U+2022 in UTF-8: stands for control bytes and for bytes that are not plain ASCII.
const char k_bullet[] = "\xE2\x80\xA2";
const char k_hex[] = "0123456789ABCDEF";

const char* mark_of(uint8_t flag) { return flag != 0 ? k_mark_received : k_mark_sent; }

}  // namespace

xq_log_filter::xq_log_filter()
    : mask_(0), kind_(0), log_(nullptr), buffer_size_(0), direction_(0) {}

xq_log_filter::~xq_log_filter() = default;

void xq_log_filter::set(xq_log* log, int32_t mask, int buf_size) {
  log_ = log;
  mask_ = mask;
  // Swapping with an empty vector gives the old memory back, which clear would not do.
  std::vector<char>().swap(buffer_);
  buffer_size_ = 0;
  if (buf_size >= 1) {
    buffer_.assign(static_cast<size_t>(buf_size), 0);
    buffer_size_ = buf_size;
  }
}

// Kind 0 is never enabled, even with mask -1, because -1 & 0 is 0.
bool xq_log_filter::enabled() const { return log_ != nullptr && (mask_ & kind_) != 0; }

void xq_log_filter::mark(uint8_t flag) { line_.insert(0, mark_of(flag)); }

void xq_log_filter::line_begin(uint8_t flag) {
  direction_ = flag;
  line_.assign(mark_of(flag));
  line_ += ' ';
}

void xq_log_filter::line_flush() {
  if (log_ != nullptr) log_->mes(line_);
}

void xq_log_filter::dump_hex(uint8_t flag, const uint8_t* bytes, int count) {
  if (log_ == nullptr) return;
  line_.assign(mark_of(flag));
  if (bytes != nullptr && count > 0) {
    // Three characters for the mark and three per byte: 0xA5 adds a blank, 'A' and '5'.
    line_.reserve(3 + static_cast<size_t>(count) * 3);
    for (int i = 0; i < count; ++i) {
      line_ += ' ';
      line_ += k_hex[bytes[i] >> 4];
      line_ += k_hex[bytes[i] & 0x0F];
    }
  }
  log_->mes(line_);
}

void xq_log_filter::dump_text(uint8_t flag, const uint8_t* bytes, int count) {
  if (log_ == nullptr) return;
  line_.assign(mark_of(flag));
  line_ += ' ';
  if (bytes != nullptr && count > 0) {
    line_.reserve(4 + static_cast<size_t>(count) * 3);
    for (int i = 0; i < count; ++i) {
      const uint8_t b = bytes[i];
      if (b <= 0x14 || b >= 0x80)
        line_ += k_bullet;
      else
        line_ += static_cast<char>(b);
    }
  }
  log_->mes(line_);
}

void xq_log_filter::dump(int level, uint8_t flag, const uint8_t* bytes, int count) {
  if (log_ == nullptr) return;
  // With both bits set two lines are written, and line_ is left holding the hexadecimal one.
  if ((level & dump_level_text) != 0) dump_text(flag, bytes, count);
  if ((level & dump_level_hex) != 0) dump_hex(flag, bytes, count);
}

}  // namespace xqKIT
