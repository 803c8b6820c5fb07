#include "web/tm_ws_text.h"

#include <climits>
#include <cstdlib>

#include "foundation/xq_cfg.h"
#include "foundation/xq_digest.h"

using namespace xqKIT;

// ---- Frames ----------------------------------------------------------------------------------

size_t tm_ws_piece_length(const std::string& text, size_t max) {
  if (text.size() <= max) return text.size();
  if (max == 0) return 0;
  // The last byte of the piece is part of a character that may go on behind it: the piece ends
  // before that character's lead byte.
  size_t lead = max - 1;
  if (static_cast<unsigned char>(text[lead]) < 0x80) return max;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  // No lead byte before the limit (not UTF-8, or one character as long as the piece): cut at
  // the limit, so that every piece moves the output on.
  return lead == 0 ? max : lead;
}

void tm_ws_drop_cut_sequence(std::string& text) {
  // At most three continuation bytes follow a lead byte.
  size_t lead = text.size();
  size_t behind = 0;
  while (lead > 0 && behind < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
    --lead;
    ++behind;
  }
  if (lead == 0) return;
  const unsigned char b = static_cast<unsigned char>(text[lead - 1]);
  size_t follow = 0;  // continuation bytes the lead byte announces
  if ((b & 0xE0) == 0xC0)
    follow = 1;
  else if ((b & 0xF0) == 0xE0)
    follow = 2;
  else if ((b & 0xF8) == 0xF0)
    follow = 3;
  if (follow > behind) text.resize(lead - 1);
}

size_t tm_ws_char_count(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// ---- Requests in logs ------------------------------------------------------------------------

std::string tm_ws_loggable_request(const std::string& request) {
  const size_t k_shown = 40;
  std::string shown;
  const size_t star = request.find('*');
  size_t from = 0;
  if (star != std::string::npos) {
    shown = tm_ws_session_digest(request.substr(0, star)) + "*";
    from = star + 1;
  }
  for (size_t i = from; i < request.size() && i < k_shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(request[i]);
    shown.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  }
  return "[" + std::to_string(request.size()) + "] " + shown;
}

// ---- The first message -----------------------------------------------------------------------

int tm_ws_first_message(const std::string& request, std::string& id, size_t& rest) {
  const size_t star = request.find('*');
  if (star == std::string::npos) {
    if (request.size() < 81 && request.find('#') == std::string::npos) return 0;
    return -1;
  }
  id = request.substr(0, star);
  rest = star + 1;
  return 1;
}

// ---- HTTP ------------------------------------------------------------------------------------

namespace {

const std::map<std::string, std::string>& mime_table() {
  static const std::map<std::string, std::string> table = {
      {".ico", "image/x-icon"},          {".svg", "image/svg+xml"},   {".gif", "image/gif"},
      {".xml", "text/xml"},              {".js", "application/javascript"},
      {".html", "text/html"},            {".css", "text/css"},        {".cfg", "text/plain"},
      {".dat", "text/plain"},            {".log", "text/plain"},      {".gz", "application/gzip"},
      {".zip", "application/zip"},       {".wav", "audio/wav"},       {".mp3", "audio/mpeg"},
      {".midi", "audio/midi"}};
  return table;
}

}  // namespace

std::string tm_ws_mime_type(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  const auto it = mime_table().find(path.substr(dot));
  return it == mime_table().end() ? std::string() : it->second;
}

std::map<std::string, std::string> tm_ws_parse_cookies(const std::string& header) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at <= header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    const std::string piece = header.substr(at, end - at);
    const size_t eq = piece.find('=');
    std::string name = piece.substr(0, eq);
    const size_t b = name.find_first_not_of(" \t");
    const size_t e = name.find_last_not_of(" \t");
    name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
    if (!name.empty()) out[name] = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

std::string tm_ws_url_decode(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int h = hex(text[i + 1]);
      const int l = hex(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string tm_ws_script_string(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "'";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-' || c == '.' || c == ':' || c == ' ' || c == '=' || c == ';' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out + "'";
}

bool tm_ws_page_name_ok(const std::string& page) {
  if (page.size() <= 5 || page.compare(page.size() - 5, 5, ".html") != 0) return false;
  if (page[0] == '.') return false;
  for (unsigned char c : page) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// ---- Login texts -----------------------------------------------------------------------------

namespace {

// Decimal number of a text as atoi reads it (leading blanks, a sign, digits up to the first
// other byte), clamped to the int range, without undefined behaviour on overflow.
int decimal_int(const std::string& text) {
  const long long v = std::strtoll(text.c_str(), nullptr, 10);  // saturates at the long long limits
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

int tm_users_parse_login(const std::string& text, std::string& user, std::string& hash,
                         int& client) {
  xq_str_map map;
  xq_cfg_parse(text, map);
  if (map.empty()) return 0;
  user = map.value("user");
  hash = map.value("hash");
  client = decimal_int(map.value("client"));
  return 1;
}

int tm_users_parse_first_pair(const std::string& text, std::string& key, std::string& value) {
  xq_str_map map;
  xq_cfg_parse(text, map);
  if (map.empty()) return 0;
  key = map.begin()->first;
  value = map.begin()->second;
  return 1;
}

// ---- Session ids -----------------------------------------------------------------------------

namespace {

// The longest file name kept in its escaped form (file systems allow 255 bytes).
constexpr size_t k_file_name_limit = 200;

bool is_file_safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string tm_ws_session_digest(const std::string& id) {
  return sha256_hex(id.data(), id.size()).substr(0, 8);
}

std::string tm_ws_session_file_name(const std::string& id) {
  if (id.empty()) return "-";
  static const char hex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(id.size());
  for (const char ch : id) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (is_file_safe(c)) {
      name += ch;
    } else {
      // "-" itself is escaped too, so every "-" starts an escape and no two ids share a name.
      name += '-';
      name += hex[c >> 4];
      name += hex[c & 0x0f];
    }
  }
  // A long user name in Cyrillic escapes to more than a file name may hold (255 bytes): such a
  // name is replaced by a fixed form of the whole id's digest, which cannot collide with an
  // escaped name (those never hold "-S").
  if (name.size() > k_file_name_limit) name = "-S" + sha256_hex(id.data(), id.size());
  return name;
}

std::string tm_ws_session_id_user(const std::string& id) {
  const size_t sep = id.rfind('_');
  return sep == std::string::npos ? std::string() : id.substr(0, sep);
}

std::vector<std::string> tm_ws_sess_ids(const std::string& text) {
  std::vector<std::string> ids;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) ids.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return ids;
}
