// The protocol engine of one Mercury electricity meter on a shared port: it tests and opens the
// meter's channel with the access level and password, reads the meter parameters, fixes the
// instantaneous data (correcting or setting the meter clock when configured), reads the meter's
// fixation time, the instantaneous values of the request set, the energies of the energy set and
// the load profile, and hands every decoded record to its destination.
//
// The engine keeps three records: the instant record (the values of one instant pass at the
// places of the "meri" table, with the fixation time), the energy record (places 0..3, the
// period start) and the profile record (the places of the channel table, the record's time).
// A record's `fresh` mask names the places that got a value from an answer since that record was
// last handed over; other places are not to be taken as values.
//
// Traffic goes to the port's log through the engine's filter: kind 1 hexadecimal frames, kind 2
// decoded lines (prefix "<address>: "), error lines always. The password never reaches the log:
// the open request's six password bytes are masked in its dump, and mask_dump masks them in the
// transport's own dump of the sent bytes.
//
// Threads: the engine and every destination call run on the port's channel thread; the engine
// needs no lock. The clock is read through the seam of xq_time.h (xq_time_ms, xq_tick).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "devices/mercury/mercury_coding.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log_filter.h"

namespace xqKIT {
class xq_log;
}

// The values the engine hands over. values[p] is the value at place p (the position the
// component's "meri" or channel table gives); bit p of fresh is set when values[p] was decoded
// from an answer for this hand-over.
struct xqtm_mercury_record {
  int64_t time = 0;  // ms since 1970 UTC
  double values[mercury::value_count] = {};
  uint8_t kind = 0;    // energy kind ("mermas") of an energy record
  uint8_t tariff = 0;  // tariff of an energy record
  uint64_t fresh = 0;

  bool is_fresh(int place) const {
    return place >= 0 && place < mercury::value_count && ((fresh >> place) & 1u) != 0;
  }
};

// What the engine hands its values to (the Mercury component). All calls on the channel thread.
class xqtm_mercury_destination {
 public:
  virtual ~xqtm_mercury_destination() = default;
  // One instant pass: the fresh places of the "meri" table, with the record's time (the
  // fixation time, or the meter's when it is usable and close to it).
  virtual void put_instant(const xqtm_mercury_record& record) = 0;
  // One load-profile record: the places of the channel table, with the record's time.
  virtual void put_profile(const xqtm_mercury_record& record) = 0;
  // The energies A+, A-, R+, R- at places 0..3 for the record's kind and tariff, with the start
  // time of their period.
  virtual void put_energy(const xqtm_mercury_record& record) = 0;
  // The signal buffer's archive clean-up stamp in ms (0 until old archive files were deleted).
  virtual int64_t archive_stamp() = 0;
};

// The engine's settings, filled by the component and copied by the engine.
struct xqtm_mercury_param {
  xqtm_mercury_param() {
    for (uint8_t& place : meri_place) place = 0xFF;
  }

  int32_t address = 0;                 // "kp", 0..253
  xqKIT::xqtm_OK* ok = nullptr;        // link state (not owned; may be null)
  xqKIT::xq_log* log = nullptr;        // the port's log (not owned; may be null)
  int32_t dump_level = 0;              // "log_dp": bit 0 hexadecimal frames, bit 1 lines
  int32_t timeout_ms = 0;              // "mbtin"
  std::map<uint8_t, mercury_request_row> requests;  // BWRI -> row, rows the "MerTI" need
  int64_t last_profile_ms = 0;         // time of the last profile record read (0)
  int64_t clock_period_ns = 0;         // "merdtp" in ns
  uint8_t clock_mode = 0;              // "merdt": 0 left alone, 1 corrected, 2 set
  uint8_t access_level = 0;            // "merpwdl"
  uint8_t password[6] = {};
  uint16_t profile_depth = 0;          // "merprof", 0: no load profile
  uint8_t channel_place[mercury::channel_count] = {0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t meri_place[mercury::value_count];       // 0xFF: not wanted (all 0xFF at first)
  std::set<uint8_t> energies;          // kind << 6 | tariff << 3, ascending
  int32_t energy_count = 0;            // entries of energies
};

class xqtm_mercury : public xqKIT::xq_buf_parser {
 public:
  // Engine states.
  enum state_t : uint8_t {
    st_instant = 0,
    st_profile = 1,
    st_last_profile = 2,
    st_energy = 3,
    st_meter_time = 5,
    st_fixation = 6,
    st_open = 7,
    st_test = 8,
    st_restart = 9,
    st_reopen = 10,
    st_correction = 11,
    st_setting = 12,
    st_parameters = 13,
  };

  // Own areas, used until the port lends areas of at least 32 bytes through set_frame_extras.
  static constexpr int own_area = 256;

  // Copies the parameters; the destination is not owned and must outlive the engine.
  xqtm_mercury(const xqtm_mercury_param& param, xqtm_mercury_destination& destination);
  // Reports the link down (xqtm_OK::set_ok(false)).
  ~xqtm_mercury() override;
  xqtm_mercury(const xqtm_mercury&) = delete;
  xqtm_mercury& operator=(const xqtm_mercury&) = delete;

  uint8_t* recv_buf() override { return rx_ + received_; }
  int recv_space() override { return rx_size_ - received_; }
  int process(int n) override;
  uint8_t* send_buf() override { return tx_; }
  int send_len() override { return send_len_; }
  // Wait time := request length x character time + answer time-out; nothing left to send.
  // A turn that ends a pass right after a valid answer without sending sets the wait to 0.
  void sent() override;
  xqKIT::xq_log* dump_log() override { return log_; }
  // The transport's dump of the open request (address, 01, level, six password bytes, CRC)
  // shows its six password bytes and the CRC as 0x2A ('*'), as the engine's own dump does.
  void mask_dump(uint8_t* copy, int len) override;
  // Keeps the port's two areas (receive, send); areas below 32 bytes are not taken and the own
  // areas stay. Returns 1.
  int set_frame_extras(uint8_t* buf1, int len1, uint8_t* buf2, int len2) override;
  // baud >= 1: character time := 10000 / baud + 1 ms, 18-character time := (int)(18 x it).
  void set_speed(int baud) override;
  int timeout_ms() override { return wait_ms_; }

  // ---- Inspection (tests) ----
  int state() const { return state_; }
  bool link() const { return link_; }
  int expected() const { return expected_; }
  int received() const { return received_; }
  uint32_t meter_constant() const { return constant_; }
  int unanswered() const { return unanswered_; }
  const xqtm_mercury_record& instant_record() const { return instant_; }

 private:
  int receive(int n);
  int send();
  void handle();
  // A short answer (not status 5) ends the pending request: the state after it.
  void short_answer_ends();
  int evaluate_link();

  // Request builders: the command bytes after the address into cmd; 0: nothing to send.
  size_t build_instant(uint8_t* cmd);
  size_t build_energy(uint8_t* cmd);
  size_t build_fixation(uint8_t* cmd);
  void line_for_request(const uint8_t* frame, size_t n);

  void on_parameters();
  void on_fixation();
  void on_meter_time();
  void on_instant();
  void on_energy();
  void on_last_profile();
  void on_profile();
  void instant_pass_end();
  // The instant walk back at its start with no fresh place (pass end, restart, reopen).
  void restart_walk();
  // A pass that ends without a request right after a valid answer: the next request goes at
  // once (wait 0). After errors, time-outs and restarts the wait stays, so that a late or
  // garbled rest of a frame drains before the next request.
  void idle_after_answer();

  void error(const std::string& text);
  void line(uint8_t flag, const std::string& text);
  void hex(uint8_t flag, const uint8_t* bytes, int n);
  void set_link(bool ok);

  xqtm_mercury_param p_;
  xqtm_mercury_destination& dest_;
  xqKIT::xq_log* log_;
  xqKIT::xq_log_filter filter_;
  std::string prefix_;

  uint8_t own_rx_[own_area] = {};
  uint8_t own_tx_[own_area] = {};
  uint8_t* rx_;
  int rx_size_;
  uint8_t* tx_;
  int tx_size_;
  int received_ = 0;
  int send_len_ = 0;

  int wait_ms_ = 100;
  bool answered_ = false;  // this process call handled a complete answer with a valid CRC
  double char_ms_ = 20.0;
  int char18_ms_ = 20;
  int unanswered_ = 0;
  bool link_ = false;
  int expected_ = 0;
  uint32_t constant_ = 0;

  std::map<uint8_t, mercury_request_row>::const_iterator walk_;
  mercury_request_row row_{};
  int64_t clock_tick_ = 0;
  int64_t archive_stamp_ = 0;
  uint16_t last_address_ = 0;
  uint16_t next_address_ = 0;
  int profile_left_ = 0;

  uint8_t state_ = st_test;
  uint8_t after_instant_ = 0;
  uint8_t after_energy_ = 0;

  std::set<uint8_t>::const_iterator energy_walk_;
  uint8_t energy_key_ = 0;
  uint8_t energy_index_ = 0xFF;
  int energy_counter_ = 0;
  int energy_month_ = 0;
  int64_t energy_done_[256] = {};  // per energy key: start of the last period read

  xqtm_mercury_record instant_;
  xqtm_mercury_record energy_;
  xqtm_mercury_record profile_;
};
