// The TCP bridge (element "bridgeTCP"): lets a remote program use a channel's line directly,
// for example a serial device reached through the router with its own configuration software.
// The bridge is the child of a channel (tm_canal.h) and runs a TCP server (or client) of its
// own. While a bridge connection is open the channel's line belongs to the bridge: the channel
// drops its protocol connection and its transport runs the line side of a byte pipe instead of
// the protocol's parser; when the bridge connection ends, the line is restarted with the
// protocol's parser. At most one bridge connection exists at a time.
//
// The pipe (xq_buf_transfer_1 on the bridge's connection, xq_buf_transfer_2 on the channel's
// line) has two areas of 1024 bytes: A carries bytes from the TCP peer to the line, B bytes
// from the line to the peer. An area is written only while its count is 0 and read only while
// it is not; the counts are guarded by the pipe's lock. Bytes from the line are gathered until
// the line has been quiet for 100 ms (or 1024 bytes came) and go to the peer as one block.
//
// Threads: read and check on the loading thread; start and stop from the channel's start and
// stop; create_parser on the bridge transport's threads; the TCP side of the pipe on the bridge
// connection's thread, the line side on the channel's connection or port thread. The active
// flag is guarded by the bridge's lock, taken alone. The pipe and the log are owned by the
// bridge and live as long as the configuration; the transports never own the pipe's parsers.
#pragma once

#include <cstdint>
#include <string>

#include "channels/tm_ssl.h"
#include "core/tm_interfaces.h"
#include "core/tm_ref_ok.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_ptr.h"

namespace xqKIT {
class xq_tcp;
class xq_tls_settings;
}  // namespace xqKIT

class tm_canal;
class xq_buf_transfer_1;

// The line side of the pipe: runs on the channel's transport.
class xq_buf_transfer_2 : public xqKIT::xq_buf_parser {
public:
  explicit xq_buf_transfer_2(xq_buf_transfer_1& owner) : owner_(&owner) {}

  // Area B behind the bytes gathered so far.
  uint8_t* recv_buf() override;
  // 0 while area B waits for the peer; else what is left of its 1024 bytes.
  int recv_space() override;
  // Gathers input; a pass without input hands what was gathered to the peer ("SEND n" in the
  // log). Always xq_pass_continue.
  int process(int n) override;
  // Area A and its count: the peer's bytes for the line.
  uint8_t* send_buf() override;
  int send_len() override;
  void sent() override;
  xqKIT::xq_log* dump_log() override;
  std::string name() override { return std::string(); }
  int timeout_ms() override { return 100; }
  bool owned_by_channel() override { return false; }
  // Area B is emptied, the gathered bytes dropped, and the channel told that the connection it
  // counted for this session ended.
  void stopped() override;

private:
  xq_buf_transfer_1* owner_;
  int collected_ = 0;  // bytes gathered in area B (line thread only)
};

// The TCP side of the pipe: runs on the bridge's connection.
class xq_buf_transfer_1 : public xqKIT::xq_buf_parser {
public:
  static constexpr int area_size = 1024;

  // callback: the channel's (told when this side stops); line: the channel, told when the line
  // side stops; idle_s: "tcpto", 0 = no idle limit; pass_ms: "brto", at least 1.
  xq_buf_transfer_1(xqKIT::xq_buf_1_callback_delete* callback, tm_canal* line, int idle_s,
                    int pass_ms);
  xq_buf_transfer_1(const xq_buf_transfer_1&) = delete;
  xq_buf_transfer_1& operator=(const xq_buf_transfer_1&) = delete;

  // Area A; 1024 free bytes while it is empty, else 0 (the block waits for the line).
  uint8_t* recv_buf() override;
  int recv_space() override;
  // Input fills area A (xq_pass_continue). A pass without input counts as idle; at the idle
  // limit xq_pass_end ends the connection.
  int process(int n) override;
  // Area B and its count: the line's bytes for the peer. A block to send resets the idle count.
  uint8_t* send_buf() override;
  int send_len() override;
  void sent() override;
  xqKIT::xq_log* dump_log() override { return log_; }
  // The channel's callback name (the bridge's validity signal name).
  std::string name() override;
  int timeout_ms() override { return pass_ms_; }
  bool owned_by_channel() override { return false; }
  // Area A is emptied and the channel's callback told.
  void stopped() override;

  // Empties both areas, for a new bridge connection.
  void reset();
  void set_log(xqKIT::xq_log* log) { log_ = log; }
  // The line side for one connection of the channel; null while another connection runs it.
  xqKIT::xq_buf_parser* lend_line();
  int idle_limit() const { return idle_limit_; }

private:
  friend class xq_buf_transfer_2;

  uint8_t area_[2 * area_size];  // A = the first half, B = the second
  int count_b_ = 0;              // bytes waiting in area B (pipe lock)
  int count_a_ = 0;              // bytes waiting in area A (pipe lock)
  xq_buf_transfer_2 line_;
  xqKIT::xq_mutex lock_;
  xqKIT::xq_buf_1_callback_delete* callback_;
  xqKIT::xq_log* log_ = nullptr;  // the bridge's, not owned
  int idle_passes_ = 0;           // TCP side's thread only
  int idle_limit_;
  int pass_ms_;
  tm_canal* line_channel_;
  bool line_lent_ = false;  // pipe lock
};

class tm_bridge_tcp : public tm_ref_ok, public xqKIT::xq_buf_parser_factory, public tm_ssl_set {
public:
  explicit tm_bridge_tcp(tm_ref* parent);
  // Stops and deletes the transport (its threads have ended: the signal buffer waited for
  // them), then the pipe and the log.
  ~tm_bridge_tcp() override;

  static const char* element_name() { return "bridgeTCP"; }
  const char* type_name() const override { return element_name(); }
  tm_ssl_set* as_ssl_set() override { return this; }

  // The tm_ref_ok attributes, then "ip", "port", "log", "log_sz", "tcpto", "svr" (a server also
  // when missing) and "brto" (100 when missing).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the parent must be a channel ("refCheckParentTp" with "Canal") without a bridge
  // ("Уже есть '<bridge>' для " raised on the channel); ranges of "port", "tcpto", "brto"; the
  // transport and the pipe; "log" and "log_sz", and the log when "log" is not 0.
  void check(int phase, tm_buff* buff) override;

  // ---- xq_buf_parser_factory, in slot order ------------------------------------------------
  // A bridge connection: null while one is open (the transport refuses the peer); otherwise
  // the bridge becomes active and valid, the channel's line is restarted so that it comes to
  // the bridge, the pipe is emptied, and the TCP side of the pipe is answered (not owned).
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;
  // The bridge's log, or null when "log" is 0.
  xqKIT::xq_log* log() override;
  // The bridge's validity signal name.
  std::string name() override;

  // ---- For the channel ---------------------------------------------------------------------
  // From the channel's start: inactive, the protocol factory remembered, the bridge's transport
  // started with its own factory and tls_in_use().
  void start(xqKIT::xq_buf_parser_factory* protocol);
  // From the channel's stop: inactive, the transport stopped.
  void stop();
  bool active();
  // The factory the channel was started with (null before).
  xqKIT::xq_buf_parser_factory* protocol_factory();
  // The bridge connection ended: inactive.
  void end_session();
  // The line side of the pipe for a connection of the channel, or null (see lend_line).
  xqKIT::xq_buf_parser* lend_line();
  // The TLS settings of the bridge's connections: the bridge's own "SSL" child when it has one,
  // else the channel's (a "canalTCP" with an "SSL" child; none for a "canalSerial").
  xqKIT::xq_tls_settings* tls_in_use();

  tm_canal* channel() const { return channel_; }
  bool server() const { return server_; }
  int32_t idle_seconds() const { return tcpto_; }
  int32_t pass_ms() const { return brto_; }

private:
  tm_canal* channel_ = nullptr;
  std::string ip_;
  int32_t port_ = 0;
  xqKIT::xq_ptr<xqKIT::xq_tcp> transport_;
  bool server_ = true;
  xqKIT::xq_buf_parser_factory* protocol_ = nullptr;  // lock_
  xqKIT::xq_ptr<xq_buf_transfer_1> parsers_;
  int32_t tcpto_ = 0;
  int32_t brto_ = 100;
  xqKIT::xq_log log_;
  int32_t log_sz_ = 0;
  int32_t log_mode_ = 0;
  xqKIT::xq_mutex lock_;
  uint8_t active_ = 0;  // lock_
};
