/*
 * Turns strings from requests, command output and archive paths into decisions and texts for the
 * update and the backup. For an update, a name is parsed into version and suffix, rebuilt from
 * them and compared with the original, and the version is weighed against the base only after that
 * match. Refusals come back as text, and an empty text means the package passed. For a backup, the
 * target is split into label and folder, and file paths are shortened to their kept tail. The
 * functions open no file and run no command.
 */
#include "web/tm_ws_update_text.h"

#include <cstring>

#include "foundation/xq_utf8.h"

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const std::string k_loaded = ". Загружен файл: ";

}  // namespace

tm_update_name tm_update_parse_name(const std::string& name) {
  tm_update_name r;
  // The name ends at a NUL byte for the file functions; such a name is never a package.
  const bool plain = name.find('\0') == std::string::npos;
  const size_t prefix = std::strlen(k_update_name_prefix);
  if (name.compare(0, prefix, k_update_name_prefix) != 0) return r;
  size_t at = prefix;
  // The number as "%d" reads it: blanks, a sign, at least one digit.
  while (at < name.size() && is_blank(name[at])) ++at;
  bool negative = false;
  if (at < name.size() && (name[at] == '-' || name[at] == '+')) {
    negative = name[at] == '-';
    ++at;
  }
  const size_t digits = at;
  int64_t value = 0;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9') {
    // The limit below is tested after each digit, so value is at most 2147483648 before the
    // multiplication and stays far inside 64 bits.
    value = value * 10 + (name[at] - '0');
    // Beyond 32 bits the number is not read at all: no conversion ever overflows.
    if (value > INT64_C(2147483648)) return r;
    ++at;
  }
  // A sign or blanks without a digit leave version_read false and version 0.
  if (at == digits) return r;
  if (negative) value = -value;
  // The digit loop lets 2147483648 through because it is valid after a minus sign; without one it
  // is refused here, before the narrowing cast.
  if (value > INT32_MAX || value < INT32_MIN) return r;
  r.version = static_cast<int32_t>(value);
  r.version_read = true;
  // The suffix: 1 to 100 characters that are not ".".
  const size_t start = at;
  while (at < name.size() && name[at] != '.' && at - start < k_update_max_suffix) ++at;
  if (at > start) {
    r.suffix = name.substr(start, at - start);
    r.suffix_read = true;
  }
  // Rebuilding catches what the lenient reading accepted: "+12" and "012" both read as 12 but
  // rebuild as "12", so those names do not fit. Any text after ".tar.gz" fails the same way.
  r.fits = plain && name.find('/') == std::string::npos &&
           name == tm_update_package_name(r.version, r.suffix);
  return r;
}

std::string tm_update_package_name(int32_t version, const std::string& suffix) {
  return std::string(k_update_name_prefix) + std::to_string(version) + suffix + k_update_name_ext;
}

std::string tm_update_name_error(int32_t base_version, const std::string& suffix,
                                 const std::string& name) {
  return "ERR - Файл обновления должен иметь имя: " + tm_update_package_name(base_version, "") +
         " или " + tm_update_package_name(base_version, suffix) + k_loaded + name;
}

std::string tm_update_version_error(int32_t base_version, const std::string& name) {
  return "ERR - Версия обновления должна быть больше " + std::to_string(base_version) + k_loaded +
         name;
}

std::string tm_update_check_name(const std::string& name, int32_t base_version) {
  const tm_update_name n = tm_update_parse_name(name);
  // This test must come first: a name that could not be read carries version 0, which says nothing
  // about its age.
  if (!n.fits) return tm_update_name_error(base_version, n.suffix, name);
  if (n.version < base_version) return tm_update_version_error(base_version, name);
  return std::string();
}

std::string tm_update_integrity_error(const std::string& reason, const std::string& name) {
  return "Ошибка: " + reason + k_loaded + name;
}

std::string tm_update_test_output(const std::string& output) {
  std::string text = output.substr(0, 1024);
  // NUL bytes must go before the c_str() call below, which would otherwise end the text at the
  // first one.
  for (char& c : text)
    if (c == '\0') c = ' ';
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  size_t first = 0;
  while (first < text.size() && (text[first] == '\n' || text[first] == '\r')) ++first;
  text.erase(0, first);
  std::string out;
  xqKIT::xq_utf8_repair(text.c_str(), out);
  return out;
}

std::string tm_update_log_text(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the "< 0x20" test,
    // turning Cyrillic UTF-8 into "?".
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '?';
  }
  return out;
}

// ---- Backup ------------------------------------------------------------------------------------
bool tm_backup_parse_target(const std::string& payload, tm_backup_target& target) {
  if (payload.empty() || payload.find('\0') != std::string::npos) return false;
  // No component may climb out of the folder (or out of the mount point).
  size_t at = 0;
  for (;;) {
    const size_t slash = payload.find('/', at);
    const size_t end = slash == std::string::npos ? payload.size() : slash;
    // Only a whole component of two dots is refused: "a/../b" fails, while "a..b" passes. The last
    // component is tested before the loop ends.
    if (end - at == 2 && payload.compare(at, 2, "..") == 0) return false;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  std::string path = payload;
  if (path.back() != '/') path += '/';
  tm_backup_target t;
  if (path[0] == '/') {
    t.folder = path;
  } else {
    // The appended "/" guarantees a match: "USB1" gives label "USB1" and an empty folder, "USB1/a"
    // gives folder "a/".
    const size_t slash = path.find('/');
    t.label = path.substr(0, slash);
    t.folder = path.substr(slash + 1);
  }
  target = t;
  return true;
}

std::string tm_backup_file_line(int64_t n, const std::string& shown) {
  return "MES " + std::to_string(n) + ". " + shown + "#";
}

std::string tm_backup_kept_path(const std::string& file) {
  size_t pos = file.size();
  int found = 0;
  while (found < 3 && pos > 0) {
    // Each search starts just before the slash found last; pos > 0 keeps the subtraction from
    // wrapping. For "/x/db/ts/ts.sqlite" pos goes 8, 5, 2, and the text from 3 on is kept.
    const size_t slash = file.rfind('/', pos - 1);
    if (slash == std::string::npos) break;
    pos = slash;
    ++found;
  }
  if (found == 3) return file.substr(pos + 1);
  // A shorter path is kept whole, without a leading "/".
  return !file.empty() && file[0] == '/' ? file.substr(1) : file;
}

std::string tm_backup_trim_line_end(const std::string& text) {
  size_t n = text.size();
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
  return text.substr(0, n);
}
