// The expression layout for the web client (tm_expr_layout.h).
#include "components/signals/tm_expr_layout.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

#include "signals/tm_buff.h"
#include "core/tm_config_load.h"
#include "signals/tm_expr_parser.h"
#include "foundation/xq_mutex.h"

namespace {

// Characters that may follow a name occurrence for it to count as that name.
constexpr const char* name_followers = " )\t\r\n/+-*^?<>=#!$%&|~";

bool follows_name(const std::string& text, size_t end) {
  if (end >= text.size()) return true;
  const char c = text[end];
  return c != '\0' && std::strchr(name_followers, c) != nullptr;
}

// 0 for a name written after "!" or with nothing but blanks before it (a contact drawn
// inverted or at the start of the diagram), else 1.
int contact_flag(const std::string& text, size_t pos) {
  size_t q = pos;
  while (q > 0 && (text[q - 1] == ' ' || text[q - 1] == '\t')) --q;
  return q == 0 || text[q - 1] == '!' ? 0 : 1;
}

}  // namespace

std::string expression_layout_text(const std::string& text, const std::vector<std::string>& used) {
  const size_t len = text.size();
  // One value per character (and one behind the last, where the flag of a one-letter name at
  // the very end goes): the raw level, a flag, or the marker -1 behind a keyword's first
  // character. Levels are kept in 8 bits, as the browser's drawing expects them.
  std::vector<int8_t> raw(len + 1, 0);
  int8_t level = 1;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] == '(') {
      level = static_cast<int8_t>(level + 2);
    } else if (text[i] == ')') {
      level = static_cast<int8_t>(level - 2);
    } else {
      raw[i] = level;
    }
  }

  std::map<size_t, std::string> items;
  // An "or" ends a branch: it is drawn one level above its operands. No word boundaries are
  // looked at, so the letters inside a name count too.
  for (size_t p = text.find("or"); p != std::string::npos; p = text.find("or", p + 2)) {
    raw[p] = static_cast<int8_t>(raw[p] - 1);
    raw[p + 1] = -1;
    items[p] = "or";
  }
  for (size_t p = text.find("and"); p != std::string::npos; p = text.find("and", p + 3)) {
    raw[p + 1] = -1;
    items[p] = "and";
  }

  std::vector<std::string> names(used);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.empty()) continue;
    for (size_t p = text.find(name); p != std::string::npos; p = text.find(name, p + name.size())) {
      if (!follows_name(text, p + name.size())) continue;
      items[p] = name;
      raw[p + 1] = static_cast<int8_t>(contact_flag(text, p));
    }
  }

  // Levels from 0 without gaps.
  std::vector<int> levels;
  levels.reserve(items.size());
  for (const auto& item : items) levels.push_back(raw[item.first]);
  int top = 0;
  if (!levels.empty()) {
    const int low = *std::min_element(levels.begin(), levels.end());
    for (int& l : levels) l -= low;
    top = *std::max_element(levels.begin(), levels.end());
    int i = 0;
    while (i < top) {
      if (std::find(levels.begin(), levels.end(), i) != levels.end()) {
        ++i;
        continue;
      }
      for (int& l : levels)
        if (l > i) --l;
      --top;
    }
  }

  std::string out = "{\"lvls\":" + std::to_string(top + 1) + ",\"lns\":[";
  size_t k = 0;
  for (const auto& item : items) {
    if (k != 0) out += ",";
    out += "{\"n\":\"" + item.second + "\",\"l\":" + std::to_string(levels[k]);
    const int flag = raw[item.first + 1];
    if (flag >= 0) out += ",\"v\":" + std::to_string(flag);
    out += "}";
    ++k;
  }
  out += "]}";
  return out;
}

std::string expression_layout(tm_buff& buff, const std::string& ident) {
  xqKIT::xq_mutex_guard guard(config_mutex());
  const tm_sig* sig = buff.find_sig(ident);
  if (sig == nullptr || sig->expr_texts() == nullptr || sig->expr_texts()->size() != 1)
    return std::string();
  const tm_expr_prototype* prototype = buff.expr_engine().prototype();
  if (prototype == nullptr) return std::string();
  const std::string& text = sig->expr_texts()->front();
  std::vector<std::string> used;
  try {
    used = prototype->used_variables(text);
  } catch (const tm_expr_error&) {
    return std::string();
  }
  return expression_layout_text(text, used);
}

namespace {

class layout_query : public i_text_query {
public:
  std::string answer(tm_buff& buff, const std::string& text) override {
    return expression_layout(buff, text);
  }
};

}  // namespace

i_text_query& expression_layout_query() {
  static layout_query* query = new layout_query();  // lives until the process ends
  return *query;
}
