// Information elements of the type identifications the engine builds and decodes: monitored
// values (kinds 1..7), commands (kinds 1..6), the system elements that only need a log text and
// the parameters of measured value; plus the quantising that tells the output data set which
// value a kind really carries.
//
// Every multi-byte field goes through xq_byte_order (the code also runs on big-endian hosts).
// Values sent into a field too narrow for them are never wrapped: integers are truncated toward
// zero and clamped to the field's range (NaN as 0), monitored values that had to be clamped get
// the overflow bit OV in their QDS, and a double beyond the float range becomes an explicit
// infinity, so no out-of-range conversion is ever executed.
#include "iec60870/iec_coding.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "foundation/xq_byte_order.h"
#include "foundation/xq_str.h"

namespace {

using xqKIT::xq_byte_order;

// Converts between value and status pairs and the octets of information elements, maps kinds to
// type numbers and sizes, and appends log texts for the same octets. The caller picks the kind and
// supplies the buffer; the encoders and decoders take no length, so the buffer must hold at least
// what the matching size function returns. Unknown kinds or types give 0 from the lookups and
// leave the buffer, record or log line untouched. The quantising functions use the same clamping
// helpers as the encoders, so a change to one side has to be made on the other as well.
constexpr uint8_t qds_overflow = 0x01;   // OV of QDS
// Bits 1 to 3 are left out, so reserved bits are neither taken over on receipt nor sent.
constexpr uint8_t qds_mask = 0xF1;       // OV, BL, SB, NT, IV
constexpr uint8_t siq_mask = 0xF0;       // BL, SB, NT, IV of SIQ and DIQ
// This bit lies outside siq_mask, so it lives only in the internal status and reaches the octet
// through the DPI code alone.
constexpr uint32_t status_double_unsure = 0x02;  // intermediate or indeterminate double point
constexpr uint8_t select_bit = 0x80;     // S/E of SCO, DCO, RCO and QOS

// Sequence byte of integrated totals (BCR octet 5).
constexpr uint8_t bcr_sequence = 0x1F;
constexpr uint8_t bcr_carry = 0x20;
constexpr uint8_t bcr_adjusted = 0x40;
constexpr uint8_t bcr_invalid = 0x80;
// Same value as qds_overflow: bit 0 of a status means carry for integrated totals and overflow for
// measured values, so it can only be read together with the kind.
constexpr uint32_t status_carry = 0x01;
constexpr uint32_t status_invalid = 0x80;

// The value truncated toward zero and clamped to lo..hi (NaN gives 0); clamped tells whether the
// value did not fit. Only an in-range double is ever converted.
int32_t clamp_truncate(double value, int32_t lo, int32_t hi, bool& clamped) {
  clamped = false;
  if (std::isnan(value)) {
    clamped = true;
    return 0;
  }
  // Truncating before the comparison means 32767.9 still fits as 32767 and is not reported as
  // clamped, while 32768.0 is.
  const double t = std::trunc(value);
  if (t < static_cast<double>(lo)) {
    clamped = true;
    return lo;
  }
  if (t > static_cast<double>(hi)) {
    clamped = true;
    return hi;
  }
  // Both limits are whole numbers a double holds exactly, so whatever passes the two tests
  // converts without overflow. Infinities have already been caught by them.
  return static_cast<int32_t>(t);
}

int32_t clamp_truncate(double value, int32_t lo, int32_t hi) {
  bool clamped = false;
  return clamp_truncate(value, lo, hi, clamped);
}

int16_t clamp16(double value, bool& clamped) {
  // The narrowing cast loses nothing, because the clamp has already brought the number into the
  // 16-bit range.
  return static_cast<int16_t>(clamp_truncate(value, -32768, 32767, clamped));
}

int16_t clamp16(double value) {
  bool clamped = false;
  return clamp16(value, clamped);
}

int32_t clamp32(double value) {
  return clamp_truncate(value, std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max());
}

// The double as a single float: NaN stays NaN, a finite value beyond the float range becomes the
// infinity of its sign, anything else is rounded to single precision.
float to_single(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  // Converting a double beyond the float range is undefined in C++, so 1e39 must be caught before
  // the cast. An infinite input takes the same branch and stays infinite.
  if (value > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
  if (value < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// A 7-bit two's complement number (bits 0-6 of the byte) as -64..63.
int step_value(uint8_t vti) {
  const int v = vti & 0x7F;
  // 0x7F gives 127 - 128 = -1 and 0x40 gives -64. Bit 7 is masked off first and does not affect
  // the number.
  return v >= 64 ? v - 128 : v;
}

// -64..63 as the 7-bit two's complement code (bit 7 clear).
uint8_t step_code(int v) { return static_cast<uint8_t>((v + 128) & 0x7F); }

// The value a double command, regulating step or their answer carries: on when DCS bit 1 is set
// (2 on / higher, 3 indeterminate), off for 0 and 1.
bool double_state_on(uint8_t dco) { return (dco & 0x02) != 0; }

const char* select_text(bool select) { return select ? "select" : "EXECUTION"; }

}  // namespace

// ---- Monitored information --------------------------------------------------------------------

int iec_element_size(int kind) {
  // The size covers value and quality only; a time tag is extra and its length comes from
  // iec_tag_length.
  switch (kind) {
    case iec_kind::single_point:
    case iec_kind::double_point:
      return 1;
    case iec_kind::step_position:
      return 2;
    case iec_kind::normalised:
    case iec_kind::scaled:
      return 3;
    case iec_kind::short_float:
    case iec_kind::integrated_totals:
      return 5;
    default:
      return 0;
  }
}

uint8_t iec_monitored_type(int kind, int tag_len) {
  // Per kind: without time tag, with CP24Time2a, with CP56Time2a.
  static const uint8_t types[7][3] = {
      {1, 2, 30}, {3, 4, 31}, {5, 6, 32}, {9, 10, 34}, {11, 12, 35}, {13, 14, 36}, {15, 16, 37},
  };
  // kind - 1 indexes the table below, so this test also guards the array access. The rows must
  // stay in the numeric order of the kinds.
  if (kind < 1 || kind > 7) return 0;
  // The accepted lengths are the ones iec_tag_length returns: kind 1 with a 7-byte tag gives type
  // 30.
  switch (tag_len) {
    case 0:
      return types[kind - 1][0];
    case 3:
      return types[kind - 1][1];
    case 7:
      return types[kind - 1][2];
    default:
      return 0;
  }
}

int iec_monitored_kind(uint8_t type) {
  // Inverse of iec_monitored_type; a new type has to be added here, to the table there and to
  // iec_tag_length.
  switch (type) {
    case 1: case 2: case 30:
      return iec_kind::single_point;
    case 3: case 4: case 31:
      return iec_kind::double_point;
    case 5: case 6: case 32:
      return iec_kind::step_position;
    case 9: case 10: case 34:
      return iec_kind::normalised;
    case 11: case 12: case 35:
      return iec_kind::scaled;
    case 13: case 14: case 36:
      return iec_kind::short_float;
    case 15: case 16: case 37:
      return iec_kind::integrated_totals;
    default:
      return 0;
  }
}

int iec_tag_length(uint8_t type) {
  switch (type) {
    case 2: case 4: case 6: case 10: case 12: case 14: case 16:
      return 3;
    case 30: case 31: case 32: case 34: case 35: case 36: case 37:
    case 58: case 59: case 103:
      return 7;
    default:
      // 0 stands both for a type without a time tag and for an unknown type, so it does not show
      // that a type is supported.
      return 0;
  }
}

void iec_decode_monitored(int kind, const uint8_t* element, muDS& out) {
  switch (kind) {
    case iec_kind::single_point:
      out.value = (element[0] & 0x01) ? 1.0 : 0.0;
      out.status = element[0] & siq_mask;
      break;
    case iec_kind::double_point: {
      const uint8_t dpi = element[0] & 0x03;
      out.value = double_state_on(dpi) ? 1.0 : 0.0;
      // States 0 and 3 map to off and on but are marked unsure, so the encoder can restore them:
      // 0x83 gives value 1 and status 0x82. The masks do not overlap, so the sum equals an OR.
      out.status = (element[0] & siq_mask) + ((dpi == 0 || dpi == 3) ? status_double_unsure : 0u);
      break;
    }
    case iec_kind::step_position:
      out.value = step_value(element[0]);
      out.status = element[1] & qds_mask;
      break;
    case iec_kind::normalised:
    case iec_kind::scaled:
      // Normalised values stay the raw 16-bit integer; they are not scaled to the range -1..1.
      out.value = xq_byte_order.get_i16_le(element);
      out.status = element[2] & qds_mask;
      break;
    case iec_kind::short_float:
      out.value = xq_byte_order.get_f32_le(element);
      out.status = element[4] & qds_mask;
      break;
    case iec_kind::integrated_totals: {
      const uint8_t seq = element[4];
      out.value = xq_byte_order.get_i32_le(element);
      // The sequence number is moved up to its own status bits so that it does not collide with
      // the flags. Octet 0xA5 gives sequence 5 with carry and invalid set, and the adjusted flag
      // clear.
      uint32_t status = static_cast<uint32_t>(seq & bcr_sequence) << iec_status_sequence_shift;
      if (seq & bcr_invalid) status |= status_invalid;
      if (seq & bcr_carry) status |= status_carry;
      if (seq & bcr_adjusted) status |= iec_status_counter_adjusted;
      out.status = status;
      break;
    }
    default:
      break;
  }
}

void iec_encode_monitored(int kind, const muDS& value, uint8_t* element) {
  const uint32_t status = value.status;
  switch (kind) {
    case iec_kind::single_point:
      // Any value other than 0 counts as on, NaN included. The other status bits are masked off so
      // that they cannot spill into the point state.
      element[0] = static_cast<uint8_t>((status & siq_mask) + (value.value != 0.0 ? 1 : 0));
      break;
    case iec_kind::double_point: {
      const bool on = value.value != 0.0;
      uint8_t dpi = on ? 2 : 1;
      // An unsure status selects the two codes the decoder marks that way, so 0 and 3 survive a
      // round trip.
      if (status & status_double_unsure) dpi = on ? 3 : 0;
      element[0] = static_cast<uint8_t>((status & siq_mask) + dpi);
      break;
    }
    case iec_kind::step_position: {
      bool clamped = false;
      const int v = clamp_truncate(value.value, -64, 63, clamped);
      // The value is clamped first because step_code only masks: 100 is sent as 63 with OV set,
      // where masking alone would give -28.
      element[0] = step_code(v);
      element[1] = static_cast<uint8_t>((status & qds_mask) | (clamped ? qds_overflow : 0));
      break;
    }
    case iec_kind::normalised:
    case iec_kind::scaled: {
      bool clamped = false;
      // This call must come before the quality octet is built, since clamp16 sets the flag that
      // the next line reads. A value of 40000 goes out as 32767 with OV.
      xq_byte_order.set_i16_le(clamp16(value.value, clamped), element);
      element[2] = static_cast<uint8_t>((status & qds_mask) | (clamped ? qds_overflow : 0));
      break;
    }
    case iec_kind::short_float:
      xq_byte_order.set_f32_le(to_single(value.value), element);
      element[4] = static_cast<uint8_t>(status & qds_mask);
      break;
    case iec_kind::integrated_totals: {
      // Octet 4 carries the sequence and flags and has no overflow bit, so a clamped total is sent
      // as the limit without a mark.
      xq_byte_order.set_i32_le(clamp32(value.value), element);
      // Mirrors the decoder: the sequence comes back down from its status bits, and each flag is
      // mapped separately because its position differs between status and octet.
      uint8_t seq = static_cast<uint8_t>((status >> iec_status_sequence_shift) & bcr_sequence);
      if (status & status_carry) seq |= bcr_carry;
      if (status & iec_status_counter_adjusted) seq |= bcr_adjusted;
      if (status & status_invalid) seq |= bcr_invalid;
      element[4] = seq;
      break;
    }
    default:
      break;
  }
}

// Formats into a local text first, so an unknown kind adds nothing to the line. The bracket is
// left open, so more can be appended to the entry.
void iec_log_monitored(std::string& line, int kind, uint32_t ioa, const uint8_t* element) {
  std::string text;
  const unsigned address = ioa;
  switch (kind) {
    case iec_kind::single_point:
      xqKIT::xq_format_safe(text, " [%u: %d q%02X", address, element[0] & 0x01,
                            static_cast<unsigned>(element[0] & siq_mask));
      break;
    case iec_kind::double_point:
      // The raw two-bit state is logged, so 0 and 3 remain visible where the decoded value would
      // show only off or on.
      xqKIT::xq_format_safe(text, " [%u: %d q%02X", address, element[0] & 0x03,
                            static_cast<unsigned>(element[0] & siq_mask));
      break;
    case iec_kind::step_position:
      xqKIT::xq_format_safe(text, " [%u: %d q%02X", address, step_value(element[0]),
                            static_cast<unsigned>(element[1]));
      break;
    case iec_kind::normalised:
    case iec_kind::scaled:
      xqKIT::xq_format_safe(text, " [%u: %d q%02X", address,
                            static_cast<int>(xq_byte_order.get_i16_le(element)),
                            static_cast<unsigned>(element[2]));
      break;
    case iec_kind::short_float:
      xqKIT::xq_format_safe(text, " [%u: %.4f q%02X", address,
                            static_cast<double>(xq_byte_order.get_f32_le(element)),
                            static_cast<unsigned>(element[4]));
      break;
    case iec_kind::integrated_totals:
      xqKIT::xq_format_safe(text, " [%u: %d q%02X", address,
                            static_cast<int>(xq_byte_order.get_i32_le(element)),
                            static_cast<unsigned>(element[4]));
      break;
    default:
      return;
  }
  line += text;
}

// ---- Commands ---------------------------------------------------------------------------------

int iec_command_kind(uint8_t type) {
  // Types with and without a time tag share a kind, so the time tag has to be found from the type
  // through iec_tag_length.
  switch (type) {
    case 45: case 58:
      return iec_cmd_kind::single;
    case 46: case 59:
      return iec_cmd_kind::double_cmd;
    case 47:
      return iec_cmd_kind::regulating_step;
    case 48:
      return iec_cmd_kind::set_point_normalised;
    case 49:
      return iec_cmd_kind::set_point_scaled;
    case 50:
      return iec_cmd_kind::set_point_float;
    default:
      return 0;
  }
}

uint8_t iec_command_type(int kind, bool time_tag) {
  switch (kind) {
    case iec_cmd_kind::single:
      return time_tag ? 58 : 45;
    case iec_cmd_kind::double_cmd:
      return time_tag ? 59 : 46;
    case iec_cmd_kind::regulating_step:
      // From here on the kinds have a single type, so time_tag makes no difference to the result.
      return 47;
    case iec_cmd_kind::set_point_normalised:
      return 48;
    case iec_cmd_kind::set_point_scaled:
      return 49;
    case iec_cmd_kind::set_point_float:
      return 50;
    default:
      return 0;
  }
}

// In each of these layouts the last octet holds the select bit, and iec_decode_command relies on
// that.
int iec_command_size(int kind) {
  switch (kind) {
    case iec_cmd_kind::single:
    case iec_cmd_kind::double_cmd:
    case iec_cmd_kind::regulating_step:
      return 1;
    case iec_cmd_kind::set_point_normalised:
    case iec_cmd_kind::set_point_scaled:
      return 3;
    case iec_cmd_kind::set_point_float:
      return 5;
    default:
      return 0;
  }
}

void iec_encode_command(const iec_cmd_item& cmd, uint8_t* element) {
  const uint8_t se = cmd.select ? select_bit : 0;
  const bool on = cmd.value != 0.0;
  switch (cmd.kind) {
    case iec_cmd_kind::single:
      element[0] = static_cast<uint8_t>((on ? 0x01 : 0x00) | se);
      break;
    case iec_cmd_kind::double_cmd:
    case iec_cmd_kind::regulating_step:
      // Only codes 1 and 2 are ever produced, never 0 or 3: on with select gives 0x82, off without
      // it 0x01.
      element[0] = static_cast<uint8_t>((on ? 0x02 : 0x01) | se);
      break;
    case iec_cmd_kind::set_point_normalised:
    case iec_cmd_kind::set_point_scaled:
      // A set point has no overflow bit to carry, so a clamped value goes out unmarked.
      // iec_quantise_command tells in advance which value will be sent.
      xq_byte_order.set_i16_le(clamp16(cmd.value), element);
      element[2] = se;
      break;
    case iec_cmd_kind::set_point_float:
      xq_byte_order.set_f32_le(to_single(cmd.value), element);
      element[4] = se;
      break;
    default:
      break;
  }
}

void iec_decode_command(const uint8_t* element, iec_cmd_item& cmd) {
  const int size = iec_command_size(cmd.kind);
  // cmd.kind must be set by the caller before the call. Leaving here for unknown kinds keeps the
  // index size - 1 below from becoming -1, and lets the default branch stand for the float set
  // point alone.
  if (size == 0) return;
  switch (cmd.kind) {
    case iec_cmd_kind::single:
      cmd.value = (element[0] & 0x01) ? 1.0 : 0.0;
      break;
    case iec_cmd_kind::double_cmd:
    case iec_cmd_kind::regulating_step:
      cmd.value = double_state_on(element[0]) ? 1.0 : 0.0;
      break;
    case iec_cmd_kind::set_point_normalised:
    case iec_cmd_kind::set_point_scaled:
      cmd.value = xq_byte_order.get_i16_le(element);
      break;
    default:  // set point, short float
      cmd.value = xq_byte_order.get_f32_le(element);
      break;
  }
  // Works for all kinds, since the select bit is bit 7 of the last octet: octet 0 for single,
  // double and step commands, 2 for 16-bit and 4 for float set points.
  cmd.select = (element[size - 1] & select_bit) ? 1 : 0;
}

void iec_log_command(std::string& line, int kind, uint32_t ioa, const uint8_t* element) {
  std::string text;
  const unsigned address = ioa;
  switch (kind) {
    case iec_cmd_kind::single:
    case iec_cmd_kind::double_cmd: {
      // Single commands keep the state in bit 0 and double commands in bit 1, so the two need
      // different tests although they share a log format.
      const bool on = kind == iec_cmd_kind::single ? (element[0] & 0x01) != 0
                                                   : double_state_on(element[0]);
      xqKIT::xq_format_safe(text, " CMD [%u: %02X•••%s-%s•••", address,
                            static_cast<unsigned>(element[0]), on ? "ON" : "OFF",
                            select_text(element[0] & select_bit));
      break;
    }
    case iec_cmd_kind::regulating_step:
      xqKIT::xq_format_safe(text, " CMD step ctrl [%u: %02X•••%s-%s•••", address,
                            static_cast<unsigned>(element[0]),
                            double_state_on(element[0]) ? "top" : "bottom",
                            select_text(element[0] & select_bit));
      break;
    case iec_cmd_kind::set_point_normalised:
    case iec_cmd_kind::set_point_scaled:
      xqKIT::xq_format_safe(text, " CMD set point %s [%u: %d•••%s•••",
                            kind == iec_cmd_kind::set_point_normalised ? "N" : "M", address,
                            static_cast<int>(xq_byte_order.get_i16_le(element)),
                            select_text(element[2] & select_bit));
      break;
    case iec_cmd_kind::set_point_float: {
      // The string is kept in a named variable so that the pointer from c_str stays valid during
      // the format call.
      const std::string value =
          xqKIT::xq_double_to_str(static_cast<double>(xq_byte_order.get_f32_le(element)));
      xqKIT::xq_format_safe(text, " CMD set point F [%u: %s•••%s•••", address, value.c_str(),
                            select_text(element[4] & select_bit));
      break;
    }
    default:
      return;
  }
  line += text;
}

// ---- System information -----------------------------------------------------------------------

void iec_log_end_of_init(std::string& line, uint8_t coi) {
  line += " Конец инициализации ПРИ=";
  // The low seven bits are the cause and bit 7 selects the ending: 0x82 logs cause 2 with the note
  // on changed local parameters.
  line += iec_coi_text(coi & 0x7F);
  line += (coi & 0x80) ? "-инициализация после изменения местных параметров)" : ")";
}

void iec_log_interrogation(std::string& line, uint8_t qoi) {
  line += " Опрос станции ";
  line += iec_qoi_text(qoi);
}

void iec_log_counter_interrogation(std::string& line, uint8_t qcc) { line += iec_qcc_text(qcc); }

int iec_parameter_size(uint8_t type) {
  switch (type) {
    case 110:
    case 111:
      return 3;
    case 112:
      return 5;
    default:
      return 0;
  }
}

void iec_encode_parameter(uint8_t type, float value, uint8_t qpm, uint8_t* element) {
  switch (type) {
    case 110:
    case 111:
      // The float is widened so that the shared clamp can be used: 70000 is sent as 32767, 12.9 as
      // 12 and NaN as 0.
      xq_byte_order.set_i16_le(clamp16(static_cast<double>(value)), element);
      element[2] = qpm;
      break;
    case 112:
      // The value is already single precision, so it is written as it is, without clamping.
      xq_byte_order.set_f32_le(value, element);
      element[4] = qpm;
      break;
    default:
      break;
  }
}

void iec_log_parameter(std::string& line, uint8_t type, uint32_t ioa, const uint8_t* element) {
  int value = 0;
  uint8_t qpm = 0;
  switch (type) {
    case 110:
    case 111:
      value = xq_byte_order.get_i16_le(element);
      qpm = element[2];
      break;
    case 112:
      // The log line has one integer format for all types, so a float parameter is shown
      // truncated: 3.9 appears as 3 and NaN as 0. The element itself is not changed.
      value = clamp32(static_cast<double>(xq_byte_order.get_f32_le(element)));
      qpm = element[4];
      break;
    default:
      return;
  }
  std::string text;
  xqKIT::xq_format_safe(text, " [%u: %d q%02X]", static_cast<unsigned>(ioa), value,
                        static_cast<unsigned>(qpm));
  line += text;
}

// ---- Quantising -------------------------------------------------------------------------------

double iec_quantise_value(double value, int kind) {
  // Each branch must give what encoding and then decoding would return: 70000 as scaled gives
  // 32767, and 5.8 as a step position gives 5. Quality is not returned, so the caller does not
  // learn that a value was clamped.
  switch (kind) {
    case iec_kind::single_point:
    case iec_kind::double_point:
      return value != 0.0 ? 1.0 : 0.0;
    case iec_kind::step_position:
      return clamp_truncate(value, -64, 63);
    case iec_kind::normalised:
    case iec_kind::scaled:
      return clamp16(value);
    case iec_kind::short_float:
      // Going through float and back exposes the rounding: 0.1 comes back as about 0.100000001.
      return static_cast<double>(to_single(value));
    case iec_kind::integrated_totals:
      return clamp32(value);
    default:
      return value;
  }
}

double iec_quantise_command(double value, int kind) {
  switch (kind) {
    case iec_cmd_kind::single:
    case iec_cmd_kind::double_cmd:
    case iec_cmd_kind::regulating_step:
      // A regulating step is a direction here, not a position, so it becomes 1 or 0 like a switch
      // command; 5 gives 1.
      return value != 0.0 ? 1.0 : 0.0;
    case iec_cmd_kind::set_point_normalised:
    case iec_cmd_kind::set_point_scaled:
      return clamp16(value);
    case iec_cmd_kind::set_point_float:
      return static_cast<double>(to_single(value));
    default:
      return value;
  }
}
