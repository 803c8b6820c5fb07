// Element "SIGS": the calculation period and the bad-device time of the signal buffer.
#include <cmath>

#include "signals/tm_buff.h"
#include "core/tm_registry.h"
#include "components/signals/tm_signal_components.h"
#include "foundation/xq_locmes.h"

using namespace xqKIT;

namespace {
const component_registration register_struct(tm_struct::element_name(),
                                             &tm_make_component<tm_struct>);

// Both bounds are in microseconds, so the accepted period is 0.001 to 10000 ms. The upper bound
// also lies well below INT32_MAX, so a period that passes survives the int32_t cast in check().
constexpr int64_t calct_min_us = 1;
constexpr int64_t calct_max_us = 10000000;
}  // namespace

tm_struct::tm_struct(tm_ref* parent) : tm_ref(parent) {}

void tm_struct::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  calct = attrs.get_double("calct");
  tbaddev = attrs.get_int_def("tbaddev", 300);
  logrnm = attrs.get_int("logrnm");
}

// Truncates to whole microseconds: 0.0015 ms gives 1, while 0.0005 ms gives 0, which check()
// rejects, as it does the 0 returned for NaN.
int64_t tm_struct::calct_us() const {
  if (std::isnan(calct)) return 0;
  const double us = std::trunc(calct * 1000.0);
  // Converting a double outside the int64_t range is undefined, so huge values are clamped before
  // the cast.
  if (us >= 9.2e18) return INT64_MAX;
  if (us <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(us);
}

void tm_struct::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  const int64_t us = calct_us();
  if (us < calct_min_us || us > calct_max_us) {
    // The period is configured in milliseconds: the bounds are shown in that unit.
    std::string text = par_text("refCheckParInt", "calct");
    xq_locstr::replace(text, "%min_vl%", "0.001");
    xq_locstr::replace(text, "%max_vl%", "10000");
    raise_error(text);
  }
  check_par_int(tbaddev, 0, 100000, "tbaddev");
  check_par_int(logrnm, 0, 3, "logrnm");
  // With no buffer the parameters are still checked, but nothing is stored.
  if (buff == nullptr) return;
  buff->cycle_period_us = static_cast<int32_t>(us);
  buff->bad_device_s = tbaddev;
}
