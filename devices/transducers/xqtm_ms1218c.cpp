// The MS1218C engine: identification, sensor count and temperature requests, their answers and
// the temperature decoder (see xqtm_ms1218c.h).
#include "devices/transducers/xqtm_ms1218c.h"

#include "foundation/xq_byte_order.h"
#include "foundation/xq_time.h"

namespace {
constexpr uint8_t dir_received = 1;
constexpr uint8_t dir_sent = 0;
}  // namespace

xqtm_ms1218c::xqtm_ms1218c(const xqtm_ms1218c_param& param, xqtm_ms1218c_destination& destination)
    : block_frame_engine(param.address, param.ok, param.log, param.dump_level, param.timeout_ms),
      p_(param),
      dest_(destination) {
  link_.report_down(ok_);
  dest_.start();
}

xqtm_ms1218c::~xqtm_ms1218c() {
  dest_.stop();
  link_.report_down(ok_);
}

int xqtm_ms1218c::next_request() {
  // Temperatures are asked for only with a sensor count the unit reported as usable (1..128):
  // after a CRC error in the identification or count exchange the unit is identified again,
  // also when an earlier count answer was out of range.
  if (state_ == st_temperatures && (sensors_ < 1 || sensors_ > ms1218c::max_sensors)) {
    state_ = st_identify;
  }
  switch (state_) {
    case st_identify:
      request_[6] = ms1218c::cmd_identify;
      line(dir_sent, "определение типа");
      break;
    case st_count:
      request_[6] = ms1218c::cmd_count;
      line(dir_sent, "определение количества датчиков");
      break;
    default:
      request_[6] = ms1218c::cmd_temperatures;
      request_[7] = 1;
      line(dir_sent, "запрос 0x89");
      break;
  }
  return send_request(true);
}

void xqtm_ms1218c::handle_answer(const uint8_t* d, size_t len) {
  switch (state_) {
    case st_identify: {
      link_.answered();
      state_ = st_count;
      if (!line_wanted()) return;
      // Data bytes 4 and 5 are shown as signed bytes in hexadecimal.
      const unsigned hi = static_cast<unsigned>(static_cast<int>(static_cast<int8_t>(d[4])));
      const unsigned lo = static_cast<unsigned>(static_cast<int>(static_cast<int8_t>(d[5])));
      line(dir_received,
           block_fmt("МС%02x%02xЦ, HardwareVersion: %d, SoftVersion: %d, SerialNumber: %d%d", hi,
                     lo, d[6], d[7], d[11],
                     static_cast<int>(xqKIT::xq_byte_order.get_u16_be(d + 12))));
      return;
    }
    case st_count:
      link_.answered();
      sensors_ = d[4];
      state_ = sensors_ >= 1 && sensors_ <= ms1218c::max_sensors ? st_temperatures : st_identify;
      line(dir_received, block_fmt("SensorCount: %d", sensors_));
      return;
    default:
      on_temperatures(d, len);
      return;
  }
}

void xqtm_ms1218c::on_temperatures(const uint8_t* d, size_t len) {
  // The values of all sensors and the valid mask behind them must lie inside the announced data.
  const size_t mask_at = 4 + 2 * static_cast<size_t>(sensors_);
  if (mask_at >= len) {
    error("ошибка длины данных в кадре " + std::to_string(len));
    return;
  }
  link_.answered();
  const unsigned valid = d[mask_at];
  const bool text = line_wanted();
  std::string out = "данные:";
  const int n = sensors_ < ms1218c::sensor_count ? sensors_ : ms1218c::sensor_count;
  for (int i = 0; i < n; ++i) {
    const double t = xqKIT::xq_byte_order.get_i16_le(d + 4 + 2 * i) * 0.0625;
    const unsigned bit = 1u << i;
    if (text) out += block_fmt(" T%d=%.2f 'C(%d)", i, t, static_cast<int>(valid & bit));
    // A valid sensor is handed over when its temperature changed, and also when it was not
    // valid in the mask last handed over: a sensor delivered as invalid (its place then holds
    // 0 after a reset) that comes back at exactly its old place's value would otherwise keep
    // its invalid status.
    if ((valid & bit) != 0 && (record_.values[i] != t || (record_.valid & bit) == 0)) {
      record_.values[i] = t;
      record_.changed |= bit;
    }
  }
  if (text) line(dir_received, out);
  if (record_.changed != 0) {
    record_.time = xqKIT::xq_time_ms();
    record_.valid = valid;
    dest_.put_values(record_);
  }
  record_.changed = 0;
}

void xqtm_ms1218c::on_crc_error() { state_ = st_temperatures; }

void xqtm_ms1218c::on_link_down() {
  record_.changed = ms1218c::flags_all;
  for (double& v : record_.values) v = 0.0;
}
