/*
 * Turns the attributes of one output register into a checked link between a command signal, a
 * feedback signal and an output state. The steps run in order: read stores the raw values, check
 * phase 1 resolves signals and fills the tables shared by the buffer's references, and phase 2
 * looks up counterparts there. Phase 1 also picks the mapping that transform later applies. It
 * scales the output times in place, so it must run just once after a read.
 */
#include "devices/common/tm_ref_tu.h"

#include <climits>
#include <cmath>

#include "core/tm_buff_access.h"
#include "foundation/xq_locmes.h"

using namespace xqKIT;

namespace {

// Seconds as given -> milliseconds, truncated. A value that is no number comes out as -1 and
// fails every range; values beyond any range are held at a bound far outside the ranges.
int64_t seconds_attr_to_ms(double seconds) {
  // For example, 0.5 s gives 500 and 0.0005 s gives 0, which passes for a plain output's "otm" but
  // fails for the other types.
  if (std::isnan(seconds)) return -1;
  const double ms = std::trunc(seconds * 1000.0);
  // Converting a double outside int64_t's range is undefined, so huge and infinite values are
  // bounded before the cast.
  if (ms > 1e15) return 1000000000000000LL;
  if (ms < -1e15) return -1000000000000000LL;
  return static_cast<int64_t>(ms);
}

constexpr int64_t ns_per_ms = 1000000;
constexpr int max_output_ms = 60000;

}  // namespace

tm_ref_tu::tm_ref_tu(tm_ref* parent) : tm_ref(parent) {}

void tm_ref_tu::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  ocmd_ = attrs.get_str("ocmd");
  osig_ = attrs.get_str("osig");
  otm_ = seconds_attr_to_ms(attrs.get_double("otm"));
  otb_ = seconds_attr_to_ms(attrs.get_double("otb"));
  otp_given_ = attrs.get_int("otp");
  ogr_given_ = attrs.get_int("ogr");
  otp_ = static_cast<uint8_t>(otp_given_ & 0xFF);
  ogr_ = static_cast<uint8_t>(ogr_given_ & 0xFF);
}

// Plain narrowing would turn 4294967297 into 1, which lies in range; held at INT_MAX it still
// fails.
void tm_ref_tu::check_range64(int64_t value, int min, int max, const char* key) {
  int v;
  if (value < INT_MIN) {
    v = INT_MIN;
  } else if (value > INT_MAX) {
    v = INT_MAX;
  } else {
    v = static_cast<int>(value);
  }
  check_par_int(v, min, max, key, 1);
}

std::string tm_ref_tu::sig_text(const char* message_key, const std::string& key) const {
  std::string text = par_text(message_key, key);
  xq_locstr::replace(text, "%sig_var%", ocmd_);
  return text;
}

std::string tm_ref_tu::group_text(const char* message_key) const {
  std::string text = par_text(message_key, "ogr");
  // to_string promotes the byte to int, so group 7 appears as "7" and not as a character.
  xq_locstr::replace(text, "%gr_num%", std::to_string(ogr_));
  return text;
}

void tm_ref_tu::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase == 1) {
    // The registry holds the tables only weakly; this share keeps the entries of phase 1 alive for
    // phase 2.
    tables_ = reg_tables_of(buff);
    // The whole number, not its low byte: a cut value would pass as another output type.
    check_par_int(otp_given_, 0, 6, "otp", 1);
    check_range64(otm_, otp_ != 0 ? 1 : 0, max_output_ms, "otm");
    check_range64(otb_, 0, max_output_ms, "otb");
    // 60000 ms becomes 60000000000 ns, more than 32 bits hold.
    otm_ *= ns_per_ms;
    otb_ *= ns_per_ms;

    if (!osig_.empty()) {
      feedback_ = check_sig_own(buff, osig_, "osig", false);
    } else {
      // The placeholder of command states, made by the server with its system signals.
      feedback_ = check_sig(buff, "_TUTS", "osig", false);
    }

    if (otp_ <= 3) {
      check_par_int(ogr_given_, 0, 255, "ogr", 1);
      cmd_ = check_sig(buff, ocmd_, "ocmd", false);
      if (ogr_ != 0) tables_->add_group_command(ogr_, cmd_);
      switch (otp_) {
        case 0:
          transform_ = transform_kind::identity;
          break;
        case 3:
          transform_ = transform_kind::constant_on;
          break;
        case 1:
        case 2: {
          transform_ = otp_ == 1 ? transform_kind::identity : transform_kind::inversion;
          tm_tu_output_table& table = otp_ == 1 ? tables_->on_outputs : tables_->off_outputs;
          // The key is the signal, so a second "on" output for the same command meets the first
          // one here, before the entry is written.
          auto found = table.find(cmd_);
          if (found != table.end()) {
            raise_conflict(found->second,
                           sig_text(otp_ == 1 ? "refCheckTuON" : "refCheckTuOFF", "ocmd"), 1);
          }
          table[cmd_] = this;
          break;
        }
      }
    } else {
      transform_ = otp_ == 4   ? transform_kind::constant_on
                   : otp_ == 5 ? transform_kind::identity
                               : transform_kind::inversion;
      if (!ocmd_.empty()) raise_par("refCheckTuCOM", "ocmd", 1);
      check_par_int(ogr_given_, 1, 255, "ogr", 0);
      std::vector<tm_ref_tu*>& outputs = tables_->group_output_table[ogr_];
      // Searched before this reference is added, so it cannot conflict with itself.
      for (tm_ref_tu* earlier : outputs) {
        if (earlier->otp_ == otp_) raise_conflict(earlier, group_text("refCheckTuGR"), 1);
      }
      outputs.push_back(this);
    }
  } else if (phase == 2) {
    // The counterpart may be checked later in phase 1 than this reference, so its absence can only
    // be judged now.
    if (otp_ == 1 && tables_->off_outputs.count(cmd_) == 0) {
      raise_error(sig_text("refCheckTuOFFno", "ocmd"), 1);
    }
    if (otp_ == 2 && tables_->on_outputs.count(cmd_) == 0) {
      raise_error(sig_text("refCheckTuONno", "ocmd"), 1);
    }
    if (otp_ >= 4) {
      const auto* members = tables_->group_commands(ogr_);
      if (members == nullptr || members->empty()) raise_error(group_text("refCheckTuGRsig"), 1);
    }
    // Types 5 and 6 find at least themselves in the list, so this can only fail for types 0 to 3.
    if (ogr_ != 0 && otp_ != 4) {
      const auto* outputs = tables_->group_outputs(ogr_);
      if (outputs == nullptr || outputs->empty()) raise_error(group_text("refCheckTuGRno"), 1);
    }
  }
}

int tm_ref_tu::transform(int command_on) const {
  // Reduced to 0 or 1 first because the inversion flips only the lowest bit: 5 becomes 1 and then
  // 0, whereas 5 ^ 1 would be 4.
  const int on = command_on != 0 ? 1 : 0;
  switch (transform_) {
    case transform_kind::inversion:
      return on ^ 1;
    case transform_kind::constant_on:
      return 1;
    case transform_kind::identity:
      break;
  }
  return on;
}
