// COMTRADE texts of 103 disturbance records.
#include "iec60870/iec_comtrade.h"

#include <algorithm>
#include <cstdio>

#include "foundation/xq_str.h"
#include "foundation/xq_time.h"

namespace {

// Builds the text parts of a COMTRADE record: channel lines, the configuration text, data rows and
// the file-name stem. Descriptor texts take precedence over the defaults in these tables, and
// names from outside are filtered before they enter a field or a file name. The tags at position 0
// fix the digital channels and their order; comtrade_cfg_text lists them in that order and
// comtrade_dat_rows writes the states in the same one, so both must be given the same list. The
// three tables run in parallel and are indexed by ACC - 1.
const char* const k_names[8] = {"Ia", "Ib", "Ic", "In", "Vae", "Vbe", "Vce", "Ven"};
const char* const k_phases[8] = {"A", "B", "C", "", "A", "B", "C", ""};
const char* const k_units[8] = {"A", "A", "A", "A", "kV", "kV", "kV", "kV"};

std::string factor_text(float v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.7g", static_cast<double>(v));
  return buf;
}

}  // namespace

std::string comtrade_safe_name(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Plain char may be signed; without the cast, UTF-8 bytes would compare as negative numbers
    // and be replaced.
    const unsigned char b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '_' || b >= 0x80;
    if (!keep) c = '_';
  }
  return out;
}

std::string comtrade_cfg_field(const std::string& text) {
  std::string out = text;
  // The cast keeps bytes from 0x80 up, which a signed char would put below 0x20.
  for (char& c : out)
    if (c == ',' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return out;
}

comtrade_analogue_texts comtrade_analogue_defaults(uint8_t acc, const xqtm_ASDU_par::t_dischA* d) {
  comtrade_analogue_texts t;
  if (acc >= 1 && acc <= 8) {
    t.name = k_names[acc - 1];
    t.phase = k_phases[acc - 1];
    t.units = k_units[acc - 1];
  } else {
    t.name = "ACC=" + std::to_string(acc);
  }
  if (d != nullptr) {
    // Each text is overridden on its own, so a descriptor with only an id still gets the default
    // phase and units of its ACC.
    if (!d->id.empty()) t.name = d->id;
    if (!d->phase.empty()) t.phase = d->phase;
    if (!d->units.empty()) t.units = d->units;
  }
  return t;
}

std::string comtrade_analogue_line(int n, uint8_t acc, const xqtm_ASDU_par::t_dischA* d, float rpv,
                                   float rsv, float rfa) {
  const comtrade_analogue_texts t = comtrade_analogue_defaults(acc, d);
  std::string line = std::to_string(n) + "," + comtrade_cfg_field(t.name) + "," +
                     comtrade_cfg_field(t.phase) + ",";
  // Without a descriptor the field stays empty but its commas remain, so the later columns do not
  // shift.
  if (d != nullptr) line += comtrade_cfg_field(d->ccbm);
  line += "," + comtrade_cfg_field(t.units) + "," + factor_text(rfa) + ",0,";
  line += std::to_string(d != nullptr ? d->skew : 0);
  line += ",-32767,32767," + xqKIT::xq_double_to_str(rpv) + "," + xqKIT::xq_double_to_str(rsv) +
          ",S\r\n";
  return line;
}

std::string comtrade_row_start(int n, uint16_t interval) {
  // 64-bit: 65535 samples of 65535 µs pass the 32-bit range.
  const int64_t offset = static_cast<int64_t>(n - 1) * interval;
  // Sample 1 has offset 0; sample 3 at an interval of 1000 gives "3,2000".
  return std::to_string(n) + "," + std::to_string(offset);
}

std::vector<uint16_t> comtrade_digital_channels(const comtrade_tags& tags) {
  std::vector<uint16_t> out;
  // A key that first appears at a later position gets no channel, and with nothing at position 0
  // the list is empty.
  const auto it = tags.find(0);
  if (it == tags.end()) return out;
  for (const auto& entry : it->second) out.push_back(entry.first);  // map: ascending
  return out;
}

std::string comtrade_cfg_text(const comtrade_record& r) {
  const int digital = static_cast<int>(r.digital.size());
  std::string t =
      comtrade_cfg_field(r.record_name) + "," + comtrade_cfg_field(r.device_id) + ",1999\r\n";
  t += std::to_string(r.analogue_count + digital) + "," + std::to_string(r.analogue_count) + "A," +
       std::to_string(digital) + "D\r\n";
  t += r.analogue_lines;
  int n = 0;
  for (const uint16_t key : r.digital) {
    const xqtm_ASDU_par::t_dischD* d = nullptr;
    if (r.descriptors != nullptr) {
      const auto it = r.descriptors->find(key);
      // The map may hold a null pointer for a key; it is then treated like a missing descriptor by
      // the checks below.
      if (it != r.descriptors->end()) d = it->second;
    }
    t += std::to_string(++n) + ",";
    // Without an id the key is shown as its FUN and INF: 0x8010 becomes "128:16", and the whole
    // line "1,128:16,,,0".
    if (d != nullptr && !d->id.empty())
      t += comtrade_cfg_field(d->id);
    else
      t += std::to_string(key >> 8) + ":" + std::to_string(key & 0xFF);
    t += ",";
    if (d != nullptr)
      t += comtrade_cfg_field(d->phase) + "," + comtrade_cfg_field(d->ccbm);
    else
      t += ",";
    t += ",0\r\n";
  }
  t += std::to_string(r.line_frequency) + "\r\n";
  t += "1\r\n";
  // The zero test avoids a division by zero. The division drops the fraction: 833 µs gives 1200.
  const int rate = r.interval == 0 ? 0 : 1000000 / r.interval;
  t += std::to_string(rate) + "," + std::to_string(r.noe) + "\r\n";
  const std::string when = xqKIT::dt_frm("%d/%m/%Y,%H:%M:%S.%V000", r.time_ms);
  t += when + "\r\n" + when + "\r\n";
  t += "ASCII\r\n1\r\n";
  return t;
}

// Each state starts as '0', and the number of states is fixed here from the size of the channel
// list.
comtrade_dat_rows::comtrade_dat_rows(const comtrade_tags& tags,
                                     const std::vector<uint16_t>& digital)
    : tags_(tags), digital_(digital), next_(tags.begin()), states_(digital.size(), '0') {}

std::string comtrade_dat_rows::line(const std::string& row, int index) {
  // Every position up to the element sets the states of the channels it has.
  for (; next_ != tags_.end() && next_->first <= index; ++next_) {
    for (const auto& tag : next_->second) {
      // The channel list is ascending (comtrade_digital_channels); a key that is no channel
      // (not at position 0) is not found.
      const auto at = std::lower_bound(digital_.begin(), digital_.end(), tag.first);
      // lower_bound gives the next larger key when the wanted one is absent; without the equality
      // test a foreign tag would change another channel's state.
      if (at != digital_.end() && *at == tag.first) states_[at - digital_.begin()] = tag.second;
    }
  }
  std::string line;
  // Two characters per channel and two for CR LF.
  line.reserve(row.size() + 2 * states_.size() + 2);
  line = row;
  for (const char state : states_) {
    line += ',';
    line += state;
  }
  line += "\r\n";
  return line;
}

std::string comtrade_file_stem(const std::string& folder, int64_t time_ms, uint16_t fan,
                               const std::string& device_id, const std::string& record_name) {
  std::string stem = folder + xqKIT::dt_frm("%y%m%d_%H%M%S_%V", time_ms) + "_" +
                     std::to_string(fan) + "_" + comtrade_safe_name(device_id);
  if (!record_name.empty()) {
    std::string name = comtrade_safe_name(record_name);
    if (name.size() > k_comtrade_name_limit) {
      // The name is longer than the limit here, so name[cut] exists. If a two-byte character
      // occupies bytes 63 and 64, cut moves back to 63 and the whole character is dropped.
      size_t cut = k_comtrade_name_limit;
      // Back to the lead byte of a sequence that would be split.
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
      name.resize(cut);
    }
    stem += "_" + name;
  }
  return stem;
}
