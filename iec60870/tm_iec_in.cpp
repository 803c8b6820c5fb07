#include "iec60870/tm_iec_in.h"

#include <cstring>
#include <iterator>

#include "core/tm_registry.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "iec60870/iec_coding.h"
#include "iec60870/tm_iec.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"

using namespace xqKIT;

namespace {
const component_registration reg_iec_in("iecIn", &tm_make_component<tm_iec_in>);

// A return signal in one of these states never counts as following its command.
constexpr uint32_t k_return_unsure = tm_status::_aIV | tm_status::_aUNC;

// One busy flag per data set, but one lock for all of them: a station takes the flag before it
// makes an engine, the engine gives it back when it ends, possibly on another thread.
xq_mutex& busy_lock() {
  static xq_mutex lock;
  return lock;
}
}  // namespace

tm_iec_in::tm_iec_in(tm_ref* parent) : tm_ref(parent) { scan_pos_ = rets_.end(); }

tm_iec_in::~tm_iec_in() = default;

void tm_iec_in::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  t103_read_ = attrs.get_int("in_t103");
  zonet_read_ = attrs.get_int("zonet");
  dayl_read_ = attrs.get_int("dayl");
  tret_read_ = attrs.get_int_def("tret", 1000);
}

void tm_iec_in::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase == 1) {
    params_ = iec_data_set_station(*this, require_parent(), station_);
    station_->attach_in(this);
    buff_ = buff;
    check_par_int(t103_read_, -2, 1440, "in_t103");
    check_par_int(zonet_read_, -11, 13, "zonet");
    check_par_int(dayl_read_, 0, 1, "dayl");
    params_->sync_period = t103_read_;
    params_->zone_in = zonet_read_;
    params_->summer_in = static_cast<uint8_t>(dayl_read_);
    if (std::strcmp(type_name(), "iecIn") == 0) {
      check_par_int(tret_read_, 50, 60000, "tret");
      tret_ = static_cast<int64_t>(tret_read_) * 1000000;
    }
    return;
  }
  if (phase != 2) return;
  if (asdus_.empty())
    raise_error("Добавьте '" + component_display_name("asduIn") + "' в ");
  // The first scan starts afresh.
  scan_pos_ = rets_.end();
  for (auto& a : asdus_) {
    tm_asdu_in* asdu = a.second;
    for (int addr : asdu->command_addrs()) {
      auto rec = asdu->commands().find(addr);
      if (rec == asdu->commands().end()) continue;
      tm_aperture* record = &rec->second;
      tm_sig* sig = record->sig;
      if (cmds_.count(sig) == 0) buff->news_links().insert({sig, sub()});
      cmd_entry e;
      e.addr = addr;
      e.record = record;
      e.asdu = a.first;
      cmds_.insert({sig, e});
    }
  }
  if (!cmds_.empty()) buff->add_news_list(sub());
}

void tm_iec_in::add_asdu(uint16_t asdu_addr, tm_asdu_in* asdu) {
  if (asdus_.count(asdu_addr) != 0)
    raise_error("Уже есть ASDU с адресом " + std::to_string(asdu_addr));
  asdus_[asdu_addr] = asdu;
}

std::string tm_iec_in::name_prefix() {
  return (station_ != nullptr ? station_->data_set_name() : std::string()) + "I";
}

void tm_iec_in::add_return_pair(tm_sig* command, tm_sig* ret) { rets_.emplace(command, ret); }

// ---- Values from the remote station ----------------------------------------------------------

void tm_iec_in::values(int kind, uint16_t asdu, iec_value_list& items) {
  auto a = asdus_.find(asdu);
  if (a == asdus_.end() || buff_ == nullptr) return;
  std::map<int, tm_aperture>& objects = a->second->objects();
  tm_upd_pack pack;
  {
    xq_mutex_guard guard(values_lock_);
    for (const iec_value_item& item : items) {
      if (item.ioa > 0x7FFFFFFFu) continue;
      auto o = objects.find(static_cast<int>(item.ioa));
      if (o == objects.end()) continue;
      tm_aperture& rec = o->second;
      if (rec.kind != kind) continue;
      const muDS& v = item.value;
      const bool has_timeout = rec.sig != nullptr && rec.sig->timeout_ns() != 0;
      // A value that is not a number never equals the record's: it is always passed on.
      const bool changed = v.value != rec.current.value ||
                           ((v.status ^ rec.current.status) & k_iec_status_change_mask) != 0 ||
                           (rec.current.status & st_forced) != 0;
      if (!has_timeout && !changed) continue;
      copy_value_record(v, rec.current);
      push_dig_update(pack, &rec);
    }
  }
  buff_->put_updates(pack);
}

void tm_iec_in::invalidate() {
  if (buff_ == nullptr) return;
  const int64_t now = xq_time_ms();
  tm_upd_pack pack;
  {
    xq_mutex_guard guard(values_lock_);
    for (auto& a : asdus_) {
      for (auto& o : a.second->objects()) {
        tm_aperture& rec = o.second;
        rec.current.status |= tm_status::_aIV;
        rec.current.time = now;
        push_dig_update(pack, &rec);
      }
    }
  }
  buff_->put_updates(pack);
}

// ---- The busy flag ------------------------------------------------------------------------------

bool tm_iec_in::take() {
  xq_mutex_guard guard(busy_lock());
  if (busy_ != 0) return false;
  busy_ = 1;
  return true;
}

void tm_iec_in::release() {
  xq_mutex_guard guard(busy_lock());
  busy_ = 0;
}

// ---- Start --------------------------------------------------------------------------------------

void tm_iec_in::start() {
  if (cmds_.empty() || buff_ == nullptr) {
    set_now(last_);
    return;
  }
  // Changes of the command signals from before the start are no commands to send; an item half
  // served before a stop leaves no entry marked. The engine may already ask for commands.
  tm_lock_guard news(buff_->news_mutex(), tm_lock::news);
  tm_upd_list* list = buff_->news_list_locked(sub());
  if (list != nullptr) list->clear();
  for (auto& kv : cmds_) kv.second.sent = 0;
  set_now(last_);
}

bool iec_tutp_value(uint8_t mode, double value, double& sent) {
  switch (mode) {
    case iec_tutp::value: sent = value; return true;
    case iec_tutp::non_zero: sent = value; return value != 0.0;
    case iec_tutp::zero_as_one: sent = 1.0; return value == 0.0;
    case iec_tutp::always_one: sent = 1.0; return true;
    default: sent = 0.0; return true;
  }
}

// ---- Commands to the remote station ---------------------------------------------------------

void tm_iec_in::fill_command(const cmd_entry& e, double value, iec_cmd_item& cmd) {
  const tm_aperture& rec = *e.record;
  cmd.value = iec_quantise_command(value, rec.kind);
  cmd.select = (rec.flags & k_iec_cmd_se) != 0 ? 1 : 0;
  cmd.ioa = static_cast<uint32_t>(e.addr);
  cmd.asdu = e.asdu;
  const int zone = params_ != nullptr ? params_->zone_in : 0;
  iec_cp56_write(cmd.time, xq_time_ms(), iec_tag_shift_ms(iec_zone_offset_ms(zone)));
  cmd.time_len = 7;
  cmd.kind = static_cast<uint8_t>(rec.kind);
  cmd.time_tag = (rec.flags & k_iec_cmd_tudt) != 0 ? 1 : 0;
}

int tm_iec_in::serve_news(iec_cmd_item& cmd, tm_dig_list& digs) {
  tm_upd_list* list = buff_->news_list_locked(sub());
  if (list == nullptr) return -1;
  while (!list->empty()) {
    tUPD& item = list->front();
    auto range = cmds_.equal_range(item.sig);
    if (range.first == range.second) {
      list->pop_front();
      continue;
    }
    // A change of the command signal: its repetitions start again.
    for (auto it = range.first; it != range.second; ++it) {
      it->second.repeats = 0;
      it->second.given_up = 0;
    }
    auto chosen = range.second;
    double value = 0.0;
    for (auto it = range.first; it != range.second; ++it) {
      cmd_entry& e = it->second;
      if (e.sent != 0) continue;
      e.sent = 1;
      if (iec_tutp_value(e.record->mode, item.val.value, value)) {
        chosen = it;
        break;
      }
    }
    if (chosen == range.second) {
      for (auto it = range.first; it != range.second; ++it) it->second.sent = 0;
      list->pop_front();
      return 0;
    }
    cmd_entry& e = chosen->second;
    muDS current = item.val;
    current.value = value;
    copy_value_record(current, e.record->current);
    tupd_push_holder(digs, e.record);
    fill_command(e, value, cmd);
    auto next = std::next(chosen);
    if (next == range.second) {
      // Every command of the signal was served: the item is done.
      for (auto it = range.first; it != range.second; ++it) it->second.sent = 0;
      list->pop_front();
    }
    return 1;
  }
  return -1;
}

bool tm_iec_in::scan_returns(iec_cmd_item& cmd, tm_dig_list& digs, std::string& warning) {
  if (rets_.empty()) return false;
  const int64_t now = xq_tick();
  if (now - last_ <= tret_) return false;
  if (scan_pos_ == rets_.end()) {
    last_ = now;
    scan_pos_ = rets_.begin();
  } else {
    ++scan_pos_;
  }
  for (; scan_pos_ != rets_.end(); ++scan_pos_) {
    tm_sig* sig = scan_pos_->first;
    tm_sig* ret = scan_pos_->second;
    auto found = cmds_.find(sig);
    if (found == cmds_.end()) return false;
    cmd_entry& e = found->second;
    muDS command;
    bool differs = false;
    {
      tm_lock_guard calc(buff_->calc_mutex(), tm_lock::calc);
      command = sig->current;
      differs = (ret->current.status & k_return_unsure) != 0 ||
                ret->current.value != command.value;
    }
    // The command as its value mode sends it: a mode that sends nothing for this value has
    // nothing to repeat, and the record holds the value as sent, not the signal's.
    double sent = 0.0;
    if (!iec_tutp_value(e.record->mode, command.value, sent)) continue;
    differs = differs || sent != e.record->current.value;
    if (!differs || e.given_up != 0) continue;
    if (e.repeats >= max_repeats) {
      // The return signal did not follow the last repetition either: the pair rests until the
      // command signal changes again.
      e.given_up = 1;
      warning = sig->ident + ": ответный сигнал " + ret->ident +
                " не последовал за командой после " + std::to_string(max_repeats) + " повторов";
      continue;
    }
    ++e.repeats;
    command.value = sent;
    copy_value_record(command, e.record->current);
    tupd_push_holder(digs, e.record);
    fill_command(e, sent, cmd);
    return true;
  }
  return false;
}

int tm_iec_in::next_command(iec_cmd_item& cmd) {
  if (cmds_.empty() || buff_ == nullptr) return 0;
  tm_dig_list digs;
  std::string warning;
  int result = 0;
  {
    tm_lock_guard news(buff_->news_mutex(), tm_lock::news);
    const int served = serve_news(cmd, digs);
    if (served >= 0) {
      result = served;
      if (served > 0) set_now(last_);
    } else {
      result = scan_returns(cmd, digs, warning) ? 1 : 0;
    }
  }
  // Written with no lock held: the log's file must not stall the delivery of news.
  if (!warning.empty() && params_ != nullptr && params_->open_log() != nullptr)
    params_->open_log()->war(warning);
  buff_->put_dig_values(digs);
  return result;
}
