// The LoRaWAN end-device modem component and its parameters (see tm_lorawan.h).
#include "devices/lorawan/tm_lorawan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "channels/tm_port.h"
#include "core/tm_helpers.h"
#include "core/tm_registry.h"
#include "devices/common/tm_unique_name.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"

using namespace xqKIT;
using tm_lorawan::lw_entry;
using tm_lorawan::lw_value;

namespace {
// Feeds a LoRaWAN modem with the values of configured signals. On loading, each parameter checks
// itself and joins its component through add_param, which files it by identifier, by signal and in
// the link's own list. After start, one thread moves signal news into the link under the mutex
// that the channel thread also takes. Sent values come back through lw_sent and are published from
// there. Attributes must be read before any check runs, because a parameter's identifier range
// depends on the component's identifier size.
const component_registration reg_modem(tm_LoRaWANen::element_name(),
                                       &tm_make_component<tm_LoRaWANen>);
const component_registration reg_par(tm_LoRaWANen_par::element_name(),
                                     &tm_make_component<tm_LoRaWANen_par>);

// The start pause and the pause between rounds look at the stop flag this often.
constexpr int k_step_ms = 100;
// 64-bit because it is subtracted from the 64-bit remaining pause; 100 ms gives 100000.
constexpr int64_t k_step_us = 1000LL * k_step_ms;

lw_value to_link(const muDS& v) { return lw_value{v.value, v.status, v.reserved, v.time}; }
muDS from_link(const lw_value& v) { return muDS{v.value, v.status, v.reserved, v.time}; }
}  // namespace

// ---- Parameters -------------------------------------------------------------------------------

void tm_LoRaWANen_par::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  sig_name_ = attrs.get_str("sig");
  lwparid_ = attrs.get_int("lwparid");
  lwpartm_ = attrs.get_int("lwpartm");
  lwper_ = attrs.get_int("lwper");
  atstart_ = attrs.get_int("atstart");
}

// The signal and the component are resolved first because both decide the range of "lwparid". Each
// is dereferenced right after its check, so those checks must raise on failure and not return.
void tm_LoRaWANen_par::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  sig_ = check_sig(buff, sig_name_, "sig");
  tm_LoRaWANen* modem = require_container()->as_LoRaWANen();
  check_parent_type(modem, tm_LoRaWANen::element_name());
  const bool measurement = sig_->sigtp != 0;
  const bool wide = modem->id_size() == 2;
  // A discrete identifier gets half the range, leaving the top bit of the field clear: with
  // one-byte identifiers 200 passes for a measurement and is rejected for a discrete signal.
  if (measurement) {
    check_par_int(lwparid_, 0, wide ? 65535 : 255, "lwparid");
  } else {
    check_par_int(lwparid_, 0, wide ? 32767 : 127, "lwparid");
  }
  // The period is in minutes, so the upper limit of 10080 is seven days; 0 selects sending on
  // change.
  check_par_int(lwper_, 0, 10080, "lwper");
  param_.id = static_cast<uint16_t>(lwparid_);
  param_.measurement = measurement;
  param_.with_time = lwpartm_ != 0;
  param_.period_min = lwper_;
  param_.atstart = atstart_ != 0;
  // lw_sent casts this pointer back to the parameter, so it must hold exactly a tm_LoRaWANen_par.
  param_.owner = this;
  // Registration comes last because the component passes the address of param_ to the link, which
  // should find it filled in.
  modem->add_param(this, buff);
}

// ---- The component ----------------------------------------------------------------------------

tm_LoRaWANen::tm_LoRaWANen(tm_ref* parent)
    : tm_ref_ok(parent), lw_link(static_cast<tm_lorawan::lw_owner&>(*this)) {}

tm_LoRaWANen::~tm_LoRaWANen() {
  // The link gets a null log before log_ is closed; as a base class it outlives the log_ member.
  configure(format(), nullptr, 0);
  log_.close();
}

void tm_LoRaWANen::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  tz_ = attrs.get_str("TZ");
  lwsrcid_ = attrs.get_str("lwsrcid");
  lwparidsz_ = attrs.get_int("lwparidsz");
  lwpllen_ = attrs.get_int_def("lwpllen", 32);
  workper_s_ = attrs.get_double("workper");
  // "workper" times 1000: microseconds, so that the pause is "workper" milliseconds.
  workper_us_ = seconds_to_ms(workper_s_);
  startpause_ = attrs.get_int("startpause");
  log_mode_ = attrs.get_int("log");
  log_sz_ = attrs.get_int("log_sz");
  log_dd_ = attrs.get_int("log_dd");
}

void tm_LoRaWANen::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  // Parameters register in phase 1, so an empty list is conclusive here. The identifier sets serve
  // only the duplicate test, while by_sig_ stays because the thread looks signals up in it.
  if (phase == 2) {
    if (params_.empty()) raise_error_text("Parameters must to add");
    ids_discrete_.clear();
    ids_measurement_.clear();
    return;
  }
  if (phase != 1) return;
  tm_lorawan::lw_format f;
  if (!tz_.empty()) {
    // A whole number of hours; any other text is out of the range as well (atoi would read it
    // as 0, UTC).
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old error would reject a good
    // number.
    errno = 0;
    const long parsed = std::strtol(tz_.c_str(), &end, 10);
    const bool whole = end != tz_.c_str() && *end == '\0' && errno == 0;
    // Outside the range (or not a number) the value only has to fail the check below.
    const int tz = whole && parsed >= -12 && parsed <= 14 ? static_cast<int>(parsed) : INT_MIN;
    check_par_int(tz, -12, 14, "TZ");
    // The sign is reversed: "TZ" 3 gives -10800000 ms. Without "TZ" both fields keep the defaults
    // of lw_format.
    f.offset_ms = static_cast<int64_t>(tz) * -3600000;
    f.system_offset = false;
  }
  check_par_int(lwpllen_, 32, 250, "lwpllen");
  // The microseconds against 1..1000 ms: the text shows the range of "workper" itself.
  check_par_ms(static_cast<uint32_t>(std::min<uint64_t>(workper_us_, UINT32_MAX)), 1, 1000,
               "workper");
  check_par_int(startpause_, 0, 600, "startpause");
  check_par_int(log_mode_, 0, 2, "log");
  check_par_int(log_sz_, 1, 10000, "log_sz");
  check_par_int(log_dd_, 0, 3, "log_dd");
  f.src_len = tm_lorawan::lw_source_id(lwsrcid_, f.src);
  f.id_size = id_size();
  f.pllen = lwpllen_;
  // Mode 0 skips the opening. log_on_ then decides for log_line, log() and the link alike whether
  // log_ is used.
  log_on_ = log_mode_ != 0 && component_log_open(log_, var_ok(), log_mode_, log_sz_, buff, 0);
  configure(f, log_on_ ? &log_ : nullptr, log_dd_);
  tm_port* port = parent() != nullptr ? parent()->as_port() : nullptr;
  check_parent_type(port, tm_port::element_name());
  // Attached only after configure, so the port gets a parser whose payload layout is already set.
  port->attach(this, true, 0, this, false);
  if (buff != nullptr) buff->add_news_list(static_cast<const void*>(this));
}

// Identifiers are unique within each kind, so a discrete 5 and a measurement 5 can coexist, but a
// signal may appear only once. Both tests come before the first insertion, so a rejected parameter
// leaves no entry behind.
void tm_LoRaWANen::add_param(tm_LoRaWANen_par* par, tm_buff* buff) {
  const bool measurement = par->sig()->sigtp != 0;
  std::set<int32_t>& ids = measurement ? ids_measurement_ : ids_discrete_;
  if (ids.count(par->lwparid()) != 0) {
    raise_error(std::to_string(par->lwparid()) + " override. '" + param_display_name("lwparid") +
                "' must be unique.");
  }
  if (by_sig_.count(par->sig()) != 0) {
    raise_error(par->sig()->ident + " override. '" + param_display_name("sig") +
                "' must be unique.");
  }
  ids.insert(par->lwparid());
  by_sig_[par->sig()] = par;
  params_.push_back(par);
  // Points into the parameter itself, so the parameter must outlive its use by the link.
  link_params_.push_back(&par->link_param());
  tm_dig& dig = par->dig();
  dig.current = muDS{};
  dig.published = muDS{};
  dig.ident = "_" + var_ok() + "_" + std::to_string(par->lwparid()) + unique_name_suffix();
  if (buff != nullptr) {
    buff->add_dig_item(&dig);
    buff->news_links().emplace(par->sig(), static_cast<const void*>(this));
  }
}

// ---- Start and stop ---------------------------------------------------------------------------

void tm_LoRaWANen::start() {
  if (buff() == nullptr) return;
  xq_mutex_guard g(mutex());
  if (stop_flag_ == 0) return;
  // Cleared before the thread starts, since the thread ends when it sees the flag set; restored if
  // starting fails, so that a later start can try again.
  stop_flag_ = 0;
  if (!buff()->thread_group().start(&tm_LoRaWANen::thread_entry, this)) stop_flag_ = 1;
}

// Only raises the flag and does not wait, so the thread may still be finishing its round on
// return.
void tm_LoRaWANen::stop() {
  xq_mutex_guard g(mutex());
  stop_flag_ = 1;
}

bool tm_LoRaWANen::running() {
  xq_mutex_guard g(mutex());
  return stop_flag_ == 0;
}

void* tm_LoRaWANen::thread_entry(void* self) {
  tm_LoRaWANen* c = static_cast<tm_LoRaWANen*>(self);
  c->thread_body();
  c->buff()->thread_group().thread_exit();
}

void tm_LoRaWANen::log_line(const std::string& text) {
  if (log_on_) log_.mes(text);
}

void tm_LoRaWANen::thread_body() {
  const xq_locmes& messages = xq_svr_locmes();
  buff()->register_thread(var_ok());
  log_line(messages.start_line(var_ok()));
  reset_ok(false);
  if (buff()->start_pause != 0) {
    log_line(messages.start_pause(var_ok(), startpause_));
    // A nonzero result means the flag was raised during the pause; the thread then leaves before
    // thread_start.
    if (xq_wait_flag(mutex(), stop_flag_, startpause_, k_step_ms) != 0) return;
  }
  {
    xq_mutex_guard g(mutex());
    thread_start(link_params_, xq_time_ms(), xq_tick());
  }
  bool first_news = true;
  // The same pointer value keys the news list in check and the news links in add_param. It must be
  // taken from the tm_LoRaWANen type, as a pointer to one of its several bases may hold another
  // address.
  const void* key = static_cast<const void*>(this);
  for (;;) {
    if (!running()) break;
    tm_news_ptr news = buff()->take_news(key);
    if (news.get() != nullptr && !news->empty()) {
      xq_mutex_guard g(mutex());
      for (const tUPD& u : *news) {
        const auto it = by_sig_.find(u.sig);
        if (it == by_sig_.end()) continue;
        tm_LoRaWANen_par* par = it->second;
        tm_lorawan::lw_param& p = par->link_param();
        par->dig().current = u.val;
        // A parameter with a period never queues on change. With period 0 and "atstart" 0 the
        // first non-empty batch is only stored, and changes are queued from the second batch on.
        note_value(&p, to_link(u.val), p.period_min == 0 && (!first_news || p.atstart));
      }
      first_news = false;
    }
    // The pause between rounds, cut into steps so that a stop is seen within one step.
    for (int64_t left = static_cast<int64_t>(workper_us_); left > 0 && running();
         left -= k_step_us) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(left, k_step_us)));
    }
  }
  log_line(messages.stop_line(var_ok()));
}

// ---- The parser's side ------------------------------------------------------------------------

xq_buf_parser* tm_LoRaWANen::create_parser(i_canal*, const std::string&) {
  reset_parser();
  return this;
}

void tm_LoRaWANen::lw_sent(const std::vector<lw_entry>& entries) {
  tm_dig_list digs;
  for (const lw_entry& e : entries) {
    tm_LoRaWANen_par* par = static_cast<tm_LoRaWANen_par*>(e.param->owner);
    digs.push_back(tm_dig_update{&par->dig(), from_link(e.value)});
  }
  // All values of a frame are handed over in one call, in the order of the entries.
  if (buff() != nullptr) buff()->put_dig_values(digs);
}

void tm_LoRaWANen::lw_set_ok(bool ok) { set_ok(ok); }
