// Element "automate": the thread that turns the news of trigger signals into commands, with
// the delayed commands' queue and the per-second limit of every command signal.
#include <algorithm>
#include <chrono>
#include <thread>

#include "components/signals/tm_automate.h"
#include "signals/tm_buff.h"
#include "core/tm_helpers.h"
#include "signals/tm_locks.h"
#include "core/tm_registry.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_str.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {
const component_registration register_auto_calc(tm_auto_calc::element_name(),
                                                &tm_make_component<tm_auto_calc>);

constexpr int32_t workper_min_us = 1000;      // 1.0 ms
constexpr int32_t workper_max_us = 1000000;   // 1000.0 ms
constexpr int64_t ns_per_second = 1000000000;
// The start pause looks at the stopped flag this often.
constexpr int start_pause_step_ms = 100;
// The traffic filter of the own log: all kinds, a work buffer of 1024 bytes.
constexpr int log_filter_buffer = 1024;

// The whole second of a monotonic time, rounded down also for times before the clock's zero.
int64_t whole_second(int64_t ns) {
  int64_t s = ns / ns_per_second;
  if (ns % ns_per_second < 0) --s;
  return s;
}

// "workper" in microseconds, truncated; values that are not numbers or lie far outside give
// a value outside the range, so that the check refuses them.
int32_t workper_to_us(double ms) {
  if (!(ms == ms)) return 0;
  const double us = ms * 1000.0;
  if (us < 0.0) return 0;
  if (us > 2.0e9) return INT32_MAX;
  return static_cast<int32_t>(us);
}

}  // namespace

tm_auto_calc::tm_auto_calc(tm_ref* parent) : tm_ref_ok(parent) {}

tm_auto_calc::~tm_auto_calc() {
  log_filter_.set(nullptr, 0, 0);
  log_.close();
}

void tm_auto_calc::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  workper_ms_ = attrs.get_double("workper");
  workper_us_ = workper_to_us(workper_ms_);
  autmax_ = attrs.get_int("autmax");
  startpause_ = attrs.get_int("startpause");
  log_mode_ = attrs.get_int("log");
  log_sz_ = attrs.get_int("log_sz");
}

void tm_auto_calc::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase != 1) return;
  if (workper_us_ < workper_min_us || workper_us_ > workper_max_us) {
    // Configured in milliseconds: the bounds are shown in that unit.
    std::string text = par_text("refCheckParInt", "workper");
    xq_locstr::replace(text, "%min_vl%", "1");
    xq_locstr::replace(text, "%max_vl%", "1000");
    raise_error(text);
  }
  check_par_int(autmax_, 1, 100, "autmax");
  check_par_int(startpause_, 0, 600, "startpause");
  check_par_int(log_mode_, 0, 2, "log");
  check_par_int(log_sz_, 1, 10000, "log_sz");
  log_on_ = component_log_open(log_, var_ok(), log_mode_, log_sz_, buff);
  if (log_on_) log_filter_.set(&log_, -1, log_filter_buffer);
  buff->add_news_list(news_key());
}

void tm_auto_calc::start() {
  if (buff() == nullptr) return;
  xq_mutex_guard guard(stop_lock_);
  if (stopped_ == 0) return;
  stopped_ = 0;
  buff()->thread_group().start(&tm_auto_calc::thread_entry, this);
}

void tm_auto_calc::stop() {
  xq_mutex_guard guard(stop_lock_);
  stopped_ = 1;
}

void tm_auto_calc::add_command(tm_sig* trigger, tm_auto_cmd* command) {
  // A multimap keeps equal keys in insertion order: rules of one trigger run as registered.
  commands_.emplace(trigger, command);
}

bool tm_auto_calc::stopped() {
  xq_mutex_guard guard(stop_lock_);
  return stopped_ != 0;
}

// ---- The thread ------------------------------------------------------------------------------

void* tm_auto_calc::thread_entry(void* self) {
  tm_auto_calc* a = static_cast<tm_auto_calc*>(self);
  a->thread_body();
  a->buff()->thread_group().thread_exit();
}

void tm_auto_calc::thread_body() {
  const xq_locmes& messages = xq_svr_locmes();
  buff()->register_thread(var_ok());
  log_line(messages.start_line(var_ok()));
  reset_ok(false);
  if (buff()->start_pause != 0) {
    log_line(messages.start_pause(var_ok(), startpause_));
    if (xq_wait_flag(stop_lock_, stopped_, startpause_, start_pause_step_ms) != 0) return;
  }
  prepare_passes();
  set_ok(true);
  while (!stopped()) {
    pass();
    std::this_thread::sleep_for(std::chrono::microseconds(workper_us_));
  }
  log_line(messages.stop_line(var_ok()));
  // Pending commands do not outlive the thread: a later start begins with an empty queue.
  pending_.clear();
  counts_.clear();
}

void tm_auto_calc::prepare_passes() {
  const xq_locmes& messages = xq_svr_locmes();
  text_cancel_ = messages.text("atCmdCancel", "Command cancelled") + " ";
  text_cmd_ = messages.text("atCmd", "Command") + " ";
  text_pause_ = messages.text("atCmdPause", "Command delayed") + " ";
  pending_.clear();
  counts_.clear();
  second_ = INT64_MIN;
}

void tm_auto_calc::pass() {
  bool clock_read = false;
  int64_t now_ns = 0;
  tm_upd_list batch;

  tm_news_ptr news = buff()->take_news(news_key());
  if (news && !news->empty()) {
    pass_clock(clock_read, now_ns);
    for (const tUPD& u : *news) {
      const auto rules = commands_.equal_range(u.sig);
      for (auto it = rules.first; it != rules.second; ++it) {
        make_command(it->second, u.val, now_ns, batch);
      }
    }
  }

  if (!pending_.empty()) {
    pass_clock(clock_read, now_ns);
    for (auto it = pending_.begin(); it != pending_.end() && it->due_ns <= now_ns;) {
      if (!allow(it->sig)) {
        // It stays pending (the counts empty in the next second) and does not hold back the
        // due commands of other signals behind it; the refusal is logged once.
        if (!it->refused) {
          log_line(xq_svr_locmes().text("atCmdMax", "Command limit per second reached") + " " +
                   it->sig->ident);
          it->refused = true;
        }
        ++it;
        continue;
      }
      log_line(text_cmd_ + value_text(it->sig, it->value.value) + command_text(it->cmd, false));
      push_update(batch, it->sig, it->value);
      it = pending_.erase(it);
    }
  }

  if (batch.empty()) return;
  const int64_t now_ms = xq_time_ms();
  for (tUPD& u : batch) u.val.time = now_ms;
  buff()->put_values(batch);
}

int64_t tm_auto_calc::pass_clock(bool& read, int64_t& now_ns) {
  if (read) return now_ns;
  now_ns = xq_tick();
  read = true;
  // The counts belong to one whole second of the monotonic clock. They are emptied by any pass
  // that reads the clock in a new second, not only by one that brings news: otherwise a due
  // command refused by the limit would wait for news that may never come.
  const int64_t second = whole_second(now_ns);
  if (second != second_) {
    counts_.clear();
    second_ = second;
  }
  return now_ns;
}

bool tm_auto_calc::allow(tm_sig* sig) {
  // Exactly "autmax" commands per command signal and second: the first one counts 1.
  int32_t& count = counts_[sig];
  if (count >= autmax_) return false;
  ++count;
  return true;
}

void tm_auto_calc::make_command(tm_auto_cmd* cmd, const muDS& update, int64_t now_ns,
                                tm_upd_list& batch) {
  if (!cmd->accepts(update.value)) return;
  tm_sig* target = cmd->command_sig();

  // A new command replaces the one still waiting for the same command signal.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->sig != target) continue;
    log_line(text_cancel_ + value_text(it->sig, it->value.value) + command_text(it->cmd, false));
    pending_.erase(it);
    break;
  }

  muDS value = update;  // the update's status and time
  value.value = cmd->command_value(update.value);
  if (cmd->adds_current()) {
    tm_lock_guard guard(buff()->calc_mutex(), tm_lock::calc);
    value.value += target->current.value;
  }

  if (cmd->delay_ns() != 0) {
    t_pending entry{target, value, now_ns + cmd->delay_ns(), cmd};
    // Before the first later one, so that equal due times keep the order they were made in.
    const auto before = std::find_if(pending_.begin(), pending_.end(), [&](const t_pending& p) {
      return p.due_ns > entry.due_ns;
    });
    std::string line = text_pause_ + value_text(target, value.value) + command_text(cmd, true);
    if (before != pending_.end()) {
      line += "\r before " + value_text(before->sig, before->value.value) +
              command_text(before->cmd, false);
    }
    pending_.insert(before, entry);
    log_line(line);
    return;
  }

  if (!allow(target)) {
    log_line(xq_svr_locmes().text("atCmdMax", "Command limit per second reached") + " " +
             target->ident);
    return;
  }
  log_line(text_cmd_ + value_text(target, value.value) + command_text(cmd, true));
  push_update(batch, target, value);
}

// ---- Log texts -------------------------------------------------------------------------------

std::string tm_auto_calc::value_text(tm_sig* sig, double value) const {
  return format_value(sig->sigpr, value) + " " + sig->ident;
}

std::string tm_auto_calc::command_text(const tm_auto_cmd* cmd, bool with_trigger) const {
  std::string text;
  if (with_trigger) text += " (" + cmd->trigger_name() + ")";
  if (cmd->delay_ns() != 0) text += " + " + xq_int_to_str(cmd->delay_ms());
  if (cmd->nm() && !cmd->nm()->empty()) text += " " + *cmd->nm();
  return text;
}

void tm_auto_calc::log_line(const std::string& text) {
  if (log_on_) log_.mes(text);
}
