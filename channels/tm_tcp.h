// The TCP channel (element "canalTCP"): a TCP server or client line of a protocol (tm_canal.h),
// plain or secured by the TLS settings of an "SSL" child (tm_ssl.h). A client can send
// initialisation lines (child element "icmd") on a separate connection to "iport" before every
// connection attempt.
//
// Threads: read and check on the loading thread; start and stop from the owning protocol;
// set_connected from the connection threads of the transport (a server has several at once),
// run_init on the client transport's thread. The connection count of a server has a lock of
// its own, held while the validity is set from it (so that the validity always follows the
// last change of the count); nothing else is held under it but the validity's locks. The
// transport is owned; its threads join the signal buffer's component thread group, which the
// buffer waits for before the channel is destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channels/tm_canal.h"
#include "channels/tm_ssl.h"
#include "core/tm_interfaces.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_ptr.h"

namespace xqKIT {
class xq_tcp;
}

// The initialisation connection's parser: each line goes out after the peer has been quiet for
// 50 ms (or after its 10th answer); after the last line and a further quiet pass the connection
// ends. Received bytes are not examined.
class tm_tcp_init : public xqKIT::xq_buf_parser {
public:
  // lines: the channel's (not owned, unchanged while connections run); log: may be null.
  tm_tcp_init(const std::vector<std::string>* lines, xqKIT::xq_log* log)
      : log_(log), lines_(lines) {}

  uint8_t* recv_buf() override { return area_; }
  int recv_space() override { return sizeof area_; }
  int process(int n) override;
  uint8_t* send_buf() override;
  int send_len() override { return static_cast<int>(line_.size()); }
  void sent() override { line_.clear(); }
  xqKIT::xq_log* dump_log() override { return log_; }
  std::string name() override { return "tcp_init"; }
  int set_frame_extras(uint8_t*, int, uint8_t*, int) override { return 0; }
  void set_speed(int) override {}
  int timeout_ms() override { return 50; }

private:
  std::string line_;  // the line being sent
  uint8_t area_[255];
  xqKIT::xq_log* log_;
  const std::vector<std::string>* lines_;
  size_t position_ = 0;  // the next line to send
  int answers_ = 0;      // passes with input since the last line
};

class tm_tcp : public tm_canal, public xqKIT::xq_tcp_initializer, public tm_ssl_set {
public:
  // The factory of the initialisation connections.
  class t_for_init : public xqKIT::xq_buf_parser_factory {
  public:
    xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel,
                                        const std::string& peer) override;
    xqKIT::xq_log* log() override { return line_log; }
    std::string name() override { return "TCP_INIT"; }

    std::vector<std::string> lines;     // sent without line ends
    xqKIT::xq_log* line_log = nullptr;  // the log of the connection the lines are sent for
  };

  explicit tm_tcp(tm_ref* parent);
  // Stops and deletes the transport.
  ~tm_tcp() override;

  static const char* element_name() { return "canalTCP"; }
  const char* type_name() const override { return element_name(); }
  tm_ssl_set* as_ssl_set() override { return this; }

  // The tm_canal attributes, then "svr", "ip", "port", "bitr", "log_to", "iport",
  // "startpause", "sockhold".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // A child element "icmd": its text, cut at every run of CR and LF, gives the initialisation
  // lines (empty pieces are dropped).
  void read_text(xqKIT::xq_xml_attrs& element) override;
  // tm_canal's check; phase 1: "ip" required for a client ("refCheckParIf"); "port" 1..65535,
  // "log_to" 0..3; the transport (server or client); a client's non-zero "iport" 1..65535;
  // "startpause" 0..600, "sockhold" 0..2.
  void check(int phase, tm_buff* buff) override;

  // The transport's restart: the current connections end, new ones follow.
  void restart_link() override;
  // The "SSL" child's settings, or null.
  xqKIT::xq_tls_settings* tls_settings() override;
  // Server: the connection count goes up (true) or down (false) and the validity is whether
  // it is above 0. Client: the validity follows on.
  void set_connected(bool on) override;

  // i_canal: reset the validity without notice, start the bridge when attached, start the
  // transport ("startpause" only when the buffer's start-pause flag is set).
  void start(xqKIT::xq_buf_parser_factory* factory) override;
  // The transport stops, then the bridge.
  void stop() override;
  // "bitr".
  int bit_rate() override { return bitr_; }

  // Before every connection attempt of the client: with initialisation lines and "iport" not
  // 0 the lines are sent on a temporary client connection to "ip":"iport" in the calling
  // thread. Always true.
  bool run_init(xqKIT::xq_log* log) override;

  bool server() const { return server_; }
  int32_t connections();
  const std::vector<std::string>& init_lines() const { return init_.lines; }

private:
  bool server_ = false;
  std::string ip_;
  int32_t port_ = 0;
  int32_t bitr_ = 0;
  int32_t log_to_ = 0;
  int32_t iport_ = 0;
  int32_t startpause_ = 0;
  xqKIT::xq_ptr<xqKIT::xq_tcp> transport_;
  int32_t connections_ = 0;  // count_lock_
  int32_t sockhold_ = 0;
  t_for_init init_;
  xqKIT::xq_mutex count_lock_;
};
