// The limits of a measurement signal as key=value text, for the web interface.

#include "signals/tm_queue.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_str.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

// A limit as the web interface shows it: the form of the other web values, at most 48
// characters.
std::string limit_text(int decimals, double v) {
  return xq_decimal_text(v, decimals, xq_whole_range::saturate, 48);
}

// The signal a limit key names: the text after the first "_" at or after the key's third
// character ("_AMv_" + S gives S); false when there is no such "_".
bool limit_key_signal(const std::string& key, std::string& ident) {
  const size_t at = key.size() > 2 ? key.find('_', 2) : std::string::npos;
  if (at == std::string::npos) return false;
  ident = key.substr(at + 1);
  return true;
}

// The level whose value prefix begins the identifier; -1 when none does.
int limit_level_of(const std::string& ident) {
  for (int i = 0; i < 6; ++i) {
    const std::string prefix = limit_value_suffix(i);
    if (ident.compare(0, prefix.size(), prefix) == 0) return i;
  }
  return -1;
}

}  // namespace

void tm_queue::get_limits_text(const std::string& ident, std::string& out) {
  tm_sig* sig = find_sig(ident);
  if (sig == nullptr || !sig->limits()) return;
  tm_sig_limits copy;
  {
    tm_lock_guard g(tm_limits_lock(), tm_lock::limits);
    copy = *sig->limits();
  }
  for (int i = 0; i < 6; ++i) {
    out += limit_value_suffix(i);
    out += ident;
    out += "=";
    out += limit_text(sig->sigpr, copy.lim[i]);
    out += "\r\n";
  }
}

bool tm_queue::set_limits_text(const std::string& text) {
  xq_str_map map;
  xq_cfg_parse(text, map);
  if (map.empty()) return false;
  tm_upd_list updates;
  {
    tm_lock_guard g(calc_lock_, tm_lock::calc);
    // Every signal the text names is checked and judged against its own limit table: a text
    // with the limits of two signals must not compare the second's values with the first's.
    std::map<tm_sig*, tm_sig_limits> copies;
    for (const auto& kv : map) {
      std::string ident;
      if (!limit_key_signal(kv.first, ident)) return false;
      tm_sig* sig = find_sig(ident);
      if (sig == nullptr || !sig->limits()) return false;
      if (copies.count(sig) != 0) continue;
      tm_lock_guard l(tm_limits_lock(), tm_lock::limits);
      copies.emplace(sig, *sig->limits());
    }
    const int64_t now = xq_time_ms();
    for (tm_auto_sig* v : limit_values_) {
      const auto entry = map.find(v->ident);
      if (entry == map.end()) continue;
      tm_auto_sig_range* range = v->as_range();
      const int level = limit_level_of(v->ident);
      if (range == nullptr || level < 0) continue;
      const auto copy = copies.find(range->source);
      if (copy == copies.end()) continue;
      const double value = std::atof(entry->second.c_str());
      if (value == copy->second.lim[level]) continue;
      updates.push_back(tUPD{v, muDS{value, 0, 0, now}});
      copy->second.lim[level] = value;
    }
  }
  put_values(updates);
  return true;
}
