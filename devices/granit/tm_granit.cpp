// The Granit controlled station, its groups and items: configuration, value thread, commands.
#include "devices/granit/tm_granit.h"

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "channels/tm_port.h"
#include "core/tm_helpers.h"
#include "core/tm_registry.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"

using namespace xqKIT;
using granit::item_kind;

namespace {
// Each of these constants does its work in its constructor, so nothing below refers to them by
// name. Dropping one takes its element out of the registry.
const component_registration reg_station(tm_granit::element_name(), &tm_make_component<tm_granit>);
const component_registration reg_tss(tm_granit_TSs::element_name(),
                                     &tm_make_component<tm_granit_TSs>);
const component_registration reg_tis(tm_granit_TIs::element_name(),
                                     &tm_make_component<tm_granit_TIs>);
const component_registration reg_tus(tm_granit_TUs::element_name(),
                                     &tm_make_component<tm_granit_TUs>);
const component_registration reg_ts(tm_granit_ts::element_name(), &tm_make_component<tm_granit_ts>);
const component_registration reg_ti(tm_granit_ti::element_name(), &tm_make_component<tm_granit_ti>);
const component_registration reg_tu(tm_granit_tu::element_name(), &tm_make_component<tm_granit_tu>);
const protocol_name_registration module_granit("granit");

// A change of a signal can wait up to about this long before it reaches the block images, and
// stop() is noticed with the same delay.
constexpr auto k_follow_period = std::chrono::milliseconds(100);

// Object takes bits 0 to 7, group bits 8 to 15 and block the bits above: block 1, group 3, object
// 2 gives 0x010302. Keys stay distinct only while object and group are below 256.
uint32_t tu_key(int block, int group, int object) {
  return static_cast<uint32_t>(object) | static_cast<uint32_t>(group) << 8 |
         static_cast<uint32_t>(block) << 16;
}

// The engine for one connection: the channel deletes the handle, the engine stays with the
// station. The port's passive container never passes stopped() on to its children, so the end
// of the connection is taken from the handle's deletion too.
class granit_handle : public xq_buf_parser {
 public:
  // The same engine served the connection before this one, so restart() has to come before the
  // first byte is received.
  explicit granit_handle(tm_granit& station) : station_(station), engine_(station.engine()) {
    engine_.restart();
  }
  // The engine is stopped before handle_gone() frees the slot. In the other order a new handle
  // could restart the engine and then have it stopped by this one.
  ~granit_handle() override {
    if (!stopped_) engine_.stopped();
    station_.handle_gone();
  }
  uint8_t* recv_buf() override { return engine_.recv_buf(); }
  int recv_space() override { return engine_.recv_space(); }
  int process(int n) override { return engine_.process(n); }
  uint8_t* send_buf() override { return engine_.send_buf(); }
  int send_len() override { return engine_.send_len(); }
  void sent() override { engine_.sent(); }
  xq_log* dump_log() override { return engine_.dump_log(); }
  void set_speed(int baud) override { engine_.set_speed(baud); }
  int timeout_ms() override { return engine_.timeout_ms(); }
  // The flag keeps the destructor from stopping the engine a second time.
  void stopped() override {
    stopped_ = true;
    engine_.stopped();
  }

 private:
  tm_granit& station_;
  // Belongs to the station, so the handle must be deleted before the station is.
  granit::engine& engine_;
  bool stopped_ = false;
};
}  // namespace

// ---- Groups -----------------------------------------------------------------------------------

void tm_granit_VLs::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  grafb_ = attrs.get_int("grafb");
}

// The derived checks call this first and use station() right after it, so station_ has to be set
// and its type checked here.
void tm_granit_VLs::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  check_par_int(grafb_, 0, 15, "grafb");
  station_ = require_container()->as_granit();
  check_parent_type(station_, tm_granit::element_name());
}

// The block must exist before the items of the group take positions in it, so in phase 1 the group
// is checked ahead of its items.
void tm_granit_TSs::check(int phase, tm_buff* buff) {
  tm_granit_VLs::check(phase, buff);
  if (phase == 1) station()->add_block(afb(), item_kind::ts);
}

void tm_granit_TIs::read(xq_xml_attrs& attrs) {
  tm_granit_VLs::read(attrs);
  if (!is_ref_element(attrs)) return;
  grex_ = attrs.get_int("grex");
}

// grex fixes the kind for the whole block: 0 gives ti, 1 gives ti_ext. The items pass the same
// kind through extended() when they add their values.
void tm_granit_TIs::check(int phase, tm_buff* buff) {
  tm_granit_VLs::check(phase, buff);
  if (phase != 1) return;
  check_par_int(grex_, 0, 1, "grex");
  station()->add_block(afb(), grex_ != 0 ? item_kind::ti_ext : item_kind::ti);
}

void tm_granit_TUs::read(xq_xml_attrs& attrs) {
  tm_granit_VLs::read(attrs);
  if (!is_ref_element(attrs)) return;
  grblok_ = attrs.get_int("grblok");
  grgr_ = attrs.get_int("grgr");
}

// No block is added to the images here. The grafb of a command group is only the number that
// command() hands back for the receipt.
void tm_granit_TUs::check(int phase, tm_buff* buff) {
  tm_granit_VLs::check(phase, buff);
  if (phase != 1) return;
  check_par_int(grblok_, 1, 2, "grblok");
  check_par_int(grgr_, 1, 16, "grgr");
}

// ---- Items ------------------------------------------------------------------------------------

void tm_granit_vl::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  sig_name_ = attrs.get_str("sig");
}

std::string tm_granit_vl::display_name() { return sig_name_ + " " + tm_ref::display_name(); }

void tm_granit_ts::check(int phase, tm_buff* buff) {
  tm_granit_vl::check(phase, buff);
  if (phase != 1) return;
  tm_granit_TSs* group = require_container()->as_granit_TSs();
  check_parent_type(group, tm_granit_TSs::element_name());
  tm_sig* sig = check_sig(buff, sig_name_, "sig");
  group->station()->add_value(group->afb(), item_kind::ts, sig, 0.0, buff);
}

void tm_granit_ti::read(xq_xml_attrs& attrs) {
  tm_granit_vl::read(attrs);
  if (!is_ref_element(attrs)) return;
  // The dead band is a distance, so the sign is dropped: -0.5 works as 0.5.
  mbf_ = std::fabs(attrs.get_double("mbf"));
}

void tm_granit_ti::check(int phase, tm_buff* buff) {
  tm_granit_vl::check(phase, buff);
  if (phase != 1) return;
  tm_granit_TIs* group = require_container()->as_granit_TIs();
  check_parent_type(group, tm_granit_TIs::element_name());
  tm_sig* sig = check_sig(buff, sig_name_, "sig");
  group->station()->add_value(group->afb(),
                              group->extended() ? item_kind::ti_ext : item_kind::ti, sig, mbf_,
                              buff);
}

// The item carries no object number of its own. add_command() takes the next one from the group,
// so the order of the items decides which object each one answers to.
void tm_granit_tu::check(int phase, tm_buff* buff) {
  tm_granit_vl::check(phase, buff);
  if (phase != 1) return;
  tm_granit_TUs* group = require_container()->as_granit_TUs();
  check_parent_type(group, tm_granit_TUs::element_name());
  tm_sig* sig = check_sig(buff, sig_name_, "sig");
  group->station()->add_command(*group, sig, buff);
}

// ---- The station ------------------------------------------------------------------------------

tm_granit::tm_granit(tm_ref* parent)
    : tm_ref_ok(parent), engine_(blocks_, mutex_, *this) {}

tm_granit::~tm_granit() { log_.close(); }

void tm_granit::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  kp_ = attrs.get_int("kp");
  log_mode_ = attrs.get_int("log");
  log_sz_ = attrs.get_int("log_sz");
  log_dd_ = attrs.get_int("log_dd");
}

// Phase 1 opens the log and attaches the station to its port. Phase 2 resets the current group,
// which makes sense only after the children have added their blocks and positions in phase 1.
void tm_granit::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase == 2) {
    xq_mutex_guard g(mutex_);
    blocks_.reset_current();
    return;
  }
  if (phase != 1) return;
  check_par_int(log_mode_, 0, 2, "log");
  check_par_int(log_sz_, 1, 10000, "log_sz");
  check_par_int(log_dd_, 0, 3, "log_dd");
  if (log_mode_ != 0) log_open_ = component_log_open(log_, var_ok(), log_mode_, log_sz_, buff);
  // With log mode 0 or a log that did not open the engine gets a null pointer, the same answer
  // that log() gives.
  engine_.set_log(log_open_ ? &log_ : nullptr, log_dd_);
  tm_ref* p = require_parent();
  tm_port* port = p->as_port();
  check_parent_type(port, tm_port::element_name());
  check_par_int(kp_, 1, 128, "kp");
  // The engine has its checked address before the port learns of the station.
  engine_.set_address(kp_);
  port->attach(this, false, kp_, this, false);
}

// TS and TI groups share one range of block numbers, so a TI group with the grafb of an existing
// TS group is refused as well.
void tm_granit::add_block(int afb, item_kind kind) {
  if (!blocks_.add_block(afb, kind)) raise_error("АФБ " + std::to_string(afb) + " уже есть");
}

// Positions follow the order of the calls: the tenth TS item of block 0 gets position 9, and the
// 65th is refused because a TS block holds 64. The code after the test relies on raise_error() not
// returning, since -1 must not get into the key.
void tm_granit::add_value(int afb, item_kind kind, tm_sig* sig, double dead_band, tm_buff* buff) {
  const int position = blocks_.add_position(afb, kind);
  if (position < 0) {
    raise_error("Для АФБ " + std::to_string(afb) + " максимальное количество регистров " +
                std::to_string(granit::blocks::limit(kind)));
  }
  const uint32_t key = granit::value_key(afb, position);
  std::unique_ptr<value_record> rec(new value_record());
  aperture_init(rec->state, static_cast<int32_t>(kind), sig, dead_band);
  rec->state.ident = "_" + var_ok() + "_" + std::to_string(afb) + "_" + std::to_string(position);
  rec->state.current = muDS{0.0, 0, 0, 0};
  rec->kind = kind;
  // Taken before the move, which leaves rec empty. The record itself stays where it is on the
  // heap, so the address of its state given to the buffer remains good while values_ holds it.
  value_record& r = *rec;
  values_[key] = std::move(rec);
  if (buff != nullptr) buff->add_dig_item(&r.state);
  // One signal may feed several items, each with its own key; apply() visits them all.
  links_.emplace(sig, key);
  // The image starts from the same 0.0 as the record, so the first comparison in apply() is made
  // against what the image holds.
  blocks_.write(key, kind, 0.0);
  if (buff != nullptr) buff->add_news_link(sig, this);
}

void tm_granit::add_command(tm_granit_TUs& group, tm_sig* sig, tm_buff* buff) {
  const int object = group.next_object();
  const uint32_t key = tu_key(group.block(), group.group(), object);
  // Two command groups may name the same block and group. The clash shows only here, when both
  // arrive at the same object number.
  if (commands_.count(key) != 0) {
    raise_error("ТУ (блок " + std::to_string(group.block()) + ", группа " +
                std::to_string(group.group()) + ", объект " + std::to_string(object) +
                ") уже есть");
  }
  std::unique_ptr<command_record> rec(new command_record());
  rec->state.ident = "_" + var_ok() + "_" + std::to_string(group.block()) + "g" +
                     std::to_string(group.group()) + "_" + std::to_string(object);
  rec->state.current = muDS{0.0, 0, 0, 0};
  rec->state.sig = sig;
  rec->afb = group.afb();
  command_record& r = *rec;
  commands_[key] = std::move(rec);
  if (buff != nullptr) buff->add_dig_item(&r.state);
}

// Gives null for an unknown key. The pointer is to the live record, not to a copy.
const tm_dig* tm_granit::value_state(uint32_t key) const {
  const auto it = values_.find(key);
  return it != values_.end() ? &it->second->state : nullptr;
}

const tm_dig* tm_granit::command_state(uint32_t key) const {
  const auto it = commands_.find(key);
  return it != commands_.end() ? &it->second->state : nullptr;
}

void tm_granit::start() {
  {
    xq_mutex_guard g(mutex_);
    // A second start() while the station runs ends here, so there is never a second thread on the
    // same subscription.
    if (!stopped_) return;
    stopped_ = false;
  }
  // reset_ok takes the thread group's lock, never taken under mutex_.
  reset_ok(false);
  if (buff() == nullptr) return;
  if (!buff()->thread_group().start(&tm_granit::thread_entry, this)) {
    xq_mutex_guard g(mutex_);
    // Undone so that a later start() can try again.
    stopped_ = true;
  }
}

// Only asks the thread to end and does not wait for it. The thread still uses the station and its
// buffer until thread_exit(), so both must outlive it.
void tm_granit::stop() {
  xq_mutex_guard g(mutex_);
  stopped_ = true;
}

void* tm_granit::thread_entry(void* self) {
  tm_granit* s = static_cast<tm_granit*>(self);
  s->thread_body();
  s->buff()->thread_group().thread_exit();
}

void tm_granit::thread_body() {
  buff()->register_thread(var_ok());
  buff()->subscribe(this);
  // Ends the subscription however this function is left. The inner lock goes out of scope first,
  // so on return mutex_ is already free when the guard runs.
  news_unsubscribe_guard guard(this, buff());
  // The items are linked for changes only: what the signals hold already is taken once here,
  // after the subscription, so that a state standing at start is reported too.
  take_current();
  for (;;) {
    {
      xq_mutex_guard g(mutex_);
      if (stopped_) return;
      follow();
    }
    // Slept without mutex_, which the engine shares, so that polls can be answered between two
    // passes.
    std::this_thread::sleep_for(k_follow_period);
  }
}

// Call with mutex_ held. The reference is what the image stored, not the raw signal: 44.7 on a
// normal TI is stored and reported as 44, and the next change is measured from 44. Values equal to
// it or within the aperture leave image and record untouched.
void tm_granit::apply(tm_sig* sig, double v, tm_dig_list& digs) {
  const auto range = links_.equal_range(sig);
  for (auto it = range.first; it != range.second; ++it) {
    const auto found = values_.find(it->second);
    if (found == values_.end()) continue;
    value_record& rec = *found->second;
    const double reference = rec.state.current.value;
    if (v == reference || aperture_within(rec.state, reference, v)) continue;
    rec.state.current.value = blocks_.write(it->second, rec.kind, v);
    rec.state.current.status = 0;
    rec.state.current.time = xq_time_ms();
    digs.push_back(tm_dig_update{&rec.state, rec.state.current});
  }
}

// Values are copied under the calculation lock and applied under mutex_, so the two locks are
// never held together here.
void tm_granit::take_current() {
  std::vector<std::pair<tm_sig*, double>> now;
  {
    tm_lock_guard g(buff()->calc_mutex(), tm_lock::calc);
    // upper_bound() jumps over the other entries of the same signal. A signal linked to three
    // items is read once, and apply() then serves all three.
    for (auto it = links_.begin(); it != links_.end(); it = links_.upper_bound(it->first)) {
      now.emplace_back(it->first, it->first->current.value);
    }
  }
  xq_mutex_guard g(mutex_);
  tm_dig_list digs;
  for (const auto& p : now) apply(p.first, p.second, digs);
  if (!digs.empty()) buff()->put_dig_values(digs);
}

// Runs with mutex_ held by thread_body(). The changes are applied in the order of the news, and
// all resulting updates go out in one list.
void tm_granit::follow() {
  tm_news_ptr news = buff()->take_news(this);
  if (news.get() == nullptr) return;
  tm_dig_list digs;
  for (const tUPD& u : *news) apply(u.sig, u.val.value, digs);
  if (!digs.empty()) buff()->put_dig_values(digs);
}

void tm_granit::link(bool ok) { set_ok(ok); }

// False means that no such object is configured: the engine then sends no receipt, and afb is left
// unset. Otherwise afb names the block for the receipt.
bool tm_granit::command(int block, int group, int object, bool on, int& afb) {
  const auto it = commands_.find(tu_key(block, group, object));
  if (it == commands_.end()) return false;
  command_record& rec = *it->second;
  // There is no comparison with the last state, so a repeated "on" is published again with a new
  // time.
  rec.state.current = muDS{on ? 1.0 : 0.0, 0, 0, xq_time_ms()};
  afb = rec.afb;
  if (buff() != nullptr) {
    // The signal and the command's own record travel in one pack with the same value and time.
    tm_upd_pack pack;
    pack.upds.push_back(tUPD{rec.state.sig, rec.state.current});
    pack.digs.push_back(tm_dig_update{&rec.state, rec.state.current});
    buff()->put_updates(pack);
  }
  return true;
}

// The caller owns the returned handle. Until it is deleted each further call gets null, because
// only its destructor clears handle_alive_.
xq_buf_parser* tm_granit::create_parser(i_canal*, const std::string&) {
  {
    xq_mutex_guard g(handle_mutex_);
    // One control station at a time: the engine has one receive area.
    if (handle_alive_) {
      if (log_open_) log_.war("второе подключение отклонено");
      return nullptr;
    }
    handle_alive_ = true;
  }
  return new granit_handle(*this);
}

void tm_granit::handle_gone() {
  xq_mutex_guard g(handle_mutex_);
  handle_alive_ = false;
}

xq_log* tm_granit::log() { return log_open_ ? &log_ : nullptr; }
