// The state of the IEC 60870-5-103 variant of the application layer engine: one t_iec103 per 103
// engine, and per common address with disturbance records to fetch one t_dislist with its
// faults, and the log texts the engine files share. Internal to the engine (xqtm_asdu.cpp,
// xqtm_asdu103.cpp, xqtm_dis103.cpp); owned by the engine and used on its channel thread, except
// line() and closed(), which the station log calls on the writing or closing thread with its own
// lock held. line() appends to the separate log; the engine writes to that log itself too (the
// dash line while attached), which is harmless because the log locks every write itself.
// closed() only clears attached, which is atomic for that reason. The engine never outlives its
// station log (params_.log): it detaches, at the latest in its destructor, while that log lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/xq_log.h"
#include "foundation/xq_ptr.h"
#include "iec60870/xqtm_asdu.h"

// Log texts of the engine, defined once in xqtm_asdu.cpp.
namespace xqtm_asdu_text {
// The header count does not match the bytes: found, expected.
extern const char k_count_error[];
// The ASDU is too short: its length, the least length.
extern const char k_short_error[];
// A four-octet time tag in a log line.
extern const char k_cp32_format[];
}  // namespace xqtm_asdu_text

// One disturbance record (fault) to fetch.
struct xqtm_ASDU::t_fault {
  uint16_t fan = 0;
  int64_t time_ms = 0;                 // time of the fault (ASDU 23), ms UTC
  std::vector<std::string> rows;       // per sample: "n,offset" then ",value" per channel
  // Tag position → FUN × 256 + INF → "0" or "1".
  std::map<int, std::map<uint16_t, char>> tags;
  std::string cfg_path;                // path of the configuration file
};

// The disturbance transfer of one common address.
struct xqtm_ASDU::t_dislist {
  int values = 0;            // values received in the current channel
  int channels = 0;          // channels received
  std::string analogue_cfg;  // the analogue lines of the configuration file being built
  std::list<t_fault> faults; // in list order; the first is the one being fetched
  int64_t activity = 0;      // monotonic ns of the last activity
  uint16_t noe = 0;
  uint16_t interval = 0;     // INT, µs
  uint8_t fun = 0;           // FUN of the device
  uint8_t too = 0;           // TOO to send next, 0 none
  uint8_t last_order = 0;    // the last order sent
  uint8_t ack_mode = 0;      // the next TOO goes out as type 25
  uint8_t acc = 0;           // current ACC
  uint8_t noc = 0;
  uint8_t error = 0;
  uint8_t finish = 0;        // finish the fault after the next send
};

// The 103 state of one engine.
class xqtm_ASDU::t_iec103 : public xqKIT::i_log_view {
public:
  t_iec103() = default;
  ~t_iec103() override;
  t_iec103(const t_iec103&) = delete;
  t_iec103& operator=(const t_iec103&) = delete;

  // Copies every piece of the station log into the separate log.
  void line(const std::string& text) override;
  void closed() override;
  // Attaches to / detaches from the station log (by its name); nothing without a separate log.
  void attach();
  void detach();
  // Finishes the fault being fetched for the common address (xqtm_dis103.cpp): the next one
  // gets its selection (TOO 1) due; the last one removes the transfer state, and with no state
  // left the list may be requested again after the next general interrogation (the view is
  // detached by the next disturbance step).
  void finish_fault(uint16_t ca);

  xqKIT::xq_ptr_map<std::map<uint16_t, t_dislist*>> lists;
  std::string station_log_name;
  std::unique_ptr<xqKIT::xq_log> dis_log;  // the separate "_dis" log, or null
  std::string device_id;                   // from the identification (type 5)
  int64_t last_sync_sent = 0;              // monotonic ns
  bool clock_synced = false;
  uint8_t scan = 0x80;                     // bit 7: the last interrogation ended
  bool list_requested = false;
  // Attached to the station log; cleared by closed() on the thread closing that log.
  std::atomic<bool> attached{false};
  // After a transfer ended (or a list held nothing new) the list is asked again once the next
  // general interrogation has run: 1 waits for one to start, 2 for the running one to end
  // (xqtm_dis103.cpp).
  uint8_t list_again = 0;
  // The interrogation timer: started by a general interrogation sent, restarted by its answers
  // (cause 9); 30 s without the termination restart the link (monotonic ns).
  int64_t gi_timer = 0;
  // The last "нет инициализации" of a station that does not become active (monotonic ns).
  int64_t init_timer = 0;
};
