// The 87k remote I/O modules on a shared RS-485 line ("IMod87kTS", "IMod87kTU", "IMod87kTI") and
// their DCON protocol engine tm_mod_87k.
//
// Each module is a direct child of a "port" and embeds one engine, which is at once the module's
// parser factory and its parser: the port asks it for a parser on every connection and gets the
// same object back, never deleted by the channel. The engine initialises the module ("$AAM",
// host watchdog off, the kind's configuration), then runs poll cycles: one command at a time,
// its answer read from the port's shared receive area and handed to the module kind's step.
// Discrete inputs and analog inputs are read; discrete outputs are driven to their desired
// states with the host watchdog and the power-on and safe values held at their configured
// values. What comes out goes through the module kinds of tm_mod_slot.h.
//
// Answers: an answer is the bytes up to its first CR; bytes after it in the same read are
// dropped, and nothing past it is ever read from the shared area (another module's answer may
// still lie there). A line that gives the request itself back (an echo) has it dropped, and the
// answer is read after it (some RS-485 converters give the line's own bytes back). Every request
// has an answer bound on the monotonic clock (send time + "iout"), so a step of the wall clock
// neither holds a request nor cuts its wait short: bytes without CR, garbage and an area filled
// without CR never keep a request waiting past it; once it has passed the request counts as
// unanswered (an answer cut by the time-out is no answer). An area filled without CR is dropped
// without a message and the request keeps waiting until its bound, not given up at once: the
// module's answer may still follow the noise. A request that got no answer logs "нет ответа";
// a step that then examines the empty answer logs it as "неожиданный ответ" as for any other.
//
// Waits: timeout_ms is the time left to the bound while a request is out, and 0 with nothing
// pending: the pause between rounds is the port's cycle time ("pper"), and waiting "iout" there
// as well would only hold up the other modules of the line.
//
// Connections: set_frame_extras (a new connection) also forgets the command in flight and its
// status, and the module starts again from its reset: nothing sent on an earlier connection is
// awaited on this one.
//
// Threads: read and check run on the loading thread; everything else runs on the port's channel
// thread, and all engine state is private to that thread. Ownership: the engine owns the
// module's command set; the receive area is the port's (lent by set_frame_extras).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "devices/dcon/dcon_cmds.h"
#include "devices/dcon/tm_mod_slot.h"
#include "foundation/xq_buf_parser.h"

namespace tm_87k_faces {
// The factory and the parser both have an operation name(); these two bases give each its own
// answer ("87k" for the factory, empty for the parser).
class factory_face : public xqKIT::xq_buf_parser_factory {
 public:
  std::string name() override { return "87k"; }
};
class parser_face : public xqKIT::xq_buf_parser {
 public:
  std::string name() override { return std::string(); }
};
}  // namespace tm_87k_faces

class tm_mod_87k : public tm_87k_faces::factory_face, public tm_87k_faces::parser_face {
 public:
  // Status of the current sequence.
  static constexpr int status_done = 0;      // sequence done (success)
  static constexpr int status_failed = 1;    // sequence failed
  static constexpr int status_answer = 2;    // a command is ready, its answer is awaited
  static constexpr int status_no_answer = 3; // a command is ready, no answer is awaited
  // Phases.
  static constexpr int phase_polling = 0;
  static constexpr int phase_cycle_start = 1;
  static constexpr int phase_init = 2;
  static constexpr int phase_reset = 3;
  // The step of read_bits that awaits the answer of "@AA".
  static constexpr int step_read_bits = 50;

  explicit tm_mod_87k(tm_mod_slot& module);
  ~tm_mod_87k() override;
  tm_mod_87k(const tm_mod_87k&) = delete;
  tm_mod_87k& operator=(const tm_mod_87k&) = delete;

  // ---- Configuration (loading thread) ---------------------------------------------------------
  // "iout", "icrc" and "iWDT" (element "ref" only; called by the module's read).
  void read(xqKIT::xq_xml_attrs& attrs);
  // Check phase 1, after the module kind's own check: takes the command set (kept when one is
  // there already), "iWDT" 5..25 (0 taken as 5) kept in tenths, "iout" 1..5000, "icrc" 0..1, the
  // direct parent a "port", the attachment to it as an active, non-listening device at the slot
  // address, its shared buffers raised to at least 128 and 21 bytes, the module's log filter on
  // the port's log (kind mask 2, no buffer), and the command set built. Raises
  // xq_exception_ref_init through the module's checks.
  void check_phase1(std::unique_ptr<tm_dcon::t_dcon_cmds> cmds);

  // ---- xq_buf_parser_factory ------------------------------------------------------------------
  // The engine itself, for every connection.
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;
  // The log of the module's log filter (the port's log), or null.
  xqKIT::xq_log* log() override;

  // ---- xq_buf_parser --------------------------------------------------------------------------
  uint8_t* recv_buf() override;
  int recv_space() override;
  // The answer of the pending command (when one is awaited), then the phase: polling, cycle
  // start, initialisation, reset. Returns xq_pass_continue (-1) while a command is ready or an
  // answer is awaited, xq_pass_end (0) after a failed sequence of a module whose validity is 0,
  // else xq_pass_unchanged (-2), which hands the line on.
  int process(int n) override;
  uint8_t* send_buf() override;
  int send_len() override;
  // The command went out: its wait (answer bound) starts now.
  void sent() override;
  xqKIT::xq_log* dump_log() override { return log(); }
  // The first area becomes the receive area; the next process starts with a reset and an
  // initialisation. Returns 1.
  int set_frame_extras(uint8_t* buf1, int len1, uint8_t* buf2, int len2) override;
  // Character time = int(15000 / baud + 1) ms for a positive speed, told to the module.
  void set_speed(int bits_per_second) override;
  // While a command is pending: the ms left until its bound (at least 1 until it has passed, 0
  // once it has). With nothing pending: 0 (the next cycle may start at once; the port's cycle
  // time paces the rounds).
  int timeout_ms() override;
  bool owned_by_channel() override { return false; }
  // The module is marked failed with validity 0.
  void stopped() override;

  // ---- For the module kinds' steps (channel thread) -------------------------------------------
  int step() const { return step_; }
  void set_step(int step) { step_ = step; }
  int status() const { return status_; }
  void set_status(int status) { status_ = status; }
  int phase() const { return phase_; }
  // The last answer without its CR: empty when nothing came in time. A view into the shared
  // receive area, valid until the next bytes are read into it (read it before the next send).
  std::string_view answer() const { return answer_; }
  // Bytes of the last complete answer with its CR; 0 when nothing came.
  int answer_length() const { return answer_len_; }
  // Makes command the one to send, an answer awaited (status 2). The text is not copied: it
  // must stay unchanged until it is sent and answered (the command set's texts do).
  void send(const std::string& command);
  // Makes command the one to send with no answer awaited (status 3); the next wait is wait_ms.
  void send_no_answer(const std::string& command, int wait_ms);
  // The answer matches ok: true. Otherwise a match with err logs text as an error, any other
  // non-empty answer "неожиданный ответ"; false.
  bool expect_reply(const std::string& ok, const std::string& err, const std::string& text);
  // Discrete states through "@AA": on a step other than 50 the command is sent (step 50, status
  // 2, false). At step 50: the data answer (">" + n hexadecimal digits, + 2 check-sum digits
  // with "icrc") gives word and status 0 (true); otherwise "crc error", "не удалось value get"
  // (error reply) or "неожиданный ответ" is logged and the status is 1 (false).
  bool read_bits(uint32_t& word);

  // Log lines of kind 2, written only when the module's log filter is enabled.
  bool log_on();
  void log_message(const std::string& text);
  // "модуль %d" with the slot address, as a message.
  void log_module();
  void log_warning(const std::string& text);
  void log_error(const std::string& text);

  tm_dcon::t_dcon_cmds* cmds() const { return cmds_.get(); }
  int char_time_ms() const { return char_time_; }
  int answer_timeout_ms() const { return iout_; }
  bool checksum() const { return icrc_ != 0; }
  uint8_t wdt_tenths() const { return wdt_; }

 private:
  // The receiving part of process (status 2): true when the answer is complete (or counts as
  // missing), false when the engine keeps waiting within the bound.
  bool receive(int n);
  // A command is made ready: the received count is cleared and the bound set from now.
  void prepare(const std::string& command, int status, int wait_ms);
  void init_step();
  void poll_cycle_step();
  int result();

  tm_mod_slot& module_;
  std::unique_ptr<tm_dcon::t_dcon_cmds> cmds_;
  const std::string* to_send_ = nullptr;
  uint8_t* area_ = nullptr;
  int area_size_ = 0;
  int received_ = 0;
  int answer_len_ = 0;
  int wait_ms_ = 0;          // the pending command's wait: "iout", or the given one without answer
  int char_time_ = 0;        // ms
  int16_t iout_ = 0;         // ms
  int16_t icrc_ = 0;
  uint8_t wdt_ = 0;          // tenths of a second
  int step_ = 0;
  int status_ = status_done;
  int phase_ = phase_reset;
  int64_t bound_ns_ = 0;     // xq_tick when the pending command's wait ends
  std::string_view answer_;
  std::string_view echo_;    // the pending command without its CR, as the line may give it back
  int32_t iout_given_ = 0;   // the attributes as read, until their range check
  int32_t icrc_given_ = 0;
  int32_t wdt_given_ = 0;
};

// ---- The module elements ------------------------------------------------------------------------

class tm_mod_ts_87k : public tm_mod_ts {
 public:
  explicit tm_mod_ts_87k(tm_ref* parent);
  static const char* element_name() { return "IMod87kTS"; }
  const char* type_name() const override { return element_name(); }
  // The TS module attributes, then the engine's.
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The TS module check, then (phase 1) the engine's.
  void check(int phase, tm_buff* buff) override;

  // Done at once.
  void configure_step() override;
  // read_bits; the complement of the word read becomes the raw bits (a 1 in the reply is an
  // active input, stored as raw bit 0).
  void poll_step() override;
  // The TS reset, then raw bits all ones: every point reads as off until the first reply.
  void reset_state() override;

  tm_mod_87k& engine() { return engine_; }

 private:
  tm_mod_87k engine_;
};

class tm_mod_tu_87k : public tm_mod_tu {
 public:
  explicit tm_mod_tu_87k(tm_ref* parent);
  static const char* element_name() { return "IMod87kTU"; }
  const char* type_name() const override { return element_name(); }
  // The TU module attributes, "onumst", then the engine's.
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The TU module check, then (phase 1) the engine's and "onumst" -32..32.
  void check(int phase, tm_buff* buff) override;

  // No configuration beyond the common initialisation: done at once.
  void configure_step() override;
  // The output cycle: host OK broadcast, watchdog status, watchdog time, power-on and safe
  // values, the output command when the read-back differs from the desired states, the read-back.
  void poll_step() override;
  // The command intake and timers, then the power-on value from the power-on mask and the
  // desired bits while no timer runs.
  void prepare_cycle() override;
  // Broadcast wait = character time × length of the framed "~**".
  void set_char_time(int ms) override;

  // The read-back word shifted by "onumst": right for a positive value, left by its magnitude
  // for a negative one; 0 for a shift of 32 places or more.
  static uint32_t shift_read_back(uint32_t word, int onumst);

  tm_mod_87k& engine() { return engine_; }
  int broadcast_wait_ms() const { return broadcast_wait_; }
  uint32_t power_on_applied() const { return power_on_applied_; }

 private:
  tm_dcon::t_dcon_cmds_tu& cmds() const;
  // The table's steps that have no answer to look at.
  void step_watchdog_time();    // 4
  void step_power_on_read();    // 7
  void step_power_on_write();   // 10
  void step_outputs();          // 15

  tm_mod_87k engine_;
  int broadcast_wait_ = 0;
  uint32_t power_on_applied_ = 0;
  int8_t onumst_ = 0;
  int32_t onumst_given_ = 0;
};

class tm_mod_ti_87k : public tm_mod_ti {
 public:
  explicit tm_mod_ti_87k(tm_ref* parent);
  static const char* element_name() { return "IMod87kTI"; }
  const char* type_name() const override { return element_name(); }
  // The TI module attributes, then the engine's.
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The TI module check, then (phase 1) the engine's.
  void check(int phase, tm_buff* buff) override;

  // Read the configuration ("$AA2"), write it back with the type code ("%AANNTTCCFF") when the
  // module or a channel has one, then the channels' own type codes ("$AA7CiRrr").
  void configure_step() override;
  // "#AA": the numbers of the answer become the new values of channels 0, 1, ...; an
  // unreadable one fails the cycle and changes no channel.
  void poll_step() override;

  tm_mod_87k& engine() { return engine_; }

 private:
  // Sends the type code command of the first channel from `from` on whose register has one;
  // false when there is none left.
  bool send_channel_type(int from);

  tm_mod_87k engine_;
  int next_channel_ = 0;
};
