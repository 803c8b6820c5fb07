// The base of the channel components ("canalTCP" tm_tcp, "canalSerial" tm_com): the configured
// line of a protocol. A channel is the child of the protocol element that owns it (the shared
// port, the IEC 60870-5-104 station), registers itself with that parent in check phase 1 and is
// started and stopped by it through i_canal. On start it hands the protocol's parser factory to
// its transport; while a TCP bridge (tm_bridge_tcp.h) is attached it hands its own factory
// instead, which gives the line to the bridge while a bridge connection is open.
//
// The channel reports its link state through its validity signal ("var_ok"), and can be
// blocked by a signal ("varlock") whose changes reach it as news of the signal buffer.
//
// Threads: read and check on the loading thread; start, stop and restart_link from the
// protocol's start and stop and from the bridge; create_parser, log, name, is_locked,
// lock_text, set_connected and the bridge callbacks from transport threads (several at once
// for a TCP server). is_locked takes the channel's lock-state mutex, then the buffer's news
// lock; nothing else is held meanwhile. The bridge is not owned (the signal buffer owns both).
#pragma once

#include <string>

#include "core/tm_ref_ok.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_mutex.h"

namespace xqKIT {
class xq_tls_settings;
}

class tm_bridge_tcp;

class tm_canal : public tm_ref_ok,
                 public xqKIT::i_canal,
                 public xqKIT::xq_buf_parser_factory,
                 public xqKIT::xq_buf_1_callback_delete,
                 public xqKIT::xq_buff_lock {
public:
  explicit tm_canal(tm_ref* parent);
  ~tm_canal() override;

  tm_canal* as_canal() override { return this; }

  // The tm_ref_ok attributes, then "varlock" (only for an element "ref").
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The tm_ref_ok check; phase 1: the parent must own channels ("refCheckParentTp" with
  // "protocol" otherwise) and the channel attaches itself to it; a "varlock" signal is bound
  // (not marked used) and its changes are linked to this channel's news list.
  void check(int phase, tm_buff* buff) override;

  // ---- Virtual operations, in slot order ------------------------------------------------
  // Ends the current connection (or the opening of the port); the transport then opens a new
  // one. Nothing here.
  virtual void restart_link();
  // The TLS settings of the channel's "SSL" child, or null (not owned).
  virtual xqKIT::xq_tls_settings* tls_settings();
  // A protocol connection appeared (true) or ended (false): the validity follows it here.
  void set_connected(bool on) override;
  // Whether the lock signal blocks the channel now: the last update of the lock signal that
  // arrived as news decides (value not 0 with neither the invalid nor the uncertain bit);
  // without news, the state decided last; without a lock signal, false.
  bool is_locked() override;
  // " : " + validity signal name + " : " + lock signal name.
  std::string lock_text() override;
  // The factory the transport uses while a bridge is attached. Bridge connection open: the
  // bridge's line-side parser (not owned by the transport), or null while another connection
  // of this channel already carries it; otherwise the protocol factory's parser. Null when no
  // bridge is attached.
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;
  // The bridge's log while a bridge connection is open, else the protocol factory's log.
  xqKIT::xq_log* log() override;
  // The protocol factory's name (empty before a start with a bridge).
  std::string name() override;
  // The bridge's connection ended: the bridge's validity goes false, the line is released and
  // restarted, so that it opens again with the protocol's parser.
  void on_deleted() override;
  // The bridge's validity signal name.
  std::string callback_name() override;

  // ---- Plain operations --------------------------------------------------------------------
  tm_bridge_tcp* bridge() const { return bridge_; }
  // Called by the bridge's check; the channel does not own it.
  void set_bridge(tm_bridge_tcp* bridge) { bridge_ = bridge; }
  const std::string& varlock() const { return varlock_; }
  bool has_varlock() const { return !varlock_.empty(); }

  // The line-side parser of a bridge session reached the end of its connection (called from
  // that connection's thread): the connection it counted as open is closed again.
  void line_released();

protected:
  // Start of a derived channel: starts the bridge when one is attached and answers the factory
  // the transport is to use (this channel's own while a bridge is attached, else protocol).
  xqKIT::xq_buf_parser_factory* start_bridge(xqKIT::xq_buf_parser_factory* protocol);
  // Stop of a derived channel, after its transport: stops the bridge when one is attached.
  void stop_bridge();

private:
  std::string varlock_;
  tm_sig* lock_sig_ = nullptr;
  bool lock_state_ = false;  // guarded by lock_mutex_
  tm_bridge_tcp* bridge_ = nullptr;
  xqKIT::xq_mutex lock_mutex_;
};
