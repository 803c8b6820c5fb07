/*
 * Turns copy numbers into file names and back, and works out what a save removes. A save drops the
 * oldest copies, reads the number off the last one left, adds one and formats the result as the
 * new name.
 */
#include "web/tm_ws_conf_text.h"

#include <cstdio>

#include "foundation/tm_paths.h"

std::string tm_conf_copy_name(int64_t number) {
  if (number < 0) number = 0;
  char digits[32];
  std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(number));
  return std::string(digits) + "conf.xml";
}

bool tm_conf_copy_listed(const std::string& file_name) {
  static const std::string suffix = "conf.xml";
  if (file_name.size() < suffix.size() || file_name[0] == '.') return false;
  return file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int64_t tm_conf_copy_number(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  int64_t number = 0;
  for (size_t i = start; i < path.size() && path[i] >= '0' && path[i] <= '9'; ++i) {
    // Checked before the multiplication: the value never leaves the bound.
    if (number > (k_conf_max_number - (path[i] - '0')) / 10) return 0;
    number = number * 10 + (path[i] - '0');
  }
  return number;
}

int64_t tm_conf_next_number(const std::string& last_path) {
  if (last_path.empty()) return 1;
  return tm_conf_copy_number(last_path) + 1;
}

int tm_conf_max_back(int value) {
  if (value < k_conf_max_back_min) return k_conf_max_back_min;
  if (value > k_conf_max_back_max) return k_conf_max_back_max;
  return value;
}

size_t tm_conf_copies_to_remove(size_t count, int max_back) {
  const size_t keep = static_cast<size_t>(tm_conf_max_back(max_back));
  // The clamp keeps this at 10 or more, so a negative stored value cannot wrap in the cast.
  if (count < keep) return 0;
  // The extra one makes room for the copy about to be written: with 12 copies and a limit of 10, 3
  // go and 9 stay.
  const size_t n = count - keep + 1;
  return n > k_conf_max_removed ? k_conf_max_removed : n;
}

std::string tm_conf_check_log_file(const std::string& user, const std::string& stamp) {
  return log_file_name(user + "_test_" + stamp);
}
