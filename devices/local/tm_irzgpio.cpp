// The GPIO lines: line folders, checks, the configuration pass, the input filter, the output
// commands with their timers and the read-back of the outputs.
#include "devices/local/tm_irzgpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/tm_helpers.h"
#include "core/tm_registry.h"
#include "devices/common/tm_reg_tables.h"
#include "devices/common/tm_unique_name.h"
#include "foundation/xq_file.h"
#include "foundation/xq_process.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"

using namespace xqKIT;

namespace {

// Runs GPIO lines through the small text files "value", "direction" and "edge" in each line's
// folder. During the checks every input and output resolves its folder, claims it in the
// component's set of lines and registers its state record with the buffer. The component's thread
// then sets the directions and loops: it polls the inputs through a debounce, ends timed outputs,
// applies command news and reads the outputs back. Results leave as update packs given to the
// buffer. The mutex covers the run state and the input records, which kick() changes as well.
const component_registration reg_gpio(tm_iRZgpio::element_name(), &tm_make_component<tm_iRZgpio>);
const component_registration reg_gpio_ts(tm_iRZgpio_ts_reg::element_name(),
                                         &tm_make_component<tm_iRZgpio_ts_reg>);
const component_registration reg_gpio_tu(tm_iRZgpio_tu_reg::element_name(),
                                         &tm_make_component<tm_iRZgpio_tu_reg>);

// The first byte of the file; -1 when it cannot be opened or holds nothing.
int first_byte(const std::string& path) {
  // Opened anew for each reading, so the read starts at offset 0 and sysfs supplies the current
  // content.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  unsigned char c = 0;
  ssize_t r;
  do {
    r = ::read(fd, &c, 1);
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  // The byte is unsigned, so 0xFF comes back as 255 and cannot be mistaken for the -1 of a
  // failure.
  return r == 1 ? c : -1;
}

// The level of a line: the first byte of "value" less "0"; negative when unreadable.
int read_level(const std::string& line) {
  const int c = first_byte(line + "value");
  // A byte below '0' gives a negative level too: a lone line feed is 10 - 48 = -38 and counts as
  // unreadable. A '5' gives 5, which is readable but stands for state 0.
  return c < 0 ? -1 : c - '0';
}

// Writes the text into an existing file; a file that cannot be opened or written is passed over
// (the line is set up again by the next configuration pass). Never creates a file: a missing
// line folder must not turn into a plain file of that name. The kernel's attribute files take
// each write whole; the truncation makes an ordinary file (a stand-in tree) behave alike.
void write_line_file(const std::string& path, const char* text, size_t n) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t r;
  do {
    r = ::write(fd, text, n);
  } while (r < 0 && errno == EINTR);
  ::close(fd);
}

void write_text(const std::string& path, const std::string& text) {
  write_line_file(path, text.data(), text.size());
}

void set_level(const std::string& line, int on) { write_text(line + "value", on != 0 ? "1" : "0"); }

// The state a reading stands for (1 only for the level 1) and its status.
int reading_state(int level) { return level == 1 ? 1 : 0; }
uint32_t reading_status(int level) { return level < 0 ? tm_status::_aBAD : 0u; }

}  // namespace

// On success out holds the folder path; on failure it holds the reason, which callers append to
// their error text. Only the first character picks the form: "12" becomes the GPIO root plus
// "IO_12/", "gpio7" the root plus "gpio7/", and a text starting with "/" is taken as an absolute
// path.
bool gpio_line_folder(const std::string& text, std::string& out) {
  if (text.empty()) {
    out = "empty";
    return false;
  }
  std::string path;
  if (text[0] >= '0' && text[0] <= '9') {
    path = xq_sys_root_path(xq_sys_root::gpio) + "IO_" + text;
  } else if (text[0] != '/') {
    path = xq_sys_root_path(xq_sys_root::gpio) + text;
  } else {
    path = text;
  }
  if (!xq_dir_exists(path)) {
    out = "not found:" + path;
    return false;
  }
  // The closing slash lets callers append a file name directly, and makes "/a/b" and "/a/b/" the
  // same key when lines are claimed.
  if (path.back() != '/') path += '/';
  out = path;
  return true;
}

// ---- tm_iRZgpio_reg ---------------------------------------------------------------------------

tm_iRZgpio* tm_iRZgpio_reg::bind_line(tm_ref& ref, const std::string& inum) {
  // Only resolves the folder. Claiming it is left to the caller, because inputs do that in phase 1
  // and outputs in phase 2.
  tm_ref* owner = ref.require_container();
  tm_iRZgpio* component = owner->as_iRZgpio();
  ref.check_parent_type(component, tm_iRZgpio::element_name());
  std::string folder;
  if (!gpio_line_folder(inum, folder)) {
    ref.raise_error("param '" + param_display_name("inum") + "' " + folder);
  }
  line_ = folder;
  return component;
}

void tm_iRZgpio_reg::init_dig(tm_iRZgpio& component, tm_sig* sig) {
  dig_.sig = sig;
  // Starts as 0 and invalid, which is exactly what an unreadable line reports. Comparing with this
  // record alone would therefore swallow such a first reading; the separate reported flag lets it
  // out.
  dig_.current = muDS{0.0, tm_status::_aBAD, 0, 0};
  // An output has already been given its ident in phase 1 and keeps it here; an input gets its
  // ident at this point.
  if (dig_.ident.empty()) dig_.ident = "_" + component.var_ok() + unique_name_suffix();
}

// ---- Inputs -----------------------------------------------------------------------------------

tm_iRZgpio_ts_reg::tm_iRZgpio_ts_reg(tm_ref* parent) : tm_ref_ts2(parent) {}

void tm_iRZgpio_ts_reg::read(xq_xml_attrs& attrs) {
  tm_ref_ts2::read(attrs);
  if (!is_ref_element(attrs)) return;
  inum_ = attrs.get_str("inum");
}

void tm_iRZgpio_ts_reg::check(int phase, tm_buff* buff) {
  tm_ref_ts2::check(phase, buff);
  // The order matters: bind_line sets line_, which claim_line needs, and the record is filled in
  // before add_input hands its address to the buffer.
  if (phase != 1) return;
  component_ = bind_line(*this, inum_);
  component_->claim_line(*this, line_);
  init_dig(*component_, sig());
  component_->add_input(this, buff);
}

std::string tm_iRZgpio_ts_reg::display_name() { return line_ + " " + tm_ref::display_name(); }

tm_ref* tm_iRZgpio_ts_reg::owner_context() { return component_; }

// ---- Outputs ----------------------------------------------------------------------------------

tm_iRZgpio_tu_reg::tm_iRZgpio_tu_reg(tm_ref* parent) : tm_ref_tu(parent) {}

void tm_iRZgpio_tu_reg::read(xq_xml_attrs& attrs) {
  tm_ref_tu::read(attrs);
  if (!is_ref_element(attrs)) return;
  inum_ = attrs.get_str("inum");
}

void tm_iRZgpio_tu_reg::check(int phase, tm_buff* buff) {
  tm_ref_tu::check(phase, buff);
  // Phase 1 resolves the line and fixes the ident; claiming and registration wait for phase 2,
  // which is skipped when no component was bound.
  if (phase == 1) {
    component_ = bind_line(*this, inum_);
    dig_.ident = "_" + component_->var_ok() + unique_name_suffix();
    return;
  }
  if (phase != 2 || component_ == nullptr) return;
  component_->claim_line(*this, line_);
  init_dig(*component_, feedback_sig());
  component_->add_output(this, buff);
}

std::string tm_iRZgpio_tu_reg::display_name() { return line_ + " " + tm_ref::display_name(); }

// ---- The component ----------------------------------------------------------------------------

tm_iRZgpio::tm_iRZgpio(tm_ref* parent) : tm_ref_ok(parent) {}

tm_iRZgpio::~tm_iRZgpio() { log_.close(); }

void tm_iRZgpio::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  sleep_ = attrs.get_int("sleep");
  gpiots_ = attrs.get_str("gpiots");
  log_mode_ = attrs.get_int("log");
  log_sz_ = attrs.get_int("log_sz");
}

void tm_iRZgpio::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase != 1) return;
  // The lower bound also protects thread_body, which divides by sleep_.
  check_par_int(sleep_, 1, 1000, "sleep");
  // A missing "gpiots" is only a warning: gpiots_line_ stays empty and configure_lines leaves that
  // step out.
  if (gpiots_.empty()) {
    if (buff != nullptr && buff->log() != nullptr) {
      buff->log()->war("Параметр '" + param_display_name("gpiots") + "' не указан" +
                       error_prefix(0));
    }
  } else {
    std::string folder;
    if (!gpio_line_folder(gpiots_, folder)) {
      raise_error("param '" + param_display_name("gpiots") + "' " + folder);
    }
    gpiots_line_ = folder;
    // Kept in the same set as the input and output lines, so a later claim of this folder by one
    // of them raises an error.
    lines_.insert(folder);
  }
  check_par_int(log_mode_, 0, 2, "log");
  check_par_int(log_sz_, 1, 100, "log_sz");
  // With mode 0 the log is not opened at all; if opening fails, log_on_ stays false and log_mes
  // drops its texts.
  log_on_ = log_mode_ != 0 && component_log_open(log_, var_ok(), log_mode_, log_sz_, buff);
}

void tm_iRZgpio::claim_line(tm_ref& ref, const std::string& folder) {
  if (!lines_.insert(folder).second) ref.raise_error("file " + folder + " is already in use");
}

void tm_iRZgpio::add_input(tm_iRZgpio_ts_reg* input, tm_buff* buff) {
  inputs_.push_back(input);
  if (buff != nullptr) buff->add_dig_item(&input->dig());
}

// A command signal of its own takes precedence; the group number is used only without one. A group
// output gets one entry in commands_ per member signal, so any of them can switch it.
void tm_iRZgpio::add_output(tm_iRZgpio_tu_reg* output, tm_buff* buff) {
  if (buff != nullptr) buff->add_dig_item(&output->dig());
  outputs_.push_back(output);
  std::vector<tm_sig*> signals;
  if (output->cmd_sig() != nullptr) {
    signals.push_back(output->cmd_sig());
  } else if (output->ogr() != 0 && buff != nullptr) {
    const auto* members = reg_tables_of(buff)->group_commands(output->ogr());
    if (members != nullptr) signals.assign(members->begin(), members->end());
  }
  for (tm_sig* sig : signals) {
    commands_.emplace(sig, output);
    if (buff != nullptr) buff->add_news_link(sig, this);
  }
}

// The argument has no influence here; the OK state is set by thread_body when it starts.
int tm_iRZgpio::track_ok(bool ok) {
  (void)ok;
  return 1;
}

// Marks each input invalid but keeps its value. As the status then differs from that of a readable
// line, the next poll reports the line again even if its level has not moved. The pack is filled
// under the mutex because poll_inputs writes the same records, and is handed over after release.
void tm_iRZgpio::kick() {
  if (buffer_stopping() || buff() == nullptr) return;
  tm_upd_pack pack;
  {
    xq_mutex_guard g(mutex_);
    const int64_t now = xq_time_ms();
    for (tm_iRZgpio_ts_reg* input : inputs_) {
      tm_dig& dig = input->dig();
      dig.current.status |= tm_status::_aBAD;
      dig.current.time = now;
      push_dig_update(pack, &dig);
    }
  }
  buff()->put_updates(pack);
}

void tm_iRZgpio::start() {
  if (buff() == nullptr) return;
  xq_mutex_guard g(mutex_);
  start_locked(buff()->thread_group());
}

void tm_iRZgpio::stop() {
  xq_mutex_guard g(mutex_);
  stop_locked();
}

// Asked by thread_body once per round, so a stop is noticed only after the current round and its
// pause.
bool tm_iRZgpio::running() {
  xq_mutex_guard g(mutex_);
  return !stopped_locked();
}

bool tm_iRZgpio::thread_finished() {
  xq_mutex_guard g(mutex_);
  return finish_locked();
}

void tm_iRZgpio::log_mes(const std::string& text) {
  if (log_on_) log_.mes(text);
}

// Without forced, a line is written only when its direction differs from the expected first
// letter, 'o' or 'i'. This matters for outputs: writing "out" to a sysfs direction file also
// drives the line low, so rewriting it each pass would switch off an active output. An unreadable
// file gives -1 and counts as different.
void tm_iRZgpio::configure_lines(bool forced) {
  if (!gpiots_line_.empty()) {
    if (forced || first_byte(gpiots_line_ + "direction") != 'o') {
      // The edge is cleared first because the kernel refuses to turn a line into an output while
      // its edge interrupt is armed.
      write_text(gpiots_line_ + "edge", "none");
      write_text(gpiots_line_ + "direction", "out");
    }
    if (forced || read_level(gpiots_line_) != 1) set_level(gpiots_line_, 1);
  }
  for (tm_iRZgpio_ts_reg* input : inputs_) {
    if (forced || first_byte(input->line() + "direction") != 'i') {
      write_text(input->line() + "direction", "in");
    }
  }
  for (tm_iRZgpio_tu_reg* output : outputs_) {
    if (forced || first_byte(output->line() + "direction") != 'o') {
      write_text(output->line() + "edge", "none");
      write_text(output->line() + "direction", "out");
    }
  }
}

void tm_iRZgpio::thread_body() {
  buff()->register_thread(var_ok());
  log_mes("------ Старт");
  configure_lines(true);
  // The outputs whose plain command signal is on, read under the calculation lock; the lines
  // are written once it is released.
  std::vector<tm_iRZgpio_tu_reg*> on;
  {
    tm_lock_guard g(buff()->calc_mutex(), tm_lock::calc);
    for (const auto& entry : commands_) {
      // A group output with several active signals is collected more than once; writing 1 again
      // changes nothing.
      if (entry.first->sigcmd == 0 && entry.first->current.value != 0.0) on.push_back(entry.second);
    }
  }
  for (tm_iRZgpio_tu_reg* output : on) set_level(output->line(), 1);
  // The news list under the news lock (taken by the buffer, alone).
  buff()->add_news_list(this);
  reset_ok(false);
  set_ok(true);

  // Rounds between two checks of the line setup, a little over 10 s of pauses: sleep_ 20 gives 501
  // rounds or 10.02 s, sleep_ 1000 gives 11 rounds or 11 s. Round 0 matches as well.
  const int64_t pass_every = 10000 / sleep_ + 1;
  for (int64_t round = 0; running(); ++round) {
    if (round % pass_every == 0) configure_lines(false);
    tm_upd_pack pack;
    poll_inputs(pack);
    buff()->put_updates(pack);
    if (!outputs_.empty()) run_outputs();
    xq_pause_ms(sleep_);
  }
  // Counterpart of add_news_list above; a later run of the thread subscribes again.
  buff()->unsubscribe(this);
  log_mes("------ Стoп");
}

void tm_iRZgpio::poll_inputs(tm_upd_pack& pack) {
  {
    xq_mutex_guard g(mutex_);
    for (tm_iRZgpio_ts_reg* input : inputs_) {
      const int level = read_level(input->line());
      const uint32_t status = reading_status(level);
      const int64_t now = xq_time_ms();
      // Every change of the raw reading restarts the debounce. With 50 ms and a poll every 20 ms,
      // a change seen at 0 is held back at 20 and 40 and reported at 60. If the level returns to
      // the reported state before that, nothing goes out.
      if (level != input->raw || status != input->raw_status) {
        input->raw = level;
        input->raw_status = status;
        input->set_change_time(now);
      }
      tm_dig& dig = input->dig();
      const int state = reading_state(level);
      // Compared as the state reported, so that a line that stays unreadable is reported once
      // (as 0 with 0x80), not again every round.
      if (input->reported && static_cast<double>(state) == dig.current.value &&
          status == dig.current.status) {
        continue;
      }
      if (now - input->change_time() < input->debounce_ms()) continue;
      input->reported = true;
      input->set_input(state);
      // Keeps an input in the queue at most once; a further change while it waits only passes the
      // new state to set_input.
      if (!input->queued) {
        input->queued = true;
        queue_.push_back(input);
      }
      // The record carries the time the level changed, not the later moment when the debounce ran
      // out.
      dig.current = muDS{static_cast<double>(state), status, 0, input->change_time()};
      log_mes("ТС " + input->line() + ":" + std::to_string(state));
      tupd_push_holder(pack.digs, &dig);
    }
  }
  const int64_t now = xq_time_ms();
  for (auto it = queue_.begin(); it != queue_.end();) {
    tm_iRZgpio_ts_reg* input = *it;
    // An unreadable line goes out invalid, as its state record does.
    muDS record{0.0, input->raw_status == 0 ? 0u : tm_status::_aBAD, 0, now};
    // An answer of 0 leaves the input queued, to be asked again next round. Otherwise its record
    // goes out and the cleared flag lets the next change queue it again.
    if (input->get_value(record) != 0) {
      tupd_push(pack.upds, input->sig(), record);
      input->queued = false;
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
}

void tm_iRZgpio::run_outputs() {
  const int64_t now = xq_tick();
  for (auto it = pulses_.begin(); it != pulses_.end();) {
    // The comparison is strict: with otm 500 and a start at tick 1000 the line is still on at 1500
    // and goes off in the first round at 1501 or later.
    if (now - it->second > it->first->otm()) {
      set_level(it->first->line(), 0);
      it = pulses_.erase(it);
    } else {
      ++it;
    }
  }
  // Started by an off command and cancelled by an on command, so the line stays on until otb has
  // passed.
  for (auto it = off_delays_.begin(); it != off_delays_.end();) {
    if (now - it->second > it->first->otb()) {
      set_level(it->first->line(), 0);
      it = off_delays_.erase(it);
    } else {
      ++it;
    }
  }
  tm_news_ptr news = buff()->take_news(this);
  if (news) {
    for (const tUPD& u : *news) {
      auto range = commands_.equal_range(u.sig);
      for (auto it = range.first; it != range.second; ++it) {
        tm_iRZgpio_tu_reg* output = it->second;
        // The result of transform, not the signal's own value, decides between switching on and
        // off.
        if (output->transform(u.val.value != 0.0 ? 1 : 0) != 0) {
          set_level(output->line(), 1);
          // Without this, a delay left from an earlier off command would switch the line off
          // again. A repeated on command also restarts a running pulse.
          if (output->otb() != 0) off_delays_.erase(output);
          if (output->otm() != 0) pulses_[output] = now;
        } else {
          // A pulsed output goes off at once even when otb is set; the delay started below then
          // merely writes 0 again.
          if (output->otm() != 0) {
            set_level(output->line(), 0);
            pulses_.erase(output);
          }
          if (output->otb() != 0) {
            off_delays_[output] = now;
          } else {
            set_level(output->line(), 0);
          }
        }
      }
    }
  }
  tm_upd_pack pack;
  const int64_t ms = xq_time_ms();
  // The walk goes by command signal, so a group output is met once per member; after the first
  // visit an unchanged level is skipped as already reported.
  for (const auto& entry : commands_) {
    tm_iRZgpio_tu_reg* output = entry.second;
    const int level = read_level(output->line());
    const int state = reading_state(level);
    const uint32_t status = reading_status(level);
    tm_dig& dig = output->dig();
    // As for inputs: the state reported is compared, so an unreadable line is reported once;
    // the first reading always goes out (a line unreadable from the start marks its feedback
    // signal invalid as well).
    if (output->reported && static_cast<double>(state) == dig.current.value &&
        status == dig.current.status) {
      continue;
    }
    output->reported = true;
    dig.current = muDS{static_cast<double>(state), status, 0, ms};
    output->set_state(state);
    log_mes("ТУ " + output->line() + ":" + std::to_string(state));
    push_dig_update(pack, &dig);
  }
  buff()->put_updates(pack);
}
