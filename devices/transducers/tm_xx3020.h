// The 3020 measuring instrument (element "xx3020") with its functions ("xx3020vl"), each bound
// to one signal ("isig") and carrying a state record (tm_dig) of its own.
//
// The instrument sits directly under a "port" as an active, non-listening child for its device
// address. It is at once the port's parser factory and the parser: every opened channel gets the
// component itself back (never deleted by the channel), and the port's container gives it its
// turns on the channel thread. A turn is one poll cycle: each function is asked once, with an
// 8-byte request, and its 10-byte answer (xx3020_frames.h) becomes the value of the function's
// signal: status 0, or 0x80 when the instrument's flags word is not 0. The flag texts go into the
// component's own log (none when "log" is 0) together with the traffic dump ("log_dd").
//
// Threads and locks: read and check run on the loading thread; the register list built there
// never changes afterwards and is read without a lock. create_parser, set_speed, process and
// stopped run on the port's channel thread, which alone uses the areas, the counts, the log
// filter and the poll position. kick runs on the signal engine's calculation thread and changes
// the same state records as process: mutex_ is a leaf lock over the state records' current
// values; the update lists are built under it and handed to the buffer after it is released, so
// no buffer lock is ever taken while it is held. handover_mutex_ keeps the hand-overs in the
// order the records changed: it is held from before a record changes until the buffer took the
// updates, so an invalidation never reaches the buffer after the valid reading that followed it
// (the signal would stay invalid while the record says valid, and equal readings would never
// repair it). It is taken before mutex_ and before any buffer lock, and never by a thread that
// holds a buffer lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/tm_ref_ok.h"
#include "devices/transducers/polled_link.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log.h"
#include "foundation/xq_log_filter.h"
#include "foundation/xq_mutex.h"
#include "signals/tm_sig.h"

class tm_xx3020;

// One function of the instrument: its state record (linked to the signal) with the dead band,
// and the 16-bit function code as it goes on the wire (a one-byte code moved to the high byte).
// handed_over (under the component's mutex_, like the record) says whether the record has
// reached the buffer at least once: until then every reading goes, even one that equals the
// starting record (value 0, status 0x80), so that the signal never keeps an older value (one
// restored at start, say) while the instrument reports 0 with its flags set.
struct xx3020_register {
  tm_dig dig;
  double dead_band = 0.0;
  uint16_t code = 0;
  bool handed_over = false;
};

// A function of the instrument ("xx3020vl"): "fn3020" names it, "isig" receives its value, "iif"
// is the dead band.
class tm_xx3020_vl : public tm_ref {
 public:
  explicit tm_xx3020_vl(tm_ref* parent) : tm_ref(parent) {}
  static const char* element_name() { return "xx3020vl"; }
  const char* type_name() const override { return element_name(); }
  // The tm_ref attributes, then "isig", "iif" (its absolute value) and "fn3020" (decimal, or
  // hexadecimal when the decimal reading gives 0; kept as a signed 16-bit value).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the base check, the "xx3020" container (folders are transparent; "refCheckParentTp"
  // when there is none), "isig" bound (named "sig" in the messages) and the registration with
  // the instrument.
  void check(int phase, tm_buff* buff) override;

  int16_t fn3020() const { return fn3020_; }
  double dead_band() const { return iif_; }

 private:
  std::string isig_;
  double iif_ = 0.0;
  int16_t fn3020_ = 0;
};

class tm_xx3020 : public tm_ref_ok,
                  public xqKIT::xq_buf_parser_factory,
                  public xqKIT::xq_buf_parser {
 public:
  // The receive area holds exactly one answer, the request area one request.
  static constexpr int answer_size = 10;
  static constexpr int request_size = 8;

  explicit tm_xx3020(tm_ref* parent);
  ~tm_xx3020() override;

  static const char* element_name() { return "xx3020"; }
  const char* type_name() const override { return element_name(); }
  tm_xx3020* as_xx3020() override { return this; }

  // The tm_ref_ok attributes, then "kp", "mbtin", "mbpause", "log", "log_sz" and "log_dd".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the tm_ref_ok check, "mbtin" 0..2000, "mbpause" 0..2000, "log" 0..2, "log_sz"
  // 1..10000 (also with "log" 0), "log_dd" 0..3, the own log opened when "log" is not 0 (with
  // the traffic filter, mask "log_dd" | 0x80000000), the parent a "port", "kp" 0..255 and the
  // attachment to the port (active, not listening). Phase 2: "Добавьте регистры" without a
  // function; the poll starts at the first function.
  void check(int phase, tm_buff* buff) override;

  // ---- Validity ----
  // 1: the component stays among the buffer's failed components while its link is down.
  int track_ok(bool ok) override;
  // Unless the buffer is stopping: invalidate.
  void kick() override;

  // ---- Registration (check phase 1 of "xx3020vl") ----
  // Moves a one-byte code into the high byte; a code already in the list raises "Регистр с
  // функцией 0x" + the code as configured in "%02x" + " уже есть" on this component. The new
  // register's state record starts with value 0, status 0x80 and time 0, is linked to sig and
  // registered as "_" + var_ok + "_" + the formatted code.
  void add_register(tm_sig* sig, int16_t code, double dead_band, tm_buff* buff);

  // Every register's state record gets status | 0x80 and the time now (read once) with its
  // value unchanged; all updates in one hand-over.
  void invalidate();

  // ---- xq_buf_parser_factory (channel thread) ----
  // Prepares a new connection (wait 100 ms, the link down with count 8, nothing received, sent
  // or awaited, the line "--- kp СТАРТ 3020 ----------------") and returns the component itself.
  // The poll position is kept from the previous connection.
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;
  // The own log (null when "log" is 0 or it could not be opened).
  xqKIT::xq_log* log() override;
  // "xx3020" (the factory's name; the parser answers the same).
  std::string name() override { return element_name(); }

  // ---- xq_buf_parser (channel thread) ----
  uint8_t* recv_buf() override { return rx_ + received_; }
  int recv_space() override { return answer_size - received_; }
  // One step of the poll: the answer awaited (in pieces until its tenth byte), checked and
  // handed over, or given up after the wait without input; then the link evaluation and the
  // next request, each preceded by the pause "mbpause" (xq_pause_ms: the clock seam decides how
  // it passes; the channel thread and its whole line wait). -1 while the turn goes on (a request
  // is out or an answer incomplete), 0 after an exchange while the link is down, -2 when the
  // cycle is complete.
  int process(int n) override;
  uint8_t* send_buf() override { return tx_; }
  int send_len() override { return send_len_; }
  void sent() override { send_len_ = 0; }
  xqKIT::xq_log* dump_log() override { return log(); }
  // baud >= 1: wait := (int)(10000.0 / baud + 1.0) × 8 + "mbtin"; otherwise unchanged.
  void set_speed(int bits_per_second) override;
  int timeout_ms() override { return wait_ms_; }
  bool owned_by_channel() override { return false; }
  // The link reported down, then "--- kp СТОП 3020 -----------------".
  void stopped() override;

  // ---- Inspection ----
  const std::vector<std::unique_ptr<xx3020_register>>& registers() const { return regs_; }
  // A copy of the register's current state record, taken under mutex_.
  muDS dig_value(const xx3020_register& reg);
  // The index of the register asked next (registers().size() past the last one).
  size_t poll_position() const { return poll_; }
  int kp() const { return kp_; }
  uint32_t link_count() const { return link_.count(); }
  bool link_up() const { return link_.up(); }

 private:
  // The answer in rx_ is complete: its checks, then the value handed over.
  void take_answer();
  // The register's new reading: stored and handed over unless unchanged or within the band.
  void deliver(xx3020_register& reg, double value, uint32_t status);
  // The next request (or the end of the cycle): -1 or -2.
  int send_step();
  // Lines of the own log, each only when its kind is enabled.
  void log_error(const std::string& text);
  void log_hex(uint8_t direction, const uint8_t* bytes, int count);
  void log_marks(const std::string& text);

  int32_t kp_ = 0;
  int32_t mbtin_ = 0;
  int32_t mbpause_ = 0;
  int32_t log_mode_ = 0;
  int32_t log_sz_ = 0;
  int32_t log_dd_read_ = 0;  // as read, until its range check
  uint8_t log_dd_ = 0;
  xqKIT::xq_log log_;
  bool log_open_ = false;
  xqKIT::xq_log_filter filter_;

  std::vector<std::unique_ptr<xx3020_register>> regs_;  // configuration order
  size_t poll_ = 0;

  // Channel thread only.
  uint8_t rx_[answer_size] = {};
  int received_ = 0;
  uint8_t tx_[request_size] = {};
  int send_len_ = 0;
  int wait_ms_ = 100;
  polled_link link_;
  bool awaiting_ = false;

  xqKIT::xq_mutex handover_mutex_;  // the order of the hand-overs (see the file comment)
  xqKIT::xq_mutex mutex_;           // leaf: the state records' current values
};
