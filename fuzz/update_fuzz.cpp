// The update package name check and the backup texts on any bytes: a name that passes rebuilds
// itself from the version and suffix read, stays one file name inside its folder and is not
// older than the base; every refusal is one of the two texts and ends with the name; the
// reason taken from a test's output is always well-formed UTF-8; a backup target never climbs
// out of its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/xq_utf8.h"
#include "web/tm_ws_update_text.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  // The base version from the first bytes, so that both sides of the version check are reached.
  int32_t base = 15801;
  if (size >= 4) std::memcpy(&base, data, 4);

  const tm_update_name n = tm_update_parse_name(name);
  check(n.suffix.size() <= k_update_max_suffix);
  check(n.suffix.find('.') == std::string::npos);
  if (n.fits) {
    check(n.version_read);
    check(tm_update_package_name(n.version, n.suffix) == name);
    check(name.find('/') == std::string::npos && name.find('\0') == std::string::npos);
  }
  const std::string error = tm_update_check_name(name, base);
  if (error.empty()) {
    check(n.fits && n.version >= base);
  } else {
    check(ends_with(error, ". Загружен файл: " + name));
    if (n.fits)
      check(n.version < base && error == tm_update_version_error(base, name));
    else
      check(error == tm_update_name_error(base, n.suffix, name));
  }
  // Once more with the standard base, for the names the seeds carry.
  const std::string usual = tm_update_check_name(name, 15801);
  check(usual.empty() || usual.compare(0, 6, "ERR - ") == 0);

  const std::string reason = tm_update_test_output(name);
  check(reason.size() <= 3 * 1024);  // a CP1251 byte is at most 3 bytes of UTF-8
  check(*xqKIT::xq_utf8_next(reason.c_str()) == '\0');
  check(reason.find('\0') == std::string::npos);

  tm_backup_target target;
  if (tm_backup_parse_target(name, target)) {
    check(!target.folder.empty() || !target.label.empty());
    check(target.label.find('/') == std::string::npos);
    const std::string whole = "/" + target.label + "/" + target.folder;
    check(whole.find("/../") == std::string::npos);
    check(target.folder.empty() || target.folder.back() == '/');
  }
  const std::string kept = tm_backup_kept_path(name);
  check(kept.size() <= name.size());
  check(tm_backup_trim_line_end(name).size() <= name.size());
  return 0;
}
