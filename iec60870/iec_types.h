// The records and interfaces between the IEC 60870-5 application layer engine (xqtm_ASDU) and the
// station components that use it: the parameter blocks a station hands to every engine it
// creates, the value and command records, the data records the output data set fills, and the
// two data-set interfaces (controlling role: xqtm_iec_in; controlled role: xqtm_iec_out).
//
// Plain data and abstract interfaces only; the engine copies the parameter blocks at
// construction and keeps pointers only to the interfaces and the log. Threads: one engine runs on
// one channel thread; the data sets lock their own state.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "signals/tm_node_pool.h"
#include "signals/tm_sig.h"

namespace xqKIT {
class xq_log;
}

// Element kinds: the value kinds handed to xqtm_iec_in::values and of iec_out_group.
namespace iec_kind {
constexpr int single_point = 1;
constexpr int double_point = 2;
constexpr int step_position = 3;
constexpr int normalised = 4;
constexpr int scaled = 5;
constexpr int short_float = 6;
constexpr int integrated_totals = 7;
}  // namespace iec_kind

// Command kinds of iec_cmd_item.
namespace iec_cmd_kind {
constexpr int single = 1;
constexpr int double_cmd = 2;
constexpr int regulating_step = 3;
constexpr int set_point_normalised = 4;
constexpr int set_point_scaled = 5;
constexpr int set_point_float = 6;
}  // namespace iec_cmd_kind

// Status bits of integrated totals beyond the quality descriptor: counter adjusted (CA) and the
// sequence number of the reading in bits 17-21. Carry (CY) is 0x01, invalid 0x80.
constexpr uint32_t iec_status_counter_adjusted = 0x10000;
constexpr int iec_status_sequence_shift = 17;
constexpr uint32_t iec_status_sequence_mask = 0x1Fu << iec_status_sequence_shift;

// One value: information object address and the value record (value, status, time in ms UTC).
struct iec_value_item {
  uint32_t ioa = 0;
  muDS value;
};
// Value lists travel between the data sets' threads and the engine's whole and are spliced;
// their nodes come from the update lists' pool, which any thread may allocate from and free to.
using iec_value_list = std::list<iec_value_item, tm_node_alloc<iec_value_item>>;

// One command or command answer.
struct iec_cmd_item {
  double value = 0.0;
  uint8_t select = 0;      // 1 select, 0 execute
  uint32_t ioa = 0;
  uint16_t cause = 0;      // low byte: cause with P/N 0x40 and test 0x80; high byte: originator
  uint16_t asdu = 0;       // common address
  uint8_t time[7] = {};    // CP56Time2a bytes of types 58 and 59
  uint8_t time_len = 0;    // bytes used in time (0 or 7)
  uint8_t kind = 0;        // iec_cmd_kind
  uint8_t time_tag = 0;    // 1: types 58 and 59 instead of 45 and 46
};

// A group of values of one kind with the cause word, time-tag and SQ flags they are sent with.
struct iec_out_group {
  uint8_t kind = 0;           // iec_kind
  iec_value_list values;      // in object-address order
  uint16_t cause = 0;
  uint8_t time_tag = 0;
  uint8_t sq = 0;
};

// What the output data set fills for the engine to send: per common address the groups by kind
// (groups of one kind stay in insertion order).
struct iec_out_data {
  std::map<uint16_t, std::multimap<uint8_t, iec_out_group>> asdus;
  const std::string* client = nullptr;  // the engine's client name
  uint16_t send_number = 0;             // as handed to xqtm_ASDU::next_asdu
  uint16_t ack_number = 0;
  uint16_t cause = 0;                   // cause word given to new groups
  uint8_t kind_filter = 0;              // 0: all kinds but integrated totals; 7: those only

  bool empty() const { return asdus.empty(); }
};

namespace xqtm_ASDU_par {

// A parameter of measured value the controlling role loads into a station.
struct in_par {
  uint32_t ioa = 0;
  float value = 0.0f;
  int64_t period = 0;      // monotonic ns; not above 0: sent once
  int64_t due_base = 0;    // (engine)
  uint8_t type = 0;        // 110..112
  uint8_t qpm = 0;
  uint8_t alignment = 0;   // 0..2
};

// One polled common address of the controlling role.
struct in_asdu {
  int64_t gi_period = -2;      // seconds (the engine converts to ns); -1 once, below -1 never
  int64_t ci_period = -2;      // minutes (the engine converts to ns)
  uint8_t ignore_time = 0;     // bit 0: points and command answers; bit 1: the other kinds
  uint8_t alignment = 0;       // 0..2
  uint8_t wait_init = 0;       // the engine's copy holds "station active" instead
  uint8_t ci_aligned = 0;      // (engine) always set
  std::vector<in_par*> pars;   // not owned; the engine's copy rotates its own list
  // (engine) monotonic ns
  int64_t gi_base = 0;
  int64_t last_sync = 0;
  int64_t gi_start = 0;
  int64_t ci_base = 0;
  int64_t ci_start = 0;
  // (engine) flags
  uint8_t ci_ready = 0;
  uint8_t ci_enabled = 0;
  uint8_t gi_running = 0;
  uint8_t gi_ready = 0;
  uint8_t gi_enabled = 0;
};

// One "asduOut" descriptor of a served common address.
struct out_asdu {
  int64_t period = -1;          // seconds; negative: no cyclic transmission (engine: ns)
  const void* identity = nullptr;  // handed back in xqtm_iec_out::request
  int64_t last_request = 0;     // (engine) monotonic ns
};

// ---- Disturbance-record settings of the IEC 60870-5-103 variant -------------------------------
// Written by the configuration ("dis103", "dis103a", "dis103d") while it loads, read by the
// engines afterwards (never changed while a station runs). Empty texts stand for absent ones:
// the engine then writes its defaults into the COMTRADE files.

// A channel descriptor: the COMTRADE channel identifier, phase and circuit component.
struct t_disch {
  virtual ~t_disch() = default;
  std::string id;     // "dis_id"
  std::string phase;  // "dis_ph"
  std::string ccbm;   // "dis_cc"
};

// An analogue channel, found by its channel number (ACC).
struct t_dischA : t_disch {
  std::string units;   // "dis_uu"
  int32_t skew = 0;    // "dis_skew"
  uint8_t number = 0;  // "dis_nn"
};

// A digital channel, found by FUN × 256 + INF.
struct t_dischD : t_disch {
  uint8_t fun = 0;  // "dis_fun"
  uint8_t inf = 0;  // "dis_inf"
};

// The settings of one station's disturbance records; the maps point at the channel elements'
// records (not owned).
struct t_dis {
  virtual ~t_dis() = default;
  std::string record_name;  // "dis_nm"
  int32_t line_frequency = 50;
  std::map<uint8_t, t_dischA*> analogue;
  std::map<uint16_t, t_dischD*> digital;
  uint8_t separate_log = 0;  // "dis_log"
};

// The disturbance interface of the IEC 60870-5-103 variant; its presence in the parameter block
// selects that variant. Implemented by the iec103 station; called on the engine's channel thread.
class i_iec103_dis {
public:
  virtual ~i_iec103_dis() = default;
  // The folder the COMTRADE files go to (with its trailing "/").
  virtual std::string dis_folder() = 0;
  // Starts one clean-up pass of that folder (after files were written).
  virtual void dis_clean() = 0;
  // The registered disturbance settings, or null when the station has none.
  virtual t_dis* dis_settings() const = 0;
};

}  // namespace xqtm_ASDU_par

// One served common address of the controlled role.
struct iec_out_station {
  std::vector<xqtm_ASDU_par::out_asdu> asdus;
  uint16_t qoi = 0;         // (engine) qualifier of the running interrogation
  int gi_state = 0;         // (engine) 0 idle, 6 activation received, 7 confirmed, 10 data done
  int ci_state = 0;         // (engine) the same for the counter interrogation
  uint8_t sync_confirm = 0; // (engine) clock-synchronisation confirmation due
};

// The input data set of a controlling station.
class xqtm_iec_in {
public:
  virtual ~xqtm_iec_in() = default;
  // The values of one received ASDU; the data set may take the items out of the list.
  virtual void values(int kind, uint16_t asdu, iec_value_list& items) = 0;
  // Takes the busy flag: true when it was free.
  virtual bool take() = 0;
  virtual void release() = 0;
  // Fills the command; non-zero when one was pending.
  virtual int next_command(iec_cmd_item& cmd) = 0;
  // Marks every value invalid with the current time (the station's kick, not the engine).
  virtual void invalidate() = 0;
};

// The output data set of a controlled station.
class xqtm_iec_out {
public:
  virtual ~xqtm_iec_out() = default;
  // Interrogation and cyclic data of the common address (identity null: all of it).
  virtual void request(uint16_t asdu, const void* identity, iec_out_data& out) = 0;
  // Pending spontaneous values of the client named in out.
  virtual void spontaneous(iec_out_data& out) = 0;
  virtual bool client_connect(const std::string& client) = 0;
  virtual void client_leave(const std::string& client) = 0;
  // A received select or execute; the answer cause word, 0 for no answer.
  virtual uint16_t select(const std::string& client, uint16_t asdu, const iec_value_item& cmd,
                          int kind) = 0;
  virtual uint16_t execute(const std::string& client, uint16_t asdu, const iec_value_item& cmd,
                           int kind) = 0;
  // A received clock synchronisation (ms UTC); 0 refuses it.
  virtual int set_clock(int64_t ms) = 0;
  virtual void link_state(const std::string& client, int started) = 0;
  virtual void set_default_transfer(int state) = 0;
  virtual bool any_transfer() = 0;
};

// What a station hands to every engine it creates (copied at construction).
struct iec_asdu_params {
  uint16_t asdu_len = 2;     // common address: 1 or 2 bytes
  uint16_t cause_len = 2;    // cause of transmission: 1 or 2 bytes
  uint16_t ioa_len = 3;      // information object address: 1..3 bytes
  xqKIT::xq_log* log = nullptr;
  int zone_in = 0;           // hours
  int zone_out = 0;          // hours
  uint8_t max_len = 253;     // "actlen"
  uint8_t summer_in = 0;     // carried, not applied
  uint8_t summer_out = 0;
  xqtm_ASDU_par::i_iec103_dis* dis = nullptr;
  int64_t sync_period = 0;   // minutes; -1 once after start; others never
  std::map<uint16_t, xqtm_ASDU_par::in_asdu> in_asdus;
  xqtm_iec_in* in = nullptr;
  uint8_t accept_sync = 0;
  uint8_t cp56 = 0;
  std::map<uint16_t, iec_out_station> out_asdus;
  xqtm_iec_out* out = nullptr;
  std::string client;
};

// Stores the current monotonic time (ns) into the stamp, restarting a time-out.
void set_now(int64_t& stamp);
