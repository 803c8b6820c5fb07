// A signal with the flag word a configured signal has (the plain tm_sig answers no flag), for
// the tests of the buffer, the stored table and everything that asks a signal's flags. Called
// from the test thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signals/tm_buff.h"
#include "signals/tm_sig.h"
#include "foundation/xq_ptr.h"

namespace tm_test {

class flagged_sig : public tm_sig {
public:
  bool has_flag(uint32_t mask) const override { return (flags & mask) != 0; }
  void set_flag(bool on, uint32_t mask) override { flags = on ? (flags | mask) : (flags & ~mask); }
  uint32_t flags = 0;
};

// A new signal registered with the buffer; sigs owns it and must outlive the buffer.
inline flagged_sig* add_flagged_sig(xqKIT::xq_ptr_set<std::vector<flagged_sig*>>& sigs,
                                    tm_buff& buff, const std::string& ident) {
  auto* s = new flagged_sig;
  s->ident = ident;
  sigs.push_back(s);
  buff.add_signal(s);
  return s;
}

}  // namespace tm_test
