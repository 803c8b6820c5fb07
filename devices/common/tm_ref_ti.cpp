/*
 * Reads a measurement register's signal name and dead band from its "ref" element, and resolves
 * the name to a signal in phase 1 of the check.
 */
#include "devices/common/tm_ref_ti.h"

#include <cmath>

using namespace xqKIT;

tm_ref_ti0::tm_ref_ti0(tm_ref* parent) : tm_ref(parent) {}

void tm_ref_ti0::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  sig_name_ = attrs.get_str("isig");
}

void tm_ref_ti0::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase == 1) sig_ = check_sig_own(buff, sig_name_, "isig", false);
}

tm_ref_ti::tm_ref_ti(tm_ref* parent) : tm_ref_ti0(parent) {}

void tm_ref_ti::read(xq_xml_attrs& attrs) {
  tm_ref_ti0::read(attrs);
  if (!is_ref_element(attrs)) return;
  iif_ = std::fabs(attrs.get_double("iif"));
}
