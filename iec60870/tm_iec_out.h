// The output data set "iecOut" of a controlled station: it serves control centres (clients).
//
// It follows the signals of its information objects, keeps each object's current value for
// interrogations and cyclic transmission, and keeps one set of transmission queues per client
// (one queue per object type), so that spontaneous changes reach every control centre in order,
// also while that control centre is away for a while (deferred transmission). An optional
// pre-buffer ("preBuff") collects like an absent client and is copied to clients seen for the
// first time.
//
// Hand-over bookkeeping: each run of queued values handed to a connection's engine is remembered
// with the send number of the frame that carries it; it is erased only once the peer has
// acknowledged that number, so values handed over but never acknowledged are sent again after a
// reconnection.
//
// Threads and locks: a thread of its own (round every 100 ms) moves news from the signal engine
// into the queues; the connections' engine threads call the xqtm_iec_out operations. The clients
// lock guards the client map, the queues, the selections and the stop flag; the values lock
// guards the current values of the object records (written by the round, read by request).
// Neither lock is held while the signal engine is called.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "foundation/xq_mutex.h"
#include "iec60870/iec_types.h"
#include "iec60870/tm_asdu_out.h"
#include "signals/tm_component.h"

class tm_iec_out : public tm_ref, public i_asdu_out_set, public xqtm_iec_out, public i_started {
public:
  // The most client records kept besides the pre-buffer.
  static constexpr size_t max_clients = 64;
  // How long a selection waits for its execute (monotonic ns).
  static constexpr int64_t selection_life_ns = 30000000000LL;
  // Disconnections closer together than this keep the first absence start (monotonic ns).
  static constexpr int64_t rejoin_window_ns = 30000000000LL;

  // One queued value.
  struct queue_entry {
    tm_asdu_out* asdu = nullptr;
    int addr = 0;
    muDS value;
  };
  // One queue of a client: entries in arrival order; the first in_flight of them are handed to
  // the engine and not yet acknowledged.
  struct out_queue {
    std::deque<queue_entry> entries;
    size_t in_flight = 0;
  };
  // One hand-over not yet acknowledged: the send number of its frame, the queue and the count.
  struct handover {
    uint16_t send_number = 0;
    uint8_t type = 0;
    size_t count = 0;
  };
  struct iec_client {
    uint8_t connected = 0;
    uint8_t transfer = 0;
    std::map<uint8_t, out_queue> queues;
    std::deque<handover> handovers;  // in send order
    // The selected command with what was selected.
    tm_aperture* selected = nullptr;
    int selected_kind = 0;
    double selected_value = 0.0;
    int64_t selected_at = 0;
    int64_t absence_start = 0;
    int64_t last_disconnection = 0;
  };
  // One object of the data set, per signal.
  struct iec_out_entry {
    tm_sig* sig = nullptr;
    tm_asdu_out* asdu = nullptr;
    int addr = 0;
    tm_aperture* record = nullptr;
    double last_sent = 0.0;
  };

  explicit tm_iec_out(tm_ref* parent);
  ~tm_iec_out() override;

  const char* type_name() const override { return "iecOut"; }
  i_asdu_out_set* as_asdu_out_set() override { return this; }
  i_started* as_started() override { return this; }

  // tm_ref's attributes, then "dtget", "cp56", "zonet", "dayl", "actlen", "sz_buff", "old_t",
  // "varoldreset" and "prebuff".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the station, the attachment, the ranges (stored into the station's block) and the
  // pre-buffer. Phase 2: at least one ASDU, the news subscriptions, the reset signal.
  void check(int phase, tm_buff* buff) override;

  // ---- i_asdu_out_set --------------------------------------------------------------------------
  void add_asdu(uint16_t asdu_addr, tm_asdu_out* asdu) override;
  void add_object(uint16_t asdu_addr, int object_addr) override;
  std::string name_prefix() override;

  // ---- xqtm_iec_out (the connections' threads) -------------------------------------------
  void request(uint16_t asdu, const void* identity, iec_out_data& out) override;
  void spontaneous(iec_out_data& out) override;
  bool client_connect(const std::string& client) override;
  void client_leave(const std::string& client) override;
  uint16_t select(const std::string& client, uint16_t asdu, const iec_value_item& cmd,
                  int kind) override;
  uint16_t execute(const std::string& client, uint16_t asdu, const iec_value_item& cmd,
                   int kind) override;
  int set_clock(int64_t ms) override;
  void link_state(const std::string& client, int started) override;
  void set_default_transfer(int state) override;
  bool any_transfer() override;

  // ---- i_started ----------------------------------------------------------------------------
  // Takes the current values of the signals, then starts the thread (only when stopped).
  void start() override;
  // Sets the stop flag; the thread ends within one round.
  void stop() override;

  // One round of the thread: drop flag, expiry, trimming, news. Public so that tests run rounds
  // on their own thread.
  void round();

  // ---- Read-outs (tests and diagnostics; each takes the lock it needs) ----------------------
  // The number of client records, the pre-buffer included.
  size_t client_count();
  bool has_client(const std::string& name);
  // The queued entries of a client (all types), and of one type; 0 for an unknown client.
  size_t queued(const std::string& name);
  size_t queued(const std::string& name, uint8_t type);
  // The entries of a client handed over and not yet acknowledged.
  size_t in_flight(const std::string& name);
  bool drop_flag() const { return drop_ != 0; }
  bool stopped();
  int64_t old_t_ns() const { return old_t_ns_; }
  int32_t sz_buff() const { return sz_buff_; }

  static const char* pre_buffer_name() { return "preBuff"; }

private:
  static void* thread_entry(void* self);
  void thread_body();

  // The record of the name, created when missing (times now; the pre-buffer's 0). Null when a
  // new record finds every place taken by connected clients. Clients lock held.
  iec_client* find_or_create(const std::string& name);
  // Whether a change of the type in that ASDU is kept for an absent client.
  bool kept(const tm_asdu_out* asdu, int type) const;
  bool is_iec103() const;
  void log_warning(const std::string& text);
  void log_expiry(const std::string& name);
  // Erases n entries from the front of the client's queue of the type, with the hand-over
  // bookkeeping kept in step. Clients lock held.
  static void erase_front(iec_client& c, uint8_t type, size_t n);
  // Empties every queue of the client; the number of entries removed. Clients lock held.
  static size_t clear_queues(iec_client& c);
  // Every queue back to pending (nothing in flight). Clients lock held.
  static void all_pending(iec_client& c);
  // The expiry step. Clients lock held.
  void expire();
  // The trimming step. Clients lock held.
  void trim();
  // The hand-over maximum of one kind: what one frame of the station carries.
  size_t max_items(int kind, bool time_tag) const;
  // The common lookup of commands: the cause and the record (null unless found).
  uint16_t command_lookup(uint16_t asdu, const iec_value_item& cmd, int kind,
                          tm_aperture*& record);

  const std::string pre_name_;
  std::multimap<uint16_t, tm_asdu_out*> asdus_;
  tm_buff* buff_ = nullptr;
  tm_iec_params* params_ = nullptr;
  i_protocol_iec* station_ = nullptr;
  std::multimap<tm_sig*, iec_out_entry> entries_;
  xqKIT::xq_mutex values_lock_;
  xqKIT::xq_mutex clients_lock_;
  std::map<std::string, iec_client> clients_;
  uint8_t default_transfer_ = 0;
  uint8_t stop_ = 1;
  int32_t sz_buff_ = 0;
  uint8_t prebuff_ = 0;
  int64_t old_t_ns_ = 0;
  int64_t absence_window_ns_ = rejoin_window_ns;
  std::string reset_name_;
  tm_sig* reset_sig_ = nullptr;
  uint8_t drop_ = 0;

  // As read, until their checks.
  int32_t dtget_ = 0;
  int32_t cp56_ = 0;
  int32_t zonet_ = 0;
  int32_t dayl_ = 0;
  int32_t actlen_ = 0;
  int32_t old_t_read_ = 0;
  int32_t prebuff_read_ = 0;
};
