/*
 * Loads and checks the settings the stations share and builds the parameter block that their
 * engines get as a copy. The field lengths and the log mode are kept twice: as the 32-bit number
 * read, which check tests, and narrowed for use. So read comes first, then check in phase 1, and
 * only after that are the narrowed values fit for an engine.
 */
#include "iec60870/tm_iec.h"

#include <cstdlib>

#include "core/tm_helpers.h"
#include "core/tm_registry.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

tm_iec::tm_iec(tm_ref* parent) : tm_ref_ok(parent) {
  params_.asdu_len = 0;
  params_.cause_len = 0;
  params_.ioa_len = 0;
  params_.log = &log_;
  params_.max_len = 0;
  params_.sync_period = -1;
  params_.cp56 = 1;
}

tm_iec::~tm_iec() { log_.close(); }

void tm_iec::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  numlen_read_ = attrs.get_int("asdu_numlen");
  prlen_read_ = attrs.get_int("asdu_prlen");
  addrlen_read_ = attrs.get_int("asdu_addrlen");
  // The cast can hide a bad value: 65537 becomes 1 here, which is why check tests numlen_read_ and
  // not the block.
  params_.asdu_len = static_cast<uint16_t>(numlen_read_);
  params_.cause_len = static_cast<uint16_t>(prlen_read_);
  params_.ioa_len = static_cast<uint16_t>(addrlen_read_);
  log_read_ = attrs.get_int("log");
  log_mode_ = static_cast<uint8_t>(log_read_);
  log_sz_ = attrs.get_int("log_sz");
  // "500 backup 3": 500 kB and dated copies kept 3 days; "backup" alone (or with a number not
  // above 0) keeps them one day; without the word the oldest tenth is cut instead.
  const std::string text = attrs.get_str("log_sz");
  const std::string::size_type at = text.find("backup");
  log_days_ = 0;
  if (at != std::string::npos) {
    // 6 is the length of the word: in "500 backup 3" it starts at 4, so rest is " 3", and strtoll
    // skips the blank and gives 3.
    const char* rest = text.c_str() + at + 6;
    char* end = nullptr;
    const long long days = std::strtoll(rest, &end, 10);
    if (end == rest || days <= 0) {
      log_days_ = 1;
    } else {
      log_days_ = days > 2147483647LL ? 2147483647 : static_cast<int32_t>(days);
    }
  }
}

void tm_iec::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase != 1) return;
  check_par_int(numlen_read_, 1, 2, "asdu_numlen");
  check_par_int(prlen_read_, 1, 2, "asdu_prlen");
  check_par_int(addrlen_read_, 1, 3, "asdu_addrlen");
  check_par_int(log_read_, 0, 2, "log");
  if (log_mode_ != 0) {
    // log_days_ must be known by now, as dated copies raise the upper limit from 10000 to 2000000.
    check_par_int(log_sz_, 1, log_days_ > 0 ? 2000000 : 10000, "log_sz");
    component_log_open(log_, var_ok(), log_mode_, log_sz_, buff, log_days_);
  }
}

int tm_iec::track_ok(bool ok) {
  (void)ok;
  return params_.in != nullptr ? 1 : 0;
}

void tm_iec::kick() {
  if (buffer_stopping()) return;
  if (params_.in != nullptr) params_.in->invalidate();
}

void tm_iec::attach_in(xqtm_iec_in* in) {
  if (params_.in != nullptr) raise_check_one(component_display_name("iecIn"));
  params_.in = in;
}

void tm_iec::attach_out(xqtm_iec_out* out) {
  if (params_.out != nullptr) raise_check_one(component_display_name("iecOut"));
  params_.out = out;
  // The answer may depend on a setting, as it does in the iec104 station, so read must have run
  // before an output data set attaches.
  if (out != nullptr && default_transfer_on()) out->set_default_transfer(1);
}

std::string tm_iec::data_set_name() { return "_" + var_ok(); }
