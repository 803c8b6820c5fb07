/*
 * Serves the outgoing side of a station: signal changes are queued for each client and handed to
 * the protocol engine frame by frame, interrogations are answered from the current values, and
 * received commands become signal updates. The two check phases build the table from signals to
 * objects, start takes the waiting news as initial values, and a thread then calls round about
 * every 100 ms. round fills the queues; spontaneous hands out runs from them and deletes entries
 * only once the peer has acknowledged them. clients_lock_ guards the client records and stop_,
 * values_lock_ the current values of the monitored objects, and neither is held while updates are
 * passed to the signal buffer.
 */
#include "iec60870/tm_iec_out.h"

#include <chrono>
#include <thread>
#include <utility>

#include "core/tm_registry.h"
#include "foundation/xq_time.h"
#include "iec60870/iec_coding.h"
#include "signals/tm_buff.h"
#include "signals/tm_engine.h"

using namespace xqKIT;

namespace {
// The constructor of this static object registers the factory, so the element name "iecOut"
// becomes known during static initialisation without a call from elsewhere.
component_registration reg_iec_out("iecOut", &tm_make_component<tm_iec_out>);

const char k_line_end[] = " =========================";

constexpr int64_t k_ms_ns = 1000000;

// Counts entries in flight as well as pending ones, over all types, because sz_buff limits the sum
// for one client and not each queue. The caller holds clients_lock_.
size_t total_entries(const tm_iec_out::iec_client& c) {
  size_t n = 0;
  for (const auto& q : c.queues) n += q.second.entries.size();
  return n;
}
}  // namespace

tm_iec_out::tm_iec_out(tm_ref* parent) : tm_ref(parent), pre_name_(pre_buffer_name()) {}

tm_iec_out::~tm_iec_out() = default;

// ---- Reading and checks ---------------------------------------------------------------------

void tm_iec_out::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  dtget_ = attrs.get_int("dtget");
  cp56_ = attrs.get_int("cp56");
  zonet_ = attrs.get_int("zonet");
  dayl_ = attrs.get_int("dayl");
  actlen_ = attrs.get_int("actlen");
  sz_buff_ = attrs.get_int("sz_buff");
  old_t_read_ = attrs.get_int("old_t");
  reset_name_ = attrs.get_str("varoldreset");
  prebuff_read_ = attrs.get_int("prebuff");
  prebuff_ = prebuff_read_ != 0 ? 1 : 0;
}

// Phase 1 binds the data set to its station and copies the checked settings into the station's
// parameters; phase 2 links the signals and needs the ASDUs to have been added by then.
void tm_iec_out::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase == 1) {
    params_ = iec_data_set_station(*this, parent(), station_);
    station_->attach_out(this);
    buff_ = buff;
    check_par_int(dtget_, 0, 1, "dtget");
    check_par_int(cp56_, 0, 1, "cp56");
    check_par_int(zonet_, -11, 13, "zonet");
    check_par_int(dayl_, 0, 1, "dayl");
    // Zero means that no length was given: it bypasses the range check and becomes 255 below, the
    // largest value that fits the uint8_t max_len.
    if (actlen_ != 0) check_par_int(actlen_, 20, 255, "actlen");
    params_->accept_sync = static_cast<uint8_t>(dtget_);
    params_->cp56 = static_cast<uint8_t>(cp56_);
    params_->zone_out = zonet_;
    params_->summer_out = static_cast<uint8_t>(dayl_);
    params_->max_len = static_cast<uint8_t>(actlen_ != 0 ? actlen_ : 255);
    check_par_int(sz_buff_, 100, 10000, "sz_buff");
    check_par_int(old_t_read_, 1, 50000, "old_t");
    // The attribute counts minutes: old_t = 2 gives 2 * 60 * 1000000000 = 120000000000 ns. The
    // cast comes first so that the product is computed in 64 bits.
    old_t_ns_ = static_cast<int64_t>(old_t_read_) * 60 * 1000000000LL;
    // The pre-buffer is an ordinary client record under a reserved name. It never connects through
    // this path, so round queues for it only what an absent client would keep.
    if (prebuff_ != 0) {
      xq_mutex_guard g(clients_lock_);
      iec_client& pre = clients_[pre_name_];
      pre.absence_start = 0;
      pre.last_disconnection = 0;
    }
    return;
  }
  if (phase != 2) return;
  if (asdus_.empty()) {
    const std::string text = "Добавьте '" + component_display_name("asduOut") + "' в";
    raise_error_text(text.c_str());
  }
  buff->add_news_list(this);
  for (auto& kv : asdus_) {
    tm_asdu_out* asdu = kv.second;
    for (auto& ob : asdu->objects()) {
      tm_aperture& record = ob.second;
      if (record.sig == nullptr) continue;
      // One link per signal: a signal of several objects is delivered once and then handed to
      // each of its entries.
      buff->add_news_link(record.sig, this);
      iec_out_entry e;
      e.sig = record.sig;
      e.asdu = asdu;
      e.addr = ob.first;
      // The entry points into the object table of the ASDU, so objects must not be removed or
      // moved once this phase has run.
      e.record = &record;
      entries_.emplace(record.sig, e);
    }
  }
  if (!reset_name_.empty()) {
    reset_sig_ = check_sig(buff, reset_name_, "varoldreset");
    // The reset signal is its own subscriber, with a news list apart from that of the data set.
    // round can therefore read it first and apply the drop flag to the value changes of the same
    // pass.
    buff->add_news_list(reset_sig_);
    buff->add_news_link(reset_sig_, reset_sig_);
  }
}

// ---- i_asdu_out_set ---------------------------------------------------------------------------

void tm_iec_out::add_asdu(uint16_t asdu_addr, tm_asdu_out* asdu) { asdus_.emplace(asdu_addr, asdu); }

// Several ASDU records may share one address, so an object address has to be unique across all of
// them, not just within one. Call this before the object is stored, otherwise the search finds the
// object itself. Without station parameters the limit is 16777215, the largest three-octet
// address.
void tm_iec_out::add_object(uint16_t asdu_addr, int object_addr) {
  const int top = params_ != nullptr ? iec_max_object_addr(*params_) : 16777215;
  check_par_int(object_addr, 1, top, "addr");
  auto range = asdus_.equal_range(asdu_addr);
  for (auto it = range.first; it != range.second; ++it) {
    if (!it->second->holds(object_addr)) continue;
    const std::string text = "Для ASDU с адресом " + std::to_string(asdu_addr) +
                             " уже есть объект информации с адресом " +
                             std::to_string(object_addr);
    it->second->raise_error_text(text.c_str());
  }
}

std::string tm_iec_out::name_prefix() {
  return (station_ != nullptr ? station_->data_set_name() : std::string()) + "O";
}

// ---- Helpers ----------------------------------------------------------------------------------

bool tm_iec_out::is_iec103() const { return params_ != nullptr && params_->dis != nullptr; }

// Decides what is queued for a client that is not connected. With wsend 1 these are single points,
// and double points unless the station is an IEC 103 one; with wsend 2 every type; with other
// values, or without an ASDU, nothing.
bool tm_iec_out::kept(const tm_asdu_out* asdu, int type) const {
  if (asdu == nullptr) return false;
  switch (asdu->wsend()) {
    case 1: return type == iec_kind::single_point || (type == iec_kind::double_point && !is_iec103());
    case 2: return true;
    default: return false;
  }
}

void tm_iec_out::log_warning(const std::string& text) {
  if (params_ != nullptr && params_->open_log() != nullptr) params_->open_log()->war(text);
}

void tm_iec_out::log_expiry(const std::string& name) {
  log_warning("=== Отмена отложенной передачи для клиента '" + name +
              "' - истек таймаут ожидания подключения" + k_line_end);
}

// The caller holds clients_lock_ and may use the returned pointer only while holding it, since
// expire and the eviction below erase records. Null means that max_clients records exist and all
// of them are connected.
tm_iec_out::iec_client* tm_iec_out::find_or_create(const std::string& name) {
  auto it = clients_.find(name);
  if (it != clients_.end()) return &it->second;
  if (name != pre_name_) {
    // The pre-buffer takes no client's place: with it present, max_clients + 1 records can exist.
    // The loop below also never picks it for eviction.
    size_t count = clients_.size() - (clients_.count(pre_name_) != 0 ? 1 : 0);
    if (count >= max_clients) {
      // Room is made by the absent client that has been away longest.
      auto oldest = clients_.end();
      for (auto c = clients_.begin(); c != clients_.end(); ++c) {
        if (c->first == pre_name_ || c->second.connected != 0) continue;
        if (oldest == clients_.end() ||
            c->second.absence_start < oldest->second.absence_start)
          oldest = c;
      }
      if (oldest == clients_.end()) return nullptr;
      log_expiry(oldest->first);
      clients_.erase(oldest);
    }
  }
  iec_client& c = clients_[name];
  if (name != pre_name_) {
    // A new record counts as absent from its creation until client_connect marks it connected, so
    // one that never connects expires like any other.
    set_now(c.absence_start);
    c.last_disconnection = c.absence_start;
  }
  return &c;
}

// Removes the oldest n entries of one type and keeps the books in step: in_flight must equal the
// sum of the hand-over counts of that type. Example: 10 entries, 6 in flight as hand-overs of 4
// and 2, n = 5. in_flight drops to 1, the first hand-over disappears and the second keeps a count
// of 1. Without this a later acknowledgement would delete entries that were never sent.
void tm_iec_out::erase_front(iec_client& c, uint8_t type, size_t n) {
  auto qi = c.queues.find(type);
  if (qi == c.queues.end()) return;
  out_queue& q = qi->second;
  if (n > q.entries.size()) n = q.entries.size();
  q.entries.erase(q.entries.begin(), q.entries.begin() + static_cast<std::ptrdiff_t>(n));
  // Hand-overs of this queue cover its front entries in send order: the oldest lose theirs
  // first.
  size_t flying = n < q.in_flight ? n : q.in_flight;
  q.in_flight -= flying;
  for (auto h = c.handovers.begin(); h != c.handovers.end() && flying > 0;) {
    if (h->type != type) {
      ++h;
      continue;
    }
    const size_t take = flying < h->count ? flying : h->count;
    h->count -= take;
    flying -= take;
    if (h->count == 0) {
      h = c.handovers.erase(h);
    } else {
      ++h;
    }
  }
}

// Empties the queues but leaves them in the map, which client_connect relies on when it decides
// about the pre-buffer. The returned count lets the caller log only when something was really
// dropped.
size_t tm_iec_out::clear_queues(iec_client& c) {
  size_t n = 0;
  for (auto& q : c.queues) {
    n += q.second.entries.size();
    q.second.entries.clear();
    q.second.in_flight = 0;
  }
  c.handovers.clear();
  return n;
}

// Turns entries in flight back into pending ones without deleting them. Acknowledgements can no
// longer arrive for a lost connection, so these entries are sent again on the next one.
void tm_iec_out::all_pending(iec_client& c) {
  for (auto& q : c.queues) q.second.in_flight = 0;
  c.handovers.clear();
}

size_t tm_iec_out::max_items(int kind, bool time_tag) const {
  // The payload of one frame as the engine reckons it, less the largest framing in front of the
  // ASDU (9 octets: an FT1.2 frame with a 4-octet link address; 104 takes 6): a hand-over then
  // fits one frame on every station kind.
  const int frame = params_ != nullptr && params_->max_len != 0 ? params_->max_len : 255;
  const int ca = params_ != nullptr && params_->asdu_len == 1 ? 1 : 2;
  const int cot = params_ != nullptr && params_->cause_len == 1 ? 1 : 2;
  int ioa = params_ != nullptr ? params_->ioa_len : 3;
  if (ioa < 1) ioa = 1;
  if (ioa > 3) ioa = 3;
  const int tag = time_tag ? (params_ != nullptr && params_->cp56 != 0 ? 7 : 3) : 0;
  const int element = iec_element_size(kind) + tag + ioa;
  // Example with a frame of 255 and two octets each for address and cause: 255 - 9 - 2 - 2 - 2 =
  // 240 octets of room. A one-octet element with a 7-octet time tag and a 3-octet object address
  // takes 11, so 240 / 11 gives 21 items.
  const int room = frame - 9 - 2 - ca - cot;
  int n = element > 0 && room > 0 ? room / element : 1;
  if (n < 1) n = 1;
  // The item count of an ASDU is a seven-bit field, hence 127. The lower bound of 1 keeps
  // spontaneous moving even when the computed room is too small.
  if (n > 127) n = 127;
  return static_cast<size_t>(n);
}

// ---- The round --------------------------------------------------------------------------------

void tm_iec_out::expire() {
  // Absence is measured on the tick clock, while the age of pre-buffer entries is measured on the
  // wall clock because it is compared with the time stamps of the values.
  const int64_t now = xq_tick();
  const int64_t wall = xq_time_ms();
  const int64_t limit_ms = old_t_ns_ / k_ms_ns;
  for (auto it = clients_.begin(); it != clients_.end();) {
    iec_client& c = it->second;
    if (it->first == pre_name_) {
      // The pre-buffer record itself never expires, only its entries do. With old_t = 1, entries
      // stamped more than 60000 ms ago go. The walk stops at the first younger entry, so an older
      // stamp behind it waits until that one has gone.
      for (auto& q : c.queues) {
        size_t n = 0;
        for (const queue_entry& e : q.second.entries) {
          if (e.value.time >= wall - limit_ms) break;
          ++n;
        }
        if (n > 0) erase_front(c, q.first, n);
      }
      ++it;
      continue;
    }
    if (c.connected != 0) {
      ++it;
      continue;
    }
    if (now - c.absence_start > old_t_ns_) {
      if (c.absence_start != c.last_disconnection) log_expiry(it->first);
      it = clients_.erase(it);
      continue;
    }
    ++it;
  }
}

// The caller holds clients_lock_. Runs in flight are removed whole, so more than the excess may
// go: with a limit of 100, 110 entries and a run of 12 in flight, all 12 are removed and the
// second pass has nothing left to do. Going from the highest type down spares the lowest types
// longest.
void tm_iec_out::trim() {
  const size_t limit = sz_buff_ > 0 ? static_cast<size_t>(sz_buff_) : 0;
  for (auto& kv : clients_) {
    iec_client& c = kv.second;
    const size_t total = total_entries(c);
    if (total <= limit) continue;
    const size_t excess = total - limit;
    size_t removed = 0;
    // Whole runs in flight first, from the highest type down.
    for (auto q = c.queues.rbegin(); q != c.queues.rend() && removed < excess; ++q) {
      const size_t n = q->second.in_flight;
      if (n == 0) continue;
      erase_front(c, q->first, n);
      removed += n;
    }
    // Then the oldest entries, from the highest type down.
    for (auto q = c.queues.rbegin(); q != c.queues.rend() && removed < excess; ++q) {
      size_t n = q->second.entries.size();
      // The subtraction cannot wrap below zero, because the loop runs only while removed is less
      // than excess.
      if (n > excess - removed) n = excess - removed;
      if (n == 0) continue;
      erase_front(c, q->first, n);
      removed += n;
    }
    log_warning("=== Переполнение буфера передачи клиента '" + kv.first +
                "', удалено сигналов: " + std::to_string(removed) + k_line_end);
  }
}

void tm_iec_out::round() {
  if (buff_ == nullptr) return;
  // 1. The drop flag follows the newest value of the reset signal.
  if (reset_sig_ != nullptr) {
    tm_news_ptr news = buff_->take_news(reset_sig_);
    // Without news the flag keeps its last state, so one change of the reset signal stays in force
    // until the next. Of several waiting changes only the last one counts.
    if (news.get() != nullptr && !news->empty()) {
      const muDS& v = news->back().val;
      drop_ = v.value != 0.0 && (v.status & (tm_status::_aIV | tm_status::_aUNC)) == 0 ? 1 : 0;
    }
  }
  // 2. and 3. Expiry and trimming.
  {
    // Trimming comes before the news is queued, so a queue may exceed sz_buff by the changes of
    // one pass until the next pass cuts it back.
    xq_mutex_guard g(clients_lock_);
    expire();
    trim();
  }
  // 4. News.
  tm_news_ptr news = buff_->take_news(this);
  if (news.get() == nullptr) return;
  tm_dig_list digs;
  for (const tUPD& item : *news) {
    // One news item serves each object bound to the signal, and every object decides separately,
    // with its own kind, aperture and last sent value.
    auto range = entries_.equal_range(item.sig);
    for (auto it = range.first; it != range.second; ++it) {
      iec_out_entry& e = it->second;
      tm_aperture* rec = e.record;
      const int type = rec->kind;
      muDS v = item.val;
      v.value = iec_quantise_value(v.value, type);
      digs.push_back(tm_dig_update{rec, v});
      muDS old;
      {
        xq_mutex_guard g(values_lock_);
        // The previous value has to be copied before the record is overwritten below, since the
        // status comparison needs both.
        old = rec->current;
      }
      // The aperture is checked against the last value queued, not the previous one, so slow drift
      // adds up. From a last_sent of 10.0, the steps 10.1, 10.2 and 10.3 are each compared with
      // 10.0 until one leaves the aperture. A change of the masked status bits, or a previous
      // value that was forced, counts regardless of the aperture.
      const bool counts =
          e.asdu->spor() != 0 &&
          ((v.status & k_iec_status_change_mask) != (old.status & k_iec_status_change_mask) ||
           (old.status & st_forced) != 0 ||
           (v.value != old.value && !aperture_within(*rec, e.last_sent, v.value)));
      {
        xq_mutex_guard g(values_lock_);
        rec->current = v;
      }
      if (!counts) continue;
      // Updated only for changes that count. Moving it on every change would hide a slow drift.
      e.last_sent = v.value;
      const bool keep = kept(e.asdu, type);
      xq_mutex_guard g(clients_lock_);
      for (auto& kv : clients_) {
        iec_client& c = kv.second;
        if (c.connected == 0 && !keep) continue;
        // While the drop flag is set, a client without data transfer loses its backlog and does
        // not get the new value either. Clients with transfer on are unaffected.
        if (c.transfer == 0 && drop_ != 0) {
          if (clear_queues(c) > 0)
            log_warning("=== Сброс буфера отложенной передачи для клиента '" + kv.first + "'");
          continue;
        }
        queue_entry q;
        q.asdu = e.asdu;
        q.addr = e.addr;
        q.value = v;
        c.queues[static_cast<uint8_t>(type)].entries.push_back(q);
      }
    }
  }
  buff_->put_dig_values(digs);
}

// ---- Start, stop and the thread -------------------------------------------------------------

void tm_iec_out::start() {
  if (buff_ == nullptr) return;
  {
    xq_mutex_guard g(clients_lock_);
    // stop_ being zero means the thread is already running, so a second start does nothing.
    if (stop_ == 0) return;
    stop_ = 0;
    // A start after a stop finds the records deleted: the pre-buffer is made again.
    if (prebuff_ != 0 && clients_.count(pre_name_) == 0) clients_[pre_name_];
  }
  // News that waited before the start supplies initial values. They are stored as current and as
  // last sent but not queued, so clients see only later changes as spontaneous data.
  tm_news_ptr news = buff_->take_news(this);
  if (news.get() != nullptr) {
    tm_dig_list digs;
    for (const tUPD& item : *news) {
      auto range = entries_.equal_range(item.sig);
      for (auto it = range.first; it != range.second; ++it) {
        {
          xq_mutex_guard g(values_lock_);
          it->second.record->current = item.val;
        }
        it->second.last_sent = item.val.value;
        digs.push_back(tm_dig_update{it->second.record, item.val});
      }
    }
    buff_->put_dig_values(digs);
  }
  if (!buff_->thread_group().start(&tm_iec_out::thread_entry, this)) {
    xq_mutex_guard g(clients_lock_);
    // If the thread could not be started the flag is set back, which lets a later start try again.
    stop_ = 1;
  }
}

void tm_iec_out::stop() {
  xq_mutex_guard g(clients_lock_);
  // Only raises the flag. The thread sees it after its current sleep and round, so client records
  // may still exist for a short while after this call returns.
  stop_ = 1;
}

bool tm_iec_out::stopped() {
  xq_mutex_guard g(clients_lock_);
  return stop_ != 0;
}

void* tm_iec_out::thread_entry(void* self) {
  tm_iec_out* d = static_cast<tm_iec_out*>(self);
  d->thread_body();
  d->buff_->thread_group().thread_exit();
}

void tm_iec_out::thread_body() {
  buff_->register_thread(name_prefix());
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    round();
    xq_mutex_guard g(clients_lock_);
    if (stop_ != 0) break;
  }
  // The guard inside the loop was released by the break, so taking the lock again does not
  // deadlock. Dropping the records here also discards undelivered entries.
  xq_mutex_guard g(clients_lock_);
  clients_.clear();
}

// ---- The engine's interface ------------------------------------------------------------------

void tm_iec_out::request(uint16_t asdu, const void* identity, iec_out_data& out) {
  // Adds one ASDU's current values to the answer. A group holds objects of one kind at consecutive
  // addresses, because a sequence (sq) transmits only the first address: objects 10, 11, 12 and 14
  // of one kind give the groups 10 to 12 and 14.
  auto fill = [&](tm_asdu_out* a) {
    auto& groups = out.asdus[a->asdu_addr()];
    iec_out_group* group = nullptr;
    int prev_addr = 0;
    xq_mutex_guard g(values_lock_);
    for (auto& ob : a->objects()) {
      const int kind = ob.second.kind;
      // A filter of 0 stands for everything except integrated totals, which are delivered only
      // when asked for by their kind.
      if (out.kind_filter == 0 ? kind == iec_kind::integrated_totals : kind != out.kind_filter)
        continue;
      if (group == nullptr || group->kind != kind || ob.first != prev_addr + 1) {
        iec_out_group fresh;
        fresh.kind = static_cast<uint8_t>(kind);
        fresh.time_tag = a->cyclt();
        fresh.sq = a->sq();
        fresh.cause = out.cause;
        group = &groups.emplace(static_cast<uint8_t>(kind), std::move(fresh))->second;
      }
      iec_value_item item;
      item.ioa = static_cast<uint32_t>(ob.first);
      item.value = ob.second.current;
      group->values.push_back(item);
      prev_addr = ob.first;
    }
    // The index operator above created the map element even if no object matched; an empty one is
    // taken out again so that the engine does not find an ASDU without values.
    if (groups.empty()) out.asdus.erase(a->asdu_addr());
  };
  // An identity takes precedence over the address. With neither given, the values of all ASDUs are
  // delivered.
  if (identity != nullptr) {
    for (auto& kv : asdus_) {
      if (kv.second->identity_key() == identity) fill(kv.second);
    }
    return;
  }
  if (asdu != 0) {
    auto range = asdus_.equal_range(asdu);
    for (auto it = range.first; it != range.second; ++it) fill(it->second);
    return;
  }
  for (auto& kv : asdus_) fill(kv.second);
}

void tm_iec_out::spontaneous(iec_out_data& out) {
  if (out.client == nullptr) return;
  xq_mutex_guard g(clients_lock_);
  auto ci = clients_.find(*out.client);
  // A client must have a record already; unlike client_connect, this call does not create one.
  if (ci == clients_.end()) return;
  iec_client& c = ci->second;
  if (!out.asdus.empty()) {
    // The rest of the last hand-over goes out in this frame: it counts as acknowledged only
    // with this frame.
    if (!c.handovers.empty()) c.handovers.back().send_number = out.send_number;
    return;
  }
  if (c.queues.empty()) return;
  // Confirm what the peer has acknowledged.
  while (!c.handovers.empty()) {
    const handover& h = c.handovers.front();
    // The signed 16-bit difference keeps the order across a wrap of the counter. Acknowledgement 2
    // for send number 65534 gives 4, so the hand-over is confirmed; acknowledgement 5 for send
    // number 6 gives -1, and the loop stops because later hand-overs are newer still.
    if (static_cast<int16_t>(static_cast<uint16_t>(out.ack_number - h.send_number)) < 0) break;
    out_queue& q = c.queues[h.type];
    size_t n = h.count;
    if (n > q.entries.size()) n = q.entries.size();
    // Entries in flight are at the front of their queue in send order, so the oldest hand-over of
    // a type always matches its first entries. The size limit guards the erase against a count
    // larger than the queue.
    q.entries.erase(q.entries.begin(), q.entries.begin() + static_cast<std::ptrdiff_t>(n));
    q.in_flight = q.in_flight > n ? q.in_flight - n : 0;
    c.handovers.pop_front();
  }
  // The next run: the lowest type with pending entries.
  for (auto& kv : c.queues) {
    out_queue& q = kv.second;
    // Entries below in_flight are already sent and waiting for an acknowledgement. Higher types
    // wait as long as a lower type has something pending.
    if (q.entries.size() <= q.in_flight) continue;
    const queue_entry& first = q.entries[q.in_flight];
    const bool tag = first.asdu->spor() == 2;
    const uint16_t address = first.asdu->asdu_addr();
    iec_out_group group;
    group.kind = kv.first;
    group.time_tag = tag ? 1 : 0;
    group.sq = 0;
    group.cause = out.cause;
    const size_t most = max_items(kv.first, tag);
    size_t n = 0;
    for (size_t i = q.in_flight; i < q.entries.size() && n < most; ++i, ++n) {
      const queue_entry& e = q.entries[i];
      // One hand-over has one time-tag setting and one ASDU address, so the run ends at the first
      // entry that differs. Skipping that entry and going on would break the send order and the
      // rule that entries in flight are contiguous.
      if ((e.asdu->spor() == 2) != tag || e.asdu->asdu_addr() != address) break;
      iec_value_item item;
      item.ioa = static_cast<uint32_t>(e.addr);
      item.value = e.value;
      group.values.push_back(item);
    }
    out.asdus[address].emplace(kv.first, std::move(group));
    // The entries stay in the queue and are only marked as in flight. The hand-over records how
    // many of them the acknowledgement of this send number will release.
    q.in_flight += n;
    handover h;
    h.send_number = out.send_number;
    h.type = kv.first;
    h.count = n;
    c.handovers.push_back(h);
    return;
  }
}

bool tm_iec_out::client_connect(const std::string& client) {
  xq_mutex_guard g(clients_lock_);
  iec_client* c = find_or_create(client);
  // A second connection under a name that is already connected is refused, as is a new name when
  // no room can be made.
  if (c == nullptr || c->connected != 0) return false;
  c->connected = 1;
  c->transfer = default_transfer_;
  // The test is for a map without queues, not for queues without entries. A returning client whose
  // backlog was fully delivered still has its empty queues and does not receive the pre-buffer
  // again. The entries are copied, so the pre-buffer remains available to the next new client.
  if (prebuff_ != 0 && c->queues.empty() && client != pre_name_) {
    auto pre = clients_.find(pre_name_);
    if (pre != clients_.end()) {
      for (const auto& q : pre->second.queues) {
        out_queue copy;
        copy.entries = q.second.entries;
        c->queues.emplace(q.first, std::move(copy));
      }
    }
  }
  all_pending(*c);
  return true;
}

void tm_iec_out::client_leave(const std::string& client) {
  xq_mutex_guard g(clients_lock_);
  iec_client* c = find_or_create(client);
  if (c == nullptr) return;
  c->connected = 0;
  const int64_t now = xq_tick();
  // Disconnections that follow each other within the window count as one absence. With a window W,
  // leaving at 0, at 0.5 W and at 1.2 W keeps the start at 0, so brief reconnections do not
  // restart the old_t period.
  if (now - c->last_disconnection < absence_window_ns_) {
    c->last_disconnection = now;
  } else {
    c->absence_start = now;
    c->last_disconnection = now;
  }
  all_pending(*c);
  for (auto& q : c->queues) {
    if (q.second.entries.empty()) continue;
    if (!kept(q.second.entries.front().asdu, q.first)) q.second.entries.clear();
  }
}

// Returns a cause of transmission as the standard numbers them: 7 confirms the activation, 46 is
// an unknown common address, 47 an unknown object address, and 0x40 is the negative bit, so a
// refusal is 0x47. A command of the wrong kind is also answered with 47. Callers may use the
// record only when the result is 7.
uint16_t tm_iec_out::command_lookup(uint16_t asdu, const iec_value_item& cmd, int kind,
                                    tm_aperture*& record) {
  record = nullptr;
  auto range = asdus_.equal_range(asdu);
  if (range.first == range.second) return 46;
  for (auto it = range.first; it != range.second && record == nullptr; ++it) {
    auto found = it->second->commands().find(static_cast<int>(cmd.ioa));
    if (found != it->second->commands().end()) record = &found->second;
  }
  if (record == nullptr || record->kind != kind) {
    record = nullptr;
    return 47;
  }
  if (buff_ == nullptr || !buff_->check_command(record->sig, cmd.value)) return 0x40 | 7;
  return 7;
}

uint16_t tm_iec_out::select(const std::string& client, uint16_t asdu, const iec_value_item& cmd,
                            int kind) {
  tm_aperture* record = nullptr;
  const uint16_t cause = command_lookup(asdu, cmd, kind, record);
  // A select that fails the lookup returns before the client record is touched, so an earlier
  // selection stays valid.
  if (cause != 7) return cause;
  xq_mutex_guard g(clients_lock_);
  iec_client* c = find_or_create(client);
  if (c == nullptr) return 0x40 | 7;
  // A client has one selection at a time; a new one replaces the old and restarts its lifetime.
  c->selected = record;
  c->selected_kind = kind;
  c->selected_value = cmd.value.value;
  c->selected_at = xq_tick();
  return 7;
}

uint16_t tm_iec_out::execute(const std::string& client, uint16_t asdu, const iec_value_item& cmd,
                             int kind) {
  tm_aperture* record = nullptr;
  uint16_t cause = command_lookup(asdu, cmd, kind, record);
  tm_upd_pack pack;
  {
    xq_mutex_guard g(clients_lock_);
    iec_client* c = find_or_create(client);
    tm_aperture* taken = nullptr;
    int taken_kind = 0;
    double taken_value = 0.0;
    int64_t taken_at = 0;
    if (c != nullptr) {
      taken = c->selected;
      taken_kind = c->selected_kind;
      taken_value = c->selected_value;
      taken_at = c->selected_at;
      // The selection is used up by any execute, even one that is refused, so each select allows
      // at most one attempt.
      c->selected = nullptr;
    }
    if (cause != 7) return cause;
    // The execute must repeat the select exactly: same record, kind and value, within
    // selection_life_ns. Only records with the k_iec_cmd_se flag require this; others are executed
    // directly.
    const bool selected = taken == record && taken_kind == kind &&
                          taken_value == cmd.value.value &&
                          xq_tick() - taken_at <= selection_life_ns;
    if (record == nullptr || ((record->flags & k_iec_cmd_se) != 0 && !selected))
      return 0x40 | 7;
    record->current = cmd.value;
    push_dig_update(pack, record);
  }
  // buff_ cannot be null here, because command_lookup answers 0x47 without a buffer and that has
  // already returned above.
  buff_->put_updates(pack);
  return 7;
}

int tm_iec_out::set_clock(int64_t ms) {
  if (buff_ == nullptr) return 0;
  if (buff_->engine().time_source() != 2) return 0;
  return xq_time_set_system(ms) ? 1 : 0;
}

void tm_iec_out::link_state(const std::string& client, int started) {
  xq_mutex_guard g(clients_lock_);
  auto it = clients_.find(client);
  // Unknown names are ignored, so a late state report does not bring back a record that has
  // expired.
  if (it != clients_.end()) it->second.transfer = started != 0 ? 1 : 0;
}

void tm_iec_out::set_default_transfer(int state) {
  xq_mutex_guard g(clients_lock_);
  // Takes effect at the next client_connect; clients already connected keep their own state.
  default_transfer_ = state != 0 ? 1 : 0;
}

bool tm_iec_out::any_transfer() {
  xq_mutex_guard g(clients_lock_);
  for (const auto& kv : clients_) {
    if (kv.second.transfer != 0) return true;
  }
  return false;
}

// ---- Read-outs --------------------------------------------------------------------------------

size_t tm_iec_out::client_count() {
  xq_mutex_guard g(clients_lock_);
  // The pre-buffer is included in the count when it exists.
  return clients_.size();
}

bool tm_iec_out::has_client(const std::string& name) {
  xq_mutex_guard g(clients_lock_);
  return clients_.count(name) != 0;
}

size_t tm_iec_out::queued(const std::string& name) {
  xq_mutex_guard g(clients_lock_);
  auto it = clients_.find(name);
  // Entries handed over but not yet acknowledged are still included; in_flight gives their share.
  return it != clients_.end() ? total_entries(it->second) : 0;
}

size_t tm_iec_out::queued(const std::string& name, uint8_t type) {
  xq_mutex_guard g(clients_lock_);
  auto it = clients_.find(name);
  if (it == clients_.end()) return 0;
  auto q = it->second.queues.find(type);
  return q != it->second.queues.end() ? q->second.entries.size() : 0;
}

size_t tm_iec_out::in_flight(const std::string& name) {
  xq_mutex_guard g(clients_lock_);
  auto it = clients_.find(name);
  if (it == clients_.end()) return 0;
  size_t n = 0;
  for (const auto& q : it->second.queues) n += q.second.in_flight;
  return n;
}
