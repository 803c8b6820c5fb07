// A configuration side for the makers of server-made signals: registration straight into the
// buffer's identifier map (and, when asked, into the expression prototype so that the limit
// expressions can be evaluated), system signals placed at their index, unit texts kept here.
#pragma once

#include <set>
#include <string>

#include "signals/tm_auto_sigs.h"
#include "signals/tm_buff.h"
#include "signals/tm_expr_functions.h"
#include "signals/tm_expr_parser.h"
#include "foundation/xq_exception_ref_init.h"

namespace tm_test {

inline void host_register(tm_buff& buff, tm_sig* sig) {
  if (!buff.add_signal(sig)) throw xq_exception_ref_init("duplicate " + sig->ident, 0);
  if (tm_expr_prototype* proto = buff.expr_engine().prototype())
    proto->define_var(sig->ident, &sig->current);
}

inline tm_auto_sig* host_add_system(tm_buff& buff, size_t index, const std::string& ident,
                                    const std::string& text, uint8_t kind,
                                    const std::string* unit) {
  auto& table = buff.system_sigs();
  if (table.size() <= index) table.resize(index + 1, nullptr);
  auto* sig = new tm_auto_sig(ident, text, kind, unit);
  table[index] = sig;
  host_register(buff, sig);
  return sig;
}

inline const std::string* host_unit(const std::string& text) {
  static std::set<std::string> units;
  return text.empty() ? nullptr : &*units.insert(text).first;
}

inline const tm_auto_host& test_host() {
  static const tm_auto_host host{&host_register, &host_add_system, &host_unit};
  return host;
}

}  // namespace tm_test
