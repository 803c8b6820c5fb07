// The link handlers of the main/standby pair: one per TCP connection, tm_reserve_main on the
// main for each accepted standby, tm_reserve_res on the standby for each connection it made.
//
// The main drives the exchange; the standby answers every message with "sOK":
//   main: "sVer" (its data version) -> "sConf" (its conf.xml) -> "sStop" (the standby goes
//   passive; the main switches itself to work mode as it builds this one) -> "sData" (its clock
//   and the value changes) about once a second, for as long as the link lasts.
// The standby compares the version (a different one closes the link after a second), checks a
// received configuration before it replaces anything and restarts the application on a changed
// one, follows the main's clock (time source 2 only) and writes the value entries into its own
// signals and state records while its engine waits.
//
// Framing (tm_reserve_wire.h): "key=value\r\n" lines closed by an empty line, then "sz" body
// bytes. A header may come in any number of reads; one that does not end within the receive
// buffer, a bad or too large "sz", a body on a command that has none, or an entry that crosses
// the body's end closes the link.
//
// Above: the controller (tm_reserve_server.h) makes the handlers from its parser factory; the
// transport (xq_tcp.h) owns each, feeds it on the connection's thread and deletes it when the
// connection ends. Below: the signal buffer (values, watchers, snapshots), the clock seam, the
// files of the installation. The controller is reached only through i_reserve_control, so the
// handlers can be driven with bytes and a recording stand-in.
//
// Threads: a handler is used by its connection's thread only. The version-mismatch flag is one
// atomic of the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/xq_buf_parser.h"
#include "foundation/xq_cfg.h"
#include "signals/tm_engine.h"
#include "signals/tm_watch.h"

class tm_buff;
class i_restart;

// The files a link handler reads and writes: this node's configuration, its fall-back copy, and
// the folder a received file is assembled in.
struct tm_reserve_files {
  std::string conf;       // conf.xml
  std::string conf_back;  // conf_back.xml
  std::string temp_dir;   // with "/"
  // The installation's own files (path_conf_xml, path_conf_back_xml, path_temp_dir).
  static tm_reserve_files installation();
};

// What a link handler does to its controller. Called on the connection's thread.
class i_reserve_control {
public:
  virtual ~i_reserve_control() = default;
  // Restarts the signal buffer in wait (true) or work (false) mode, unless it runs so already.
  virtual void set_mode(bool wait) = 0;
  // The link byte of the signal buffer.
  virtual void set_link_state(int8_t link) = 0;
  // Standby: its link ended; the take-over is armed with a fresh count.
  virtual void arm_takeover() = 0;
  // Standby: "sStop" arrived; it goes passive.
  virtual void request_passive() = 0;
  // Main: a link ended before the standby was ordered to stop; the main works alone once no
  // standby completed a link for the time-out.
  virtual void main_link_lost() = 0;
  // The application, for the restart after a new configuration; may be null.
  virtual i_restart* application() = 0;
  virtual const tm_reserve_files& files() = 0;
};

// The common part: framing, the two state machines, the reply time-out, the file transfer and
// the data message.
class tm_reserve : public xqKIT::xq_buf_parser_dyn, public tm_nsub {
public:
  // The receive buffer: a header must end within it; a file or data body passes in parts.
  static constexpr int k_recv_size = 1024;

  enum recv_state : uint8_t {
    rs_file_done = 6, rs_file = 7, rs_file_begin = 8, rs_restart = 19, rs_data = 20,
    rs_header = 22
  };
  enum send_state : uint8_t {
    ss_none = 0, ss_ok = 1, ss_data = 2, ss_ver = 5, ss_conf = 6, ss_stop = 14
  };

  // buff and control are not owned and outlive the handler. main_side: the main's handler (it
  // takes only "sOK"; the standby's only the main's commands).
  tm_reserve(tm_buff* buff, i_reserve_control* control, bool main_side);
  // Leaves the watchers, frees its buffers and closes a file being received.
  ~tm_reserve() override;
  tm_reserve(const tm_reserve&) = delete;
  tm_reserve& operator=(const tm_reserve&) = delete;

  // ---- Parser contract ----------------------------------------------------------------------
  uint8_t* recv_buf() override;
  int recv_space() override;
  // One pass: the send step, then the reply time-out (passes without bytes), then the received
  // bytes, then the send step again when they left something to send. xq_pass_continue, or xq_pass_end to close; throws xqKIT::xq_exception on a framing
  // fault (the transport logs it and closes).
  int process(int n) override;
  xqKIT::xq_log* dump_log() override;
  // The longest wait for input before a pass without bytes: the time checks run at least this
  // often, and an idle link does not spin.
  static constexpr int k_poll_ms = 10;
  int timeout_ms() override { return k_poll_ms; }

  // ---- Message building ---------------------------------------------------------------------
  void header_begin(const std::string& command);
  void header_add(const std::string& key, const std::string& value);
  // Closes the header with "sz" = n and the empty line and makes the send area of header plus n
  // bytes; returns the body's offset in it.
  int begin_body(int n);
  void send_command(const std::string& command);
  // The whole file as one message; throws when it is missing, has no size or reads short.
  void send_file(const std::string& command, const std::string& path);
  // The next "sData" when changes are queued or a second passed since the last; true when built.
  bool send_data();
  // The body of the queued items after the first skip ones, as many as fit res_data_body_max
  // (at least one); returns how many (the queue is left as it is).
  size_t pack_data(const tm_watch_list& queue, size_t skip = 0);

  // ---- State, for tests ------------------------------------------------------------------
  uint8_t receive_state() const { return recv_state_; }
  uint8_t send_state_now() const { return send_state_; }
  bool waiting() const { return waiting_; }
  int64_t reply_timeout_ns() const { return reply_timeout_ns_; }
  int64_t last_correction() const { return last_correction_; }
  // The process-wide version-mismatch flag (reported once per period of mismatch).
  static bool version_mismatch_reported();
  static void version_mismatch_forget();

protected:
  void expect_reply(uint8_t next);
  void wait_reply(int extra_ms);
  void arm_reply_timeout(int extra_ms);
  void keep_tail(int n);
  bool consume_body();
  bool consume(int used);
  void reset_header();
  // Standby: applies the data body bytes that have arrived (clock, snapshots, entries).
  void apply_data();

  const bool main_side_;
  tm_buff* buff_;
  i_reserve_control* control_;
  uint8_t recv_state_ = rs_header;
  uint8_t send_state_ = ss_none;
  uint8_t after_reply_ = ss_none;
  uint8_t after_file_ = 0;
  bool waiting_ = false;
  bool sent_stop_ = false;  // main: "sStop" built on this link
  int64_t sent_at_ = 0;
  int64_t reply_timeout_ns_ = 10000000000LL;
  int64_t last_data_ = 0;
  std::string header_;
  xqKIT::xq_str_map header_map_;
  bool reset_after_body_ = true;
  int64_t remaining_ = 0;
  int body_offset_ = 0;
  int available_ = 0;
  int carried_ = 0;
  std::string file_path_;
  FILE* file_ = nullptr;  // the received file while it is written
  tm_watch_list queue_;
  size_t queue_sent_ = 0;  // items at the front of the queue already sent
  int64_t last_correction_ = 0;
  bool own_listed_ = false;
  std::vector<const tm_sig*> own_sigs_;  // sorted, made at the first data

private:
  // Builds what the send state asks for (nothing in state 0).
  void send_step();
  // The receive steps of one pass, as long as one leads to the next.
  int receive_steps(int n);
  // The receive step for one state; xq_pass_continue / xq_pass_end, or -3 to go on with the
  // state it set.
  int receive_header();
  int receive_file_begin();
  int receive_file(int n);
  int receive_file_done();
  int receive_restart();
  void close_file();
  // Replaces target by the received file unless the two are equal; true when it changed.
  bool replace_file(const std::string& received, const std::string& target);
  // Step 1 of applying data: the clock follows the main's.
  void correct_clock();
  // Whether the signal describes this node itself (the calendar and system signals the server
  // makes: date and time parts, redundancy role, processor load, archive state): those keep
  // the standby's own values, whatever the main's are.
  bool node_own(const tm_sig* sig);
};

class tm_reserve_main : public tm_reserve {
public:
  // Send state 5 ("sVer" first), link byte 2; registers with the buffer's watchers (its tm_nsub
  // part, state flag 1) with a full snapshot request, so that the change queue carries every
  // value once and then every change.
  tm_reserve_main(tm_buff* buff, i_reserve_control* control);
  // Link byte 1; a link that ended before "sStop" lets the main work alone after the time-out.
  ~tm_reserve_main() override;
  std::string name() override { return "RESmain"; }
};

class tm_reserve_res : public tm_reserve {
public:
  tm_reserve_res(tm_buff* buff, i_reserve_control* control);
  // Arms the controller's take-over.
  ~tm_reserve_res() override;
  std::string name() override { return "RESres"; }
};
