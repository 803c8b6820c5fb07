// The protocol engine of one MS1218C temperature unit on a shared port (block-framed, see
// block_frame.h): it identifies the unit, asks for its number of sensors and then polls the
// temperatures, one request per turn; a sensor count of 0 or above 128 sends it back to the
// identification. Temperatures go to the component through xqtm_ms1218c_destination.
//
// The engine's own receive area holds the longest answer a length byte can announce plus leading
// noise, so no valid answer is lost to a small port area.
//
// Traffic goes to the port's log through the engine's filter: kind 1 hexadecimal frames, kind 2
// decoded lines (prefix "<address>: "), error lines always.
//
// Threads: the engine and every destination call run on the port's channel thread; the engine
// needs no lock. The clock is read through the seam of xq_time.h (xq_time_ms).
#pragma once

#include <cstdint>

#include "devices/transducers/block_frame.h"

namespace ms1218c {
constexpr int sensor_count = 8;
constexpr uint32_t flags_all = 0xFFu;
constexpr int max_sensors = 128;
constexpr uint8_t cmd_identify = 0x08;
constexpr uint8_t cmd_count = 0x88;
constexpr uint8_t cmd_temperatures = 0x89;
}  // namespace ms1218c

// The engine's one record: bit i of changed = sensor i got a different value, or became valid
// again after a mask handed over without it; bit i of valid = the unit reports sensor i as valid
// (the mask of the last answer handed over).
struct xqtm_ms1218c_record {
  uint32_t changed = ms1218c::flags_all;
  uint32_t valid = 0;
  int64_t time = 0;  // ms since 1970 UTC of the answer
  double values[ms1218c::sensor_count] = {};  // degrees Celsius by sensor
};

// What the engine hands its values to (the MS1218C component). All calls on the channel thread.
class xqtm_ms1218c_destination {
 public:
  virtual ~xqtm_ms1218c_destination() = default;
  // Once, when the engine is created.
  virtual void start() = 0;
  // Once, when the engine is destroyed.
  virtual void stop() = 0;
  // Changed sensors; the destination may clear the flags it takes, the engine clears them all
  // afterwards.
  virtual void put_values(xqtm_ms1218c_record& record) = 0;
};

// The engine's settings, filled by the component and copied by the engine.
struct xqtm_ms1218c_param {
  int32_t address = 0;            // "kp", 1..65535
  xqKIT::xqtm_OK* ok = nullptr;   // link state (not owned; may be null)
  xqKIT::xq_log* log = nullptr;   // the port's log (not owned; may be null)
  int32_t dump_level = 0;         // "log_dp": bit 0 hexadecimal frames, bit 1 decoded lines
  int32_t timeout_ms = 0;         // "mbtin"
  uint32_t sensor_mask = 0;       // bit i: sensor i is registered (kept, not used)
};

class xqtm_ms1218c : public block_frame_engine {
 public:
  enum state_t : uint8_t { st_temperatures = 0, st_identify = 2, st_count = 4 };

  // Copies the parameters, fills the request area (0x05 0x64 0 0, address high byte first),
  // reports the link down (set_ok(false)) and calls destination.start(). The destination is not
  // owned and must outlive the engine.
  xqtm_ms1218c(const xqtm_ms1218c_param& param, xqtm_ms1218c_destination& destination);
  // Calls destination.stop() and reports the link down (set_ok(false)).
  ~xqtm_ms1218c() override;

  // ---- Inspection (tests) ----
  int state() const { return state_; }
  int sensors() const { return sensors_; }
  const xqtm_ms1218c_record& record() const { return record_; }

 protected:
  int next_request() override;
  void handle_answer(const uint8_t* data, size_t len) override;
  void on_crc_error() override;
  void on_link_down() override;

 private:
  void on_temperatures(const uint8_t* data, size_t len);

  xqtm_ms1218c_param p_;
  xqtm_ms1218c_destination& dest_;
  xqtm_ms1218c_record record_;
  uint8_t state_ = st_identify;
  int sensors_ = 0;
};
