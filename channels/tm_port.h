// The shared port (element "port"): several protocol or device components on one channel. The
// channels under the port attach themselves to it (i_protocol) and are started with the port as
// their parser factory; the protocol components attach their own factories (attach). For every
// connection the port asks each child for a parser and wraps them in one container of the
// foundation: all passive, all polling in turn, or all listening. The port's validity is 1 while
// at least one of its containers lives.
//
// Threads: attach and check run on the loading thread; start and stop on the signal buffer's
// start and stop; create_parser on transport threads, possibly several at once ("morecon" 2);
// the containers are destroyed on their connection threads. The list of live containers has a
// lock of its own, held while the validity is set from it (the validity's own locks nest
// inside it; nothing else does); with "morecon" below 2 the single connection slot is taken
// under that lock before the children are asked for parsers (which runs outside it). The port
// outlives its containers (the channels are stopped before the configuration is deleted).
#pragma once

#include <cstdint>
#include <vector>

#include "core/tm_interfaces.h"
#include "core/tm_ref_ok.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"

class tm_port : public tm_ref_ok,
                public i_started,
                public i_protocol,
                public xqKIT::xq_buf_parser_factory {
public:
  explicit tm_port(tm_ref* parent);
  ~tm_port() override;

  static const char* element_name() { return "port"; }
  const char* type_name() const override { return element_name(); }
  i_protocol* as_protocol() override { return this; }
  tm_port* as_port() override { return this; }
  i_started* as_started() override { return this; }

  // The tm_ref_ok attributes, then "pper", "ppause", "log", "log_sz", "kpsz", "morecon",
  // "plisten" and, when "plisten" is not 0, "plistento" (5000 otherwise).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: ranges, the port's log, "kpsz" and "morecon". Phase 2: "Нет каналов" without a
  // channel; without children the stub factory becomes the only child; in active mode the work
  // buffers are made.
  void check(int phase, tm_buff* buff) override;

  // Passes the validity on only when it is true or no container is alive.
  void set_ok(bool ok) override;

  // i_started: reset the validity to 0 without notice, start every channel with this factory;
  // stop every channel.
  void start() override;
  void stop() override;

  // i_protocol
  void attach_canal(xqKIT::i_canal* canal) override;

  // Registers a child's parser factory, from the child's check when its parent is this port.
  // The first child sets the port's mode (active or passive); a later child of the other mode
  // fails the check of child with "Недопустимо сочетание активного и пассивного протоколов.";
  // under a listening port ("plisten" not 0) a child that cannot listen fails it with "Все
  // компоненты должны уметь работать в режиме прослушивания.". The address is not used.
  void attach(tm_ref* child, bool active, int address, xqKIT::xq_buf_parser_factory* factory,
              bool can_listen);
  // Children raise the sizes of the two shared work buffers to what they need before check
  // phase 2 (for example 265 bytes of buffer 1 for an IEC 60870-5-101 station).
  void need_work_buffers(int32_t size1, int32_t size2);

  // xq_buf_parser_factory
  // A container of the children's parsers for a connection of one of the port's channels; null
  // (and the channel told it is not connected) for another channel or when no complete set of
  // parsers could be had in 20 tries 100 ms apart.
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;
  // The port's log while "log" is not 0, else null.
  xqKIT::xq_log* log() override;
  // The validity signal's name: it names the port's threads and log prefixes.
  std::string name() override;

  // Settings the children read.
  uint8_t address_size() const { return kpsz_; }
  int32_t work_buffer1_size() const { return buf1_size_; }
  int32_t work_buffer2_size() const { return buf2_size_; }
  bool active() const { return active_ != 0; }
  int live_containers();

  // Called by a container when it is destroyed: it leaves the list, the port reports false when
  // it was the last, and the channel is told it is not connected.
  void container_gone(xqKIT::xq_buf_parser* container, xqKIT::i_canal* channel);

protected:
  // The pause before each try of create_parser (100 ms); tests shorten it.
  virtual void retry_pause();

private:
  // The one connection slot of a port with "morecon" below 2, held by one create_parser from
  // the moment it asks the children until its container is listed (or it gives up). All under
  // containers_lock_.
  class slot_reservation {
  public:
    explicit slot_reservation(tm_port& port) : port_(port) {}
    ~slot_reservation();  // gives the slot back when still held
    slot_reservation(const slot_reservation&) = delete;
    slot_reservation& operator=(const slot_reservation&) = delete;
    // True when this call holds the slot: it was free and no container is alive.
    bool take();
    void give_back();
    // Called under containers_lock_ right after the container was listed: the live container
    // now keeps the port busy, so the slot is free again.
    void listed() { give_back(); }

  private:
    tm_port& port_;
    bool held_ = false;
  };

  // One try: every child's parser, or none (the parsers of a failed try are released).
  bool collect_parsers(xqKIT::i_canal* channel, const std::string& peer, int bit_rate,
                       std::vector<xqKIT::xq_buf_parser*>& parsers);

  std::vector<xqKIT::i_canal*> channels_;
  int32_t pper_ = 0;
  int32_t ppause_ = 0;
  xqKIT::xq_log log_;
  int32_t log_sz_ = 0;
  int32_t log_mode_ = 0;
  uint8_t kpsz_ = 0;
  uint8_t morecon_ = 0;
  int32_t kpsz_read_ = 0;  // the attributes as read, until their range check
  int32_t morecon_read_ = 0;
  int32_t plisten_read_ = 0;
  xqKIT::xq_mutex containers_lock_;
  std::vector<xqKIT::xq_buf_parser*> containers_;
  bool slot_taken_ = false;  // containers_lock_; see slot_reservation
  std::vector<xqKIT::xq_buf_parser_factory*> children_;
  uint8_t active_ = 0;
  bool mode_set_ = false;
  std::vector<uint8_t> buf1_;  // made in check phase 2 (active mode)
  std::vector<uint8_t> buf2_;
  int32_t buf1_size_ = 0;
  int32_t buf2_size_ = 0;
  int32_t plistento_ = 5000;
  uint8_t plisten_ = 0;
  uint8_t toggle_ = 1;
};
