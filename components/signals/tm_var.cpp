// The part every variable (volume or signal) shares: its display name and the name relative to
// its parent.
#include "components/signals/tm_signal_components.h"

void tm_var::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  const std::optional<std::string>& name = nm();
  if (!name || name->empty() || (*name)[0] != '.') return;
  tm_ref* up = require_parent();
  shown_ = up->display_name() + name->substr(1);
}

std::string tm_var::display_name() {
  const std::string* name = shown_name();
  return "(" + identifier() + ")" + (name != nullptr && !name->empty() ? *name : type_display_name());
}
