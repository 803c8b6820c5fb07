#include "web/tm_ws_send_text.h"

#include "foundation/xq_str.h"
#include "foundation/xq_utf8.h"

tm_send_frame tm_send_parse_frame(const std::string& text, size_t pos) {
  tm_send_frame f;
  if (pos > text.size()) pos = text.size();
  const size_t hash = text.find('#');
  const size_t dollar = text.find('$', pos);
  if (hash == std::string::npos) {
    // The length is not ended yet: wait, unless this is already longer than any header.
    f.state = text.size() - pos > k_send_max_header ? tm_send_frame_state::invalid
                                                    : tm_send_frame_state::waiting_header;
    return f;
  }
  f.state = tm_send_frame_state::invalid;
  // A "#" in front of the "$" can never be followed by a length: it ends the frame's text.
  if (hash < pos || dollar == std::string::npos || dollar > hash) return f;
  if (hash - pos > k_send_max_header) return f;
  int64_t length = 0;
  if (!xqKIT::xq_parse_decimal(text.substr(dollar + 1, hash - dollar - 1), k_send_max_length, length))
    return f;
  f.word = text.substr(pos, dollar - pos);
  f.length = length;
  f.payload_pos = hash + 1;
  f.arrived = text.size() - f.payload_pos;
  f.state = static_cast<int64_t>(f.arrived) >= length ? tm_send_frame_state::complete
                                                     : tm_send_frame_state::waiting_payload;
  return f;
}

bool tm_send_next_field(const std::string& text, size_t& pos, size_t end, std::string& field) {
  if (end > text.size()) end = text.size();
  if (pos >= end) return false;
  const size_t hash = text.find('#', pos);
  if (hash == std::string::npos || hash >= end) return false;
  field = text.substr(pos, hash - pos);
  pos = hash + 1;
  return true;
}

bool tm_send_name_safe(const std::string& name) {
  // The file functions stop at a NUL byte while the checks compare the whole text: a name
  // with a NUL would be checked as one file and open another.
  if (name.find('\0') != std::string::npos) return false;
  size_t at = 0;
  for (;;) {
    const size_t slash = name.find('/', at);
    const size_t end = slash == std::string::npos ? name.size() : slash;
    if (end - at == 2 && name.compare(at, 2, "..") == 0) return false;
    if (slash == std::string::npos) return true;
    at = slash + 1;
  }
}

std::string tm_send_clean_log_tail(const std::string& tail) {
  std::string text = tail;
  for (char& c : text)
    if (c == '\0') c = '#';
  const size_t lf = text.find('\n');
  if (lf == std::string::npos) return std::string();
  // A tail cut from the middle of a file usually begins inside a line, possibly inside a
  // character: that broken beginning goes; the log's lines begin with their LF, so what stays
  // starts with a whole line.
  if (!xqKIT::xq_utf8_valid(text.substr(0, lf).c_str())) text.erase(0, lf);
  std::string out;
  xqKIT::xq_utf8_repair(text.c_str(), out);
  return out;
}

int64_t tm_send_backup_percent(int64_t done, int64_t count, int remaining, int total) {
  // No backup has anywhere near 2^40 files: such a count is no figure either, and the bound keeps
  // the products below far inside 64 bits.
  if (done < 0 || count <= 0 || count > (INT64_C(1) << 40) || total <= 0) return -1;
  const int64_t left = remaining < 0 ? 0 : (remaining > total ? total : remaining);
  const int64_t files = done > count ? count : done;
  const int64_t percent = files * 100 / count + (int64_t{total} - left) * 100 / total / count;
  return percent > 100 ? 100 : percent;
}

bool tm_send_plain_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && tm_send_name_safe(name);
}

bool tm_send_starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}
