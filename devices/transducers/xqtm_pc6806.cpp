// The PC6806 engine: the requests of each state, the identification and data answers, the group
// decoders and the outputs resend (see xqtm_pc6806.h).
#include "devices/transducers/xqtm_pc6806.h"

#include "foundation/xq_byte_order.h"
#include "foundation/xq_time.h"

// Polls one device through a small state machine and turns its binary answers into a record of
// scaled values. Each turn next_request picks a request from state_, and handle_answer reads the
// reply by that same state, so state_ must not change between the two. on_data decodes the groups
// into record_ through store and passes it to dest_. last_outputs_ and resend_ tie the two
// directions together: the states reported in a data answer can make the next turn repeat the
// outputs request.
const char* const pc6806_value_names[pc6806::value_count] = {
    "f",  "t",  "Ia", "Ua", "Pa", "Qa", "Ib",  "Ub",  "Pb",  "Qb", "Ic",
    "Uc", "Pc", "Qc", "Uab", "Ubc", "Uca", "U0", "I0", "P", "Q"};

// Indexed like pc6806_value_names, and both must agree with the places on_data stores to: entry 14
// is "Uab", mask 0x8000, stored at place 14 from the line group.
const uint32_t pc6806_group_masks[pc6806::value_count] = {
    0x80, 0x80, 0x1, 0x1, 0x1, 0x1, 0x2, 0x2, 0x2, 0x2, 0x4,
    0x4,  0x4,  0x4, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x2000, 0x2000};

namespace {

constexpr uint8_t dir_received = 1;
constexpr uint8_t dir_sent = 0;

// The groups of a data answer in the order they follow one another, with their sizes.
struct group_row {
  uint32_t bit;
  size_t size;
};
// Used only to add up the length an answer needs. on_data advances pos by its own constants, so a
// changed size or order must be changed in both places.
constexpr group_row group_rows[] = {{pc6806::group_a, 8},      {pc6806::group_b, 8},
                                    {pc6806::group_c, 8},      {pc6806::group_inputs, 10},
                                    {pc6806::group_power, 6},  {pc6806::group_line, 10}};

unsigned u16(const uint8_t* p) { return xqKIT::xq_byte_order.get_u16_be(p); }
int s16(const uint8_t* p) { return xqKIT::xq_byte_order.get_i16_be(p); }

// A signed 24-bit field, high byte first.
double s24(const uint8_t* p) {
  const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
  // Bit 23 is the sign, so 2^24 is subtracted when it is set: FF FF 9C is 16777116, giving -100.
  return (v & 0x800000u) != 0 ? static_cast<double>(v) - 16777216.0 : static_cast<double>(v);
}

int bit_of(unsigned byte, int bit) { return static_cast<int>((byte >> bit) & 1u); }

}  // namespace

// Zeroed values alone would hide a reading that is really 0, because store flags only differences.
// With all flags set, the next accepted data answer hands over every place.
void xqtm_pc6806_record::reset() {
  changed = pc6806::flags_all;
  deliver = 0xFF;
  for (double& v : values) v = 0.0;
}

xqtm_pc6806::xqtm_pc6806(const xqtm_pc6806_param& param, xqtm_pc6806_destination& destination)
    : block_frame_engine(param.address, param.ok, param.log, param.dump_level, param.timeout_ms),
      p_(param),
      dest_(destination) {
  dest_.start();
}

xqtm_pc6806::~xqtm_pc6806() {
  dest_.stop();
  link_.report_down(ok_);
}

int xqtm_pc6806::send_outputs(uint8_t outputs) {
  request_[6] = pc6806::cmd_outputs;
  request_[7] = outputs;
  // The request area is shared, and a data request leaves its group mask in bytes 7 to 10. Without
  // clearing, mask 0x8081 would leave 0x80 in byte 8.
  request_[8] = request_[9] = request_[10] = request_[11] = 0;
  request_[12] = 0x9C;
  request_[13] = 0x39;
  if (line_wanted()) {
    const uint8_t* f = request_;
    line(dir_sent, block_fmt("Телеуправление: ту1-4(t1): %d(%d), %d(%d), %d(%d), %d(%d)",
                             bit_of(f[7], 7), f[8], bit_of(f[7], 6), f[9], bit_of(f[7], 5), f[10],
                             bit_of(f[7], 4), f[11]));
  }
  return send_request(false);
}

int xqtm_pc6806::next_request() {
  switch (state_) {
    case st_outputs_off:
      // The state moves on before sending, so this step runs once per identification. With
      // last_outputs_ at 0, a commanded byte other than 0 goes out on the next turn.
      state_ = st_data;
      last_outputs_ = 0;
      return send_outputs(0);
    case st_identify:
      request_[6] = pc6806::cmd_identify;
      line(dir_sent, "определение типа");
      return send_request(true);
    default:
      break;
  }
  const uint8_t outputs = dest_.take_commands();
  // An outputs request uses up the whole turn, so the data request waits for a later one.
  if (outputs != last_outputs_ || resend_) {
    last_outputs_ = outputs;
    resend_ = false;
    return send_outputs(outputs);
  }
  request_[6] = pc6806::cmd_data;
  xqKIT::xq_byte_order.set_u32_le(p_.group_mask, request_ + 7);
  // Low byte first, unlike the 16-bit and 24-bit fields of the answers: mask 0x8081 goes out as 81
  // 80 00 00.
  request_[15] = 0;
  line(dir_sent, block_fmt("запрос 7: P3-1=%06x", static_cast<unsigned>(p_.group_mask)));
  return send_request(true);
}

// st_outputs_off needs no branch, since next_request leaves that state before it sends.
void xqtm_pc6806::handle_answer(const uint8_t* data, size_t len) {
  if (state_ == st_identify) {
    on_identification(data);
  } else {
    on_data(data, len);
  }
}

void xqtm_pc6806::on_identification(const uint8_t* d) {
  link_.answered();
  state_ = (p_.group_mask & pc6806::group_inputs) != 0 ? st_outputs_off : st_data;
  if (!line_wanted()) return;
  // Data bytes 4 and 5 are shown as signed bytes in hexadecimal (a negative one with all the
  // bits of an int, as the device's tools show it).
  const unsigned type_hi = static_cast<unsigned>(static_cast<int>(static_cast<int8_t>(d[4])));
  const unsigned type_lo = static_cast<unsigned>(static_cast<int>(static_cast<int8_t>(d[5])));
  line(dir_received,
       block_fmt("ПЦ%02x%02x-%02d/%d, SubModType: %d, SoftVersion: %d, SerialNumber: %d%d", type_hi,
                 type_lo, d[6], d[7] & 0x0F, d[8] & 0x0F, d[9], d[11], u16(d + 12)));
}

void xqtm_pc6806::store(int place, double value) {
  // Exact comparison works because equal raw fields always scale to the same double.
  if (record_.values[place] != value) {
    record_.values[place] = value;
    record_.changed |= uint32_t{1} << place;
  }
}

void xqtm_pc6806::on_data(const uint8_t* d, size_t len) {
  // Every group of the mask must lie inside the announced data; otherwise nothing is decoded.
  size_t need = 4;
  // Mask 0x81 needs 4 + 8 + 10 = 22 bytes. The check comes before link_.answered() and the first
  // store, so a short answer changes neither the link nor the record.
  for (const group_row& g : group_rows) {
    if ((p_.group_mask & g.bit) != 0) need += g.size;
  }
  if (need > len) {
    error("ошибка длины данных в кадре " + std::to_string(len));
    return;
  }
  link_.answered();
  const bool text = line_wanted();
  std::string out = "данные:";
  size_t pos = 4;
  static const char* const phase_names[3] = {"A", "B", "C"};
  for (int phase = 0; phase < 3; ++phase) {
    if ((p_.group_mask & (uint32_t{1} << phase)) == 0) continue;
    const uint8_t* g = d + pos;
    const double i = u16(g) / 1000.0;
    const double u = u16(g + 2) / 10.0;
    const double p = s16(g + 4) / 10.0;
    const double q = s16(g + 6) / 10.0;
    // Phase B gives base 6, the place of "Ib".
    const int base = 2 + 4 * phase;
    store(base, i);
    store(base + 1, u);
    store(base + 2, p);
    store(base + 3, q);
    if (text) {
      out += block_fmt("\r\n фаза %s: I = %.3f А, U = %.1f В, P = %.1f Вт, Q = %.1f вар",
                       phase_names[phase], i, u, p, q);
    }
    pos += 8;
  }
  if ((p_.group_mask & pc6806::group_inputs) != 0) {
    const uint8_t* g = d + pos;
    const unsigned count = u16(g);
    // A count of 49152 gives 50 Hz; a count of 0 gives 0 instead of a division by zero.
    const double f = count != 0 ? 2457600.0 / count : 0.0;
    const unsigned outputs = g[2];
    const unsigned inputs = g[3];
    // Bytes 4 to 6 and 9 of this group are not decoded, but pos still steps over all 10.
    const double t = s16(g + 7) * 0.032;
    store(0, f);
    store(1, t);
    store(pc6806::place_inputs, inputs);
    store(pc6806::place_outputs, outputs);
    // With 0x03 sent and 0x01 reported, the difference is 0x02: it causes a resend under outputs
    // mask 0x02 but not under 0x01. The flag stays set until next_request sends the byte.
    if (((outputs ^ last_outputs_) & p_.outputs_mask) != 0) resend_ = true;
    if (text) {
      out += block_fmt("\r\n тс1-8 = %d%d%d%d%d%d%d%d, ту1-4 = %d%d%d%d, f = %.3f Гц, t = %.2f",
                       bit_of(inputs, 7), bit_of(inputs, 6), bit_of(inputs, 5), bit_of(inputs, 4),
                       bit_of(inputs, 3), bit_of(inputs, 2), bit_of(inputs, 1), bit_of(inputs, 0),
                       bit_of(outputs, 7), bit_of(outputs, 6), bit_of(outputs, 5),
                       bit_of(outputs, 4), f, t);
    }
    pos += 10;
  }
  if ((p_.group_mask & pc6806::group_power) != 0) {
    const uint8_t* g = d + pos;
    const double p = s24(g) / 100.0;
    const double q = s24(g + 3) / 100.0;
    store(19, p);
    store(20, q);
    if (text) out += block_fmt("\r\n P = %.2f Вт, Q = %.2f вар", p, q);
    pos += 6;
  }
  if ((p_.group_mask & pc6806::group_line) != 0) {
    const uint8_t* g = d + pos;
    const double uab = u16(g) / 10.0;
    const double ubc = u16(g + 2) / 10.0;
    const double uca = u16(g + 4) / 10.0;
    const double i0 = u16(g + 6) / 1000.0;
    const double u0 = u16(g + 8) / 10.0;
    store(14, uab);
    store(15, ubc);
    store(16, uca);
    // I0 precedes U0 on the wire, while their places are the other way round (U0 at 17, I0 at 18).
    store(18, i0);
    store(17, u0);
    if (text) {
      out += block_fmt("\r\n Uab = %.1f В, Ubc = %.1f В, Uca = %.1f В, U0 = %.1f В, I0 = %.3f А",
                       uab, ubc, uca, u0, i0);
    }
    pos += 10;
  }
  if (text) line(dir_received, out);
  // Inputs still marked in deliver force a hand-over even when no value changed, so an undelivered
  // input is offered again with each data answer.
  if (record_.changed != 0 || record_.deliver != 0) {
    record_.time = xqKIT::xq_time_ms();
    dest_.put_data(record_);
  }
  // deliver is left alone here, as only the destination knows which inputs it delivered.
  record_.changed = 0;
}

void xqtm_pc6806::on_crc_error() { state_ = st_data; }

void xqtm_pc6806::on_link_down() { record_.reset(); }
