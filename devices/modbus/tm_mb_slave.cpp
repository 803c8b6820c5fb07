#include "devices/modbus/tm_mb_slave.h"

#include <chrono>
#include <thread>

#include "core/tm_registry.h"
#include "devices/common/tm_unique_name.h"
#include "devices/modbus/mb_coding.h"
#include "foundation/xq_exception_ref_init.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

namespace {
const component_registration reg_slave(tm_mb_slave::element_name(),
                                       &tm_make_component<tm_mb_slave>);
const component_registration reg_iregs(tm_mb_iREGs::element_name(),
                                       &tm_make_component<tm_mb_iREGs>);
const component_registration reg_oregs(tm_mb_oREGs::element_name(),
                                       &tm_make_component<tm_mb_oREGs>);
const component_registration reg_ireg(tm_mb_ireg::element_name(),
                                      &tm_make_component<tm_mb_ireg>);
const component_registration reg_oreg(tm_mb_oreg::element_name(),
                                      &tm_make_component<tm_mb_oreg>);

// The component thread follows the shown signals this often.
constexpr auto k_follow_period = std::chrono::milliseconds(100);

// Writes in the name of the master: a good value with the time of the write.
muDS written(double value, int64_t time_ms) { return muDS{value, 0, 0, time_ms}; }
}  // namespace

// ---- Groups -----------------------------------------------------------------------------------

void tm_mb_REGs::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  mbrt_ = attrs.get_int("mbrt");
  mbfirst_ = attrs.get_int("mbfirst");
  mbgr_ = attrs.get_int_def("mbgr", 4);
}

void tm_mb_REGs::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  check_par_int(mbrt_, 1, 6, "mbrt");
  check_par_int_set(mbgr_, {2, 4}, "mbgr");
  step_ = mbgr_ == 2 ? 2 : 1;
  server_ = require_container()->as_mb_slave();
  check_parent_type(server_, tm_mb_slave::element_name());
  counter_ = mbfirst_;
}

std::string tm_mb_REGs::display_name() {
  return std::to_string(counter_) + " " + tm_ref::display_name();
}

// ---- Registers --------------------------------------------------------------------------------

void tm_mb_ireg::check(int phase, tm_buff* buff) {
  tm_mb_reg::check(phase, buff);
  if (phase != 1) return;
  tm_sig* sig = check_sig(buff, sig_name_, "sig");
  tm_mb_iREGs* group = require_container()->as_mb_iREGs();
  check_parent_type(group, tm_mb_iREGs::element_name());
  check_parent_type(group->server(), tm_mb_iREGs::element_name());
  group->server()->add_register(this, buff, *group, false, sig, nullptr);
}

void tm_mb_oreg::read(xq_xml_attrs& attrs) {
  tm_mb_reg::read(attrs);
  if (!is_ref_element(attrs)) return;
  osig_name_ = attrs.get_str("osig");
}

void tm_mb_oreg::check(int phase, tm_buff* buff) {
  tm_mb_reg::check(phase, buff);
  if (phase != 1) return;
  tm_sig* shown = nullptr;
  if (!osig_name_.empty()) shown = check_sig(buff, osig_name_, "osig");
  tm_sig* sig = check_sig_own(buff, sig_name_, "sig");
  tm_mb_oREGs* group = require_container()->as_mb_oREGs();
  check_parent_type(group, tm_mb_oREGs::element_name());
  check_parent_type(group->server(), tm_mb_oREGs::element_name());
  if (shown == nullptr) {
    group->server()->add_register(this, buff, *group, true, sig, nullptr);
  } else {
    group->server()->add_register(this, buff, *group, true, shown, sig);
  }
}

// ---- The server -------------------------------------------------------------------------------

tm_mb_slave::tm_mb_slave(tm_ref* parent) : tm_mb_base(parent) {}

tm_mb_slave::~tm_mb_slave() = default;

void tm_mb_slave::read(xq_xml_attrs& attrs) {
  tm_mb_base::read(attrs);
  if (!is_ref_element(attrs)) return;
  mbtout_ = attrs.get_int("mbtout");
  mbspace1_ = attrs.get_int("mbspace1");
}

void tm_mb_slave::check(int phase, tm_buff* buff) {
  tm_mb_base::check(phase, buff);
  if (phase == 1) {
    check_par_int(mbtout_, 1, 10000, "mbtout");
    check_par_int(mbspace1_, 0, 2, "mbspace1");
    params_.idle_timeout = mbtout_;
    map_.reset(new tm_modbus::mb_regmap(mbspace1_, params_.mbc4 != 0));
    if (buff != nullptr) buff->add_news_list(this);
    return;
  }
  if (phase != 2 || buff == nullptr) return;
  // An input register shows a signal it does not own: a master's write may reach that signal
  // only under the rule an output register's signal is checked by. The claims of every
  // component are in once phase 1 is over.
  for (const std::unique_ptr<reg_record>& rec : records_) {
    if (rec->output) continue;
    const tm_sig* sig = rec->shown;
    bool own = !sig->ident.empty() && sig->ident[0] != '_';
    if (own && !sig->has_flag(sig_flag_msrc)) {
      const i_buff_component* source = buff->source_of(rec->shown);
      own = source == nullptr || own_registers_.count(source) != 0;
    }
    if (!own) map_->set_writable(rec->key, false);
  }
}

void tm_mb_slave::add_register(tm_mb_reg* reg, tm_buff* buff, tm_mb_REGs& group, bool output,
                               tm_sig* shown, tm_sig* target) {
  const int64_t address = group.counter();
  const auto refuse = [&](const std::string& first) {
    reg->raise_error(first + "\r\n" + reg->type_display_name() + " '" + shown->ident +
                     "' не может иметь адрес " + std::to_string(address));
  };
  std::string first;
  if (address < 0 || address > 65535) {
    // The group's own range message on its first address.
    try {
      group.check_par_int(static_cast<int>(address), 0, 65535, "mbfirst");
    } catch (const xq_exception_ref_init& e) {
      first = e.what();
    }
    refuse(first);
  }
  uint32_t key = 0;
  const uint32_t slot = static_cast<uint32_t>(records_.size());
  if (map_->add(address, group.type(), output, target != nullptr, slot, key) !=
      tm_modbus::mb_regmap::add_result::ok) {
    try {
      group.raise_error("Регистр с адресом " + std::to_string(address) + " уже есть");
    } catch (const xq_exception_ref_init& e) {
      first = e.what();
    }
    refuse(first);
  }
  std::unique_ptr<reg_record> rec(new reg_record());
  rec->holder.ident = "_" + var_ok() + "_" + (output ? "o" : "i") + "_" +
                      std::to_string(address) + unique_name_suffix();
  rec->holder.current = muDS{0.0, 0, 0, xq_time_ms()};
  rec->holder.sig = shown;
  rec->key = key;
  rec->type = static_cast<uint8_t>(group.type());
  rec->output = output;
  rec->shown = shown;
  rec->target = target;
  links_.emplace(shown, slot);
  if (output) own_registers_.insert(reg);
  records_.push_back(std::move(rec));
  if (buff != nullptr) {
    buff->add_dig_item(&records_.back()->holder);
    buff->add_news_link(shown, this);
  }
  group.advance();
}

void tm_mb_slave::start() {
  bool run = false;
  {
    xq_mutex_guard g(mutex_);
    if (!stopped_) return;
    if (map_ != nullptr && !map_->empty()) {
      stopped_ = false;
      run = true;
    }
  }
  // reset_ok takes the thread group's lock, never taken under the component mutex.
  reset_ok(false);
  if (!run || buff() == nullptr) return;
  if (!buff()->thread_group().start(&tm_mb_slave::thread_entry, this)) {
    xq_mutex_guard g(mutex_);
    stopped_ = true;
  }
}

void tm_mb_slave::stop() { tm_mb_base::stop(); }

void* tm_mb_slave::thread_entry(void* self) {
  tm_mb_slave* s = static_cast<tm_mb_slave*>(self);
  s->thread_body();
  s->buff()->thread_group().thread_exit();
}

void tm_mb_slave::thread_body() {
  buff()->register_thread(var_ok());
  for (;;) {
    {
      xq_mutex_guard g(mutex_);
      if (stopped_) return;
      follow();
    }
    std::this_thread::sleep_for(k_follow_period);
  }
}

void tm_mb_slave::follow() {
  tm_news_ptr news = buff()->take_news(this);
  if (news.get() == nullptr) return;
  tm_dig_list digs;
  for (const tUPD& u : *news) {
    const auto range = links_.equal_range(u.sig);
    for (auto it = range.first; it != range.second; ++it) {
      reg_record& rec = *records_[it->second];
      map_->set_value(rec.key, u.val.value);
      rec.holder.current.value = tm_modbus::tm_mb_value_to_type(rec.type, u.val.value);
      digs.push_back(tm_dig_update{&rec.holder, rec.holder.current});
    }
  }
  buff()->put_dig_values(digs);
}

xq_buf_parser* tm_mb_slave::create_parser(i_canal*, const std::string&) {
  return xqtm_mb_make_server(transport(), params_, *this);
}

void tm_mb_slave::set_ok(bool ok) {
  xq_mutex_guard g(count_mutex_);
  if (ok) {
    ++connections_;
  } else if (connections_ > 0) {
    --connections_;
  }
  tm_mb_base::set_ok(connections_ > 0);
}

int tm_mb_slave::connections() {
  xq_mutex_guard g(count_mutex_);
  return connections_;
}

int tm_mb_slave::check_write(int function, int address, int count) {
  // The map's layout is fixed once the check is over: only its cache of ranges found valid
  // changes, under a lock of its own, so checks never wait for the writes of other masters.
  xq_mutex_guard g(cache_mutex_);
  return map_ != nullptr ? map_->check_write(function, address, count) : 0;
}

int tm_mb_slave::read_values(int function, int& type, int address, int count, double* values) {
  xq_mutex_guard g(mutex_);
  return map_ != nullptr ? map_->read_values(function, type, address, count, values) : 0;
}

int tm_mb_slave::write_values(int function, int address, int count, const double* values) {
  if (map_ == nullptr) return 2;
  // The plan reads only the map's layout (fixed after the check): it and every list node are
  // made before the component mutex is taken, so several masters writing at once wait for one
  // another only while the values are stored and handed on.
  std::vector<tm_modbus::mb_reg_write> plan;
  if (!map_->plan_write(function, address, count, values, plan)) return 2;
  const int64_t now = xq_time_ms();
  // A command signal judges its value before anything is written: one refusal refuses the
  // whole request.
  if (buff() != nullptr) {
    for (const tm_modbus::mb_reg_write& w : plan) {
      const reg_record& rec = *records_[w.slot];
      tm_sig* sig = w.to_target ? rec.target : rec.shown;
      if (sig->sigcmd != 0 && !buff()->check_command(sig, written(w.value, now))) return 3;
    }
  }
  tm_upd_pack pack;
  tm_upd_list targets;
  for (const tm_modbus::mb_reg_write& w : plan) {
    reg_record& rec = *records_[w.slot];
    if (w.to_target) {
      targets.push_back(tUPD{rec.target, written(w.value, now)});
    } else {
      pack.upds.push_back(tUPD{rec.shown, written(w.value, now)});
      pack.digs.push_back(tm_dig_update{&rec.holder, muDS{}});
    }
  }
  xq_mutex_guard g(mutex_);
  map_->apply_write(plan, now);
  auto dig = pack.digs.begin();
  for (const tm_modbus::mb_reg_write& w : plan) {
    if (w.to_target) continue;
    tm_dig& holder = records_[w.slot]->holder;
    holder.current.value = w.value;
    holder.current.time = now;
    (dig++)->val = holder.current;
  }
  // Handed on under the mutex: two masters writing one register reach the signal in the order
  // the register took their values.
  if (buff() != nullptr) {
    buff()->put_updates(pack);
    buff()->put_values(targets);
  }
  return 0;
}

const tm_dig& tm_mb_slave::holder(size_t i) const { return records_.at(i)->holder; }

uint32_t tm_mb_slave::key(size_t i) const { return records_.at(i)->key; }

bool tm_mb_slave::writable(size_t i) {
  xq_mutex_guard g(mutex_);
  const tm_modbus::mb_reg_entry* e = map_->find(records_.at(i)->key);
  return e != nullptr && e->writable;
}
