// Element "automateCmd": one command rule of an automate.
#include "components/signals/tm_automate.h"
#include "signals/tm_buff.h"
#include "core/tm_registry.h"

using namespace xqKIT;

namespace {
const component_registration register_auto_cmd(tm_auto_cmd::element_name(),
                                               &tm_make_component<tm_auto_cmd>);

constexpr int32_t cmdto_max_ms = 60000;
}  // namespace

tm_auto_cmd::tm_auto_cmd(tm_ref* parent) : tm_ref(parent) {}

void tm_auto_cmd::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  sig_name_ = attrs.get_str("sig");
  cmdsig_name_ = attrs.get_str("cmdsig");
  cmdto_read_ = attrs.get_int("cmdto");
  // Widened before the multiplication because the product outgrows 32 bits: 60000 ms gives
  // 60000000000 ns.
  delay_ns_ = static_cast<int64_t>(cmdto_read_) * 1000000;
  cmdtu_read_ = attrs.get_int("cmdtu");
  cmdtu_ = static_cast<uint8_t>(cmdtu_read_);
  cmdinc_ = attrs.get_int("cmdinc") != 0 ? 1 : 0;
  // The text decides, not the number: "0" is a fixed value of zero, while an empty text makes the
  // rule pass on the trigger's value.
  const bool fixed = !attrs.get_str("cmdvl").empty();
  value_ = fixed ? attrs.get_double("cmdvl") : 0.0;
  set_flags(fixed ? (flags() | flag_fixed_value) : (flags() & ~flag_fixed_value));
}

void tm_auto_cmd::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  trigger_ = check_sig(buff, sig_name_, "sig");
  command_ = check_sig(buff, cmdsig_name_, "cmdsig");
  check_par_int(cmdto_read_, 0, cmdto_max_ms, "cmdto");
  // Checking the narrowed byte instead would let 256 through as 0, a rule firing on every update.
  check_par_int(cmdtu_read_, 0, 2, "cmdtu");
  tm_auto_calc* owner = require_container()->as_auto_calc();
  check_parent_type(owner, tm_auto_calc::element_name());
  owner->add_command(trigger_, this);
  // The key must be the one pass() takes its news with; the rule is then found there by the
  // trigger pointer registered just above.
  buff->add_news_link(trigger_, owner->news_key());
}

bool tm_auto_cmd::accepts(double value) const {
  // Negative zero counts as zero; NaN compares unequal to zero, so it passes on_nonzero and fails
  // on_zero.
  switch (cmdtu_) {
    case on_nonzero:
      return value != 0.0;
    case on_zero:
      return value == 0.0;
    default:
      return true;
  }
}

double tm_auto_cmd::command_value(double update_value) const {
  return has_fixed_value() ? value_ : update_value;
}
