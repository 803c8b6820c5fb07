// The protocol engine of one PC6806 measuring transducer on a shared port (block-framed, see
// block_frame.h): it identifies the device, switches all outputs off once when the inputs are
// wanted, then asks for the value groups its component needs and sends an outputs request
// whenever the output byte the component commands differs from the last one sent. Decoded
// values, inputs and output states go to the component through xqtm_pc6806_destination.
//
// Outputs requests are never answered by the device, so one lost on the line would never be
// repeated: when a data answer reports output states that differ, on the configured outputs,
// from the last output byte sent, the next turn sends the outputs request again.
//
// Traffic goes to the port's log through the engine's filter: kind 1 hexadecimal frames, kind 2
// decoded lines (prefix "<address>: "), error lines always.
//
// Threads: the engine and every destination call run on the port's channel thread; the engine
// needs no lock. The clock is read through the seam of xq_time.h (xq_time_ms).
#pragma once

#include <cstdint>

#include "devices/transducers/block_frame.h"

namespace pc6806 {
// Quantities ("pci" 0..20).
constexpr int value_count = 21;
// Places of the input byte and the output-state byte among the record's values.
constexpr int place_inputs = 21;
constexpr int place_outputs = 22;
constexpr int place_count = 23;
// Change flags beside bits 0..20 (the values by "pci").
constexpr uint32_t flag_inputs = 0x200000u;
constexpr uint32_t flag_outputs = 0x400000u;
constexpr uint32_t flags_all = 0x7FFFFFu;
// Group bits of the data request.
constexpr uint32_t group_a = 0x1u;
constexpr uint32_t group_b = 0x2u;
constexpr uint32_t group_c = 0x4u;
constexpr uint32_t group_inputs = 0x80u;  // also carries "f", "t" and the output states
constexpr uint32_t group_power = 0x2000u;
constexpr uint32_t group_line = 0x8000u;
// Commands (frame byte 6).
constexpr uint8_t cmd_outputs = 0x05;
constexpr uint8_t cmd_data = 0x07;
constexpr uint8_t cmd_identify = 0x08;
}  // namespace pc6806

// Names of the quantities by "pci": "f", "t", "Ia", "Ua", "Pa", "Qa", ... "P", "Q".
extern const char* const pc6806_value_names[pc6806::value_count];
// The group bit that carries each quantity, by "pci".
extern const uint32_t pc6806_group_masks[pc6806::value_count];

// The engine's one record. values[0..20] by "pci", values[21] the input byte (bit i = input
// i + 1), values[22] the output-state byte (bit i = output i + 1). A change flag is set when its
// place got a different value; the component clears the flags it takes and clears the bits of
// inputs it delivered from deliver (bit i = input i + 1 still to deliver).
struct xqtm_pc6806_record {
  uint32_t changed = pc6806::flags_all;
  uint32_t spare = 0;
  int64_t time = 0;  // ms since 1970 UTC of the answer
  uint8_t deliver = 0xFF;
  double values[pc6806::place_count] = {};

  // All change flags, deliver 0xFF, all values 0 (the state at creation).
  void reset();
};

// What the engine hands its data to and takes its commands from (the PC6806 component). All
// calls on the channel thread.
class xqtm_pc6806_destination {
 public:
  virtual ~xqtm_pc6806_destination() = default;
  // Once, when the engine is created.
  virtual void start() = 0;
  // Once, when the engine is destroyed.
  virtual void stop() = 0;
  // Changed values, inputs and output states. The destination clears the change flags it took
  // and the deliver bits of inputs it delivered; the engine clears every change flag afterwards.
  virtual void put_data(xqtm_pc6806_record& record) = 0;
  // The output byte to be in force (bit i = output i + 1 on).
  virtual uint8_t take_commands() = 0;
};

// The engine's settings, filled by the component and copied by the engine.
struct xqtm_pc6806_param {
  int32_t address = 0;            // "kp", 1..65535
  xqKIT::xqtm_OK* ok = nullptr;   // link state (not owned; may be null)
  xqKIT::xq_log* log = nullptr;   // the port's log (not owned; may be null)
  int32_t dump_level = 0;         // "log_dp": bit 0 hexadecimal frames, bit 1 decoded lines
  int32_t timeout_ms = 0;         // "mbtin"
  uint32_t group_mask = 0;        // OR of the groups wanted; 0x80 when inputs are wanted
  uint8_t outputs_mask = 0;       // bit i: output i + 1 is configured
};

class xqtm_pc6806 : public block_frame_engine {
 public:
  enum state_t : uint8_t { st_data = 0, st_outputs_off = 1, st_identify = 2 };

  // Copies the parameters, fills the request area (0x05 0x64 0 0, address high byte first) and
  // calls destination.start(). The destination is not owned and must outlive the engine.
  xqtm_pc6806(const xqtm_pc6806_param& param, xqtm_pc6806_destination& destination);
  // Calls destination.stop() and reports the link down (set_ok(false)).
  ~xqtm_pc6806() override;

  // ---- Inspection (tests) ----
  int state() const { return state_; }
  uint8_t last_outputs() const { return last_outputs_; }
  bool resend_pending() const { return resend_; }
  const xqtm_pc6806_record& record() const { return record_; }

 protected:
  int next_request() override;
  void handle_answer(const uint8_t* data, size_t len) override;
  void on_crc_error() override;
  void on_link_down() override;

 private:
  void on_identification(const uint8_t* data);
  void on_data(const uint8_t* data, size_t len);
  void store(int place, double value);
  int send_outputs(uint8_t outputs);

  xqtm_pc6806_param p_;
  xqtm_pc6806_destination& dest_;
  xqtm_pc6806_record record_;
  uint8_t state_ = st_identify;
  uint8_t last_outputs_ = 0;
  bool resend_ = false;
};
