// Shell commands and files: configuration, the decisions on trigger values, the timers, the file
// rounds and the component thread (see tm_runcmd.h).
#include "devices/local/tm_runcmd.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <utility>

#include "core/tm_helpers.h"
#include "core/tm_registry.h"
#include "devices/common/tm_unique_name.h"
#include "devices/local/file_number.h"
#include "foundation/xq_file.h"
#include "foundation/xq_process.h"
#include "foundation/xq_str.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"

using namespace xqKIT;

namespace {

// At most limit bytes of the file (xq_file_read_upto: the kernel's files report no size). The
// count read; 0 with errno set when the file cannot be opened or read, 0 with errno 0 when it is
// empty.
int read_bounded(const std::string& path, size_t limit, std::string& text) {
  const int got = xq_file_read_upto(path, limit, text);
  if (got < 0) return 0;
  // Cleared on success alone: a caller that gets 0 reads errno to tell an empty file from a failed
  // read.
  errno = 0;
  return got;
}
const component_registration reg_component(tm_runcmd::element_name(),
                                           &tm_make_component<tm_runcmd>);
const component_registration reg_command(tm_runcmd_val::element_name(),
                                         &tm_make_component<tm_runcmd_val>);
const component_registration reg_file(tm_file_val::element_name(),
                                      &tm_make_component<tm_file_val>);
const component_registration reg_raw(tm_file_RAWread::element_name(),
                                     &tm_make_component<tm_file_RAWread>);
const protocol_name_registration module_runcmd("runcmd");

constexpr int k_round_ms = 1000;
constexpr int64_t k_ns_per_ms = 1000000;

// "runfreq": seconds × 1000 truncated to milliseconds, negative (and NaN) 0, kept within the
// range whose nanoseconds fit 64 bits.
int64_t runfreq_ms(double seconds) {
  const uint64_t ms = seconds_to_ms(seconds);
  // The cap is 9223372036854 ms, which times 1000000 still fits. A period of 1.5 s gives 1500, one
  // of 0.0004 s gives 0, which counts as no period.
  const uint64_t max_ms = static_cast<uint64_t>(INT64_MAX / k_ns_per_ms);
  return static_cast<int64_t>(ms < max_ms ? ms : max_ms);
}

// Other status bits do not matter here: a value counts as valid unless _aUNC or _aBAD is set.
bool valid(const muDS& v) { return (v.status & (tm_status::_aUNC | tm_status::_aBAD)) == 0; }

// now - then in milliseconds, held at the ends of the range: a signal's time may be anything a
// record was restored or received with.
int64_t age_ms(int64_t now, int64_t then) {
  // The test is turned round so that it cannot overflow itself: with a negative then, INT64_MAX +
  // then stays in range. For now = INT64_MAX and then = -1 the answer is held at INT64_MAX.
  if (then < 0 && now > INT64_MAX + then) return INT64_MAX;
  if (then > 0 && now < INT64_MIN + then) return INT64_MIN;
  return now - then;
}
}  // namespace

// ---- Command element ------------------------------------------------------------------------

void tm_runcmd_val::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  runcmd_ = attrs.get_str("runcmd");
  runpars_ = attrs.get_str("runpars");
  sig_name_ = attrs.get_str("sig");
  runfreq_ms_ = runfreq_ms(attrs.get_double("runfreq"));
  runhide_ = attrs.get_int("runhide");
}

void tm_runcmd_val::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  check_par_int(runhide_, 0, 1, "runhide");
  check_par_set(runcmd_, "runcmd");
  tm_runcmd* component = require_container()->as_runcmd();
  check_parent_type(component, tm_runcmd::element_name());
  if (!sig_name_.empty()) trigger_ = check_sig(buff, sig_name_, "sig");
  // Without a signal and without a period nothing could ever run the command. A period below 1 ms
  // has become 0 by now and is refused as well.
  if (trigger_ == nullptr && runfreq_ms_ == 0) {
    raise_error("Необходимо указать '" + param_display_name("sig") + "' или '" +
                param_display_name("runfreq") + "'");
  }
  dig_.ident = "_" + component->var_ok() + unique_name_suffix();
  dig_.current = muDS{};
  dig_.sig = trigger_;
  // Called last because add_command sorts the command by its trigger and registers the dig, which
  // must be filled in by then.
  component->add_command(this, buff);
}

std::string tm_runcmd_val::display_name() { return sig_name_ + " " + tm_ref::display_name(); }

// Decides what one trigger value does, with dig_.current as the last accepted value. Without a
// period, a change from zero to non-zero runs the command: 0, 1, 2, 0, 1 gives none, run, none,
// record, run. With a period, a non-zero value runs it whenever the last run is at least that long
// ago, with no return to zero needed. An invalid value changes nothing, so it does not count as a
// return to zero.
tm_runcmd_val::decision tm_runcmd_val::decide(const muDS& value, int64_t now_ns) {
  if (!valid(value)) return decision::none;
  if (value.value != 0.0) {
    if (runfreq_ms_ > 0) {
      // A value held back here is not recorded. With a period of 5 s, a 1 at 0 s runs, a 1 at 3 s
      // is dropped and a 1 at 5 s runs again.
      if (has_run_ && now_ns - last_run_ns_ < runfreq_ms_ * k_ns_per_ms) return decision::none;
      dig_.current = value;
      last_run_ns_ = now_ns;
      has_run_ = true;
      return decision::run;
    }
    // A trigger whose sigcmd is not 0 is exempt from the edge rule: a repeated non-zero value is a
    // new order and runs the command again.
    if (dig_.current.value != 0.0 && (trigger_ == nullptr || trigger_->sigcmd == 0)) {
      return decision::none;
    }
    dig_.current = value;
    last_run_ns_ = now_ns;
    has_run_ = true;
    return decision::run;
  }
  // Just the first zero after a non-zero value is recorded. It leaves the time of the last run
  // alone, so it does not shorten a running period.
  if (dig_.current.value == 0.0) return decision::none;
  dig_.current = value;
  return decision::record;
}

// Answering true also books the run at now_ns, so ask once per intended run. Periods missed in
// between are not made up.
bool tm_runcmd_val::timer_due(int64_t now_ns) {
  if (has_run_ && now_ns - last_run_ns_ < runfreq_ms_ * k_ns_per_ms) return false;
  last_run_ns_ = now_ns;
  has_run_ = true;
  return true;
}

void tm_runcmd_val::set_last_run(int64_t now_ns) {
  last_run_ns_ = now_ns;
  has_run_ = true;
}

void tm_runcmd_val::carry_age(int64_t now_ns, int64_t age_ms) {
  // A negative age comes from a signal time ahead of the clock. It says nothing about an earlier
  // run, so the state stays as it is.
  if (age_ms < 0) return;
  // An age beyond the range of the clock counts as the longest one.
  const int64_t max_ms = INT64_MAX / (2 * k_ns_per_ms);
  // With the clock at 10 s and an age of 4000 ms the last run is put at 6 s, so a period of 5 s
  // allows the next run at 11 s. The limit is half the range to keep the subtraction from
  // overflowing.
  last_run_ns_ = now_ns - (age_ms < max_ms ? age_ms : max_ms) * k_ns_per_ms;
  has_run_ = true;
}

std::string tm_runcmd_val::command_line() const {
  std::string line = runcmd_;
  if (!runpars_.empty()) {
    line += ' ';
    line += runpars_;
  }
  // The shell puts the command into the background, so the component thread does not wait for it
  // to finish. "prog" with the parameters "a b" gives "prog a b &".
  line += " &";
  return line;
}

// ---- File elements ----------------------------------------------------------------------------

void tm_runcmd_file_base::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  filevl_ = attrs.get_str("filevl");
}

// Accepts two places: under a command, or directly under the component, where command_ stays null.
// add_file and add_raw read command_ for their key, so this has to run before them.
tm_runcmd* tm_runcmd_file_base::check_place() {
  tm_ref* up = require_container();
  command_ = up->as_runcmd_val();
  tm_runcmd* component = nullptr;
  if (command_ != nullptr) {
    tm_ref* above = command_->parent() != nullptr ? command_->parent()->container() : nullptr;
    component = above != nullptr ? above->as_runcmd() : nullptr;
  } else {
    component = up->as_runcmd();
  }
  check_parent_type(component, tm_runcmd::element_name());
  return component;
}

void tm_file_val::read(xq_xml_attrs& attrs) {
  tm_runcmd_file_base::read(attrs);
  if (!is_ref_element(attrs)) return;
  sig_name_ = attrs.get_str("sig");
  // The sign is dropped, so a negative dead band works by its size. 0 switches the band off.
  mbf_ = std::fabs(attrs.get_double("mbf"));
  filevltp_ = attrs.get_int("filevltp");
}

void tm_file_val::check(int phase, tm_buff* buff) {
  tm_runcmd_file_base::check(phase, buff);
  if (phase != 1) return;
  check_par_set(filevl_, "filevl");
  check_par_int(filevltp_, 0, 2, "filevltp");
  tm_runcmd* component = check_place();
  dig_.sig = check_sig_own(buff, sig_name_, "sig");
  dig_.ident = "_" + component->var_ok() + unique_name_suffix();
  // The bad status makes the first good reading go out, because read_file applies the dead band to
  // a value with status 0 alone.
  dig_.current = muDS{0.0, tm_status::_aBAD, 0, 0};
  component->add_file(this);
  if (buff != nullptr) buff->add_dig_item(&dig_);
}

std::string tm_file_val::display_name() { return sig_name_ + " " + tm_ref::display_name(); }

void tm_file_RAWread::read(xq_xml_attrs& attrs) {
  tm_runcmd_file_base::read(attrs);
  if (!is_ref_element(attrs)) return;
  rawid_ = attrs.get_str("rawid");
}

void tm_file_RAWread::check(int phase, tm_buff* buff) {
  tm_runcmd_file_base::check(phase, buff);
  if (phase != 1) return;
  check_par_set(filevl_, "filevl");
  check_par_set(rawid_, "rawid");
  tm_runcmd* component = check_place();
  component->add_raw(this);
  // An answer of 0 is raised as an identifier that is already taken.
  if (buff != nullptr && buff->add_raw_publisher(rawid_, 0) == 0) raise_que_already(rawid_);
}

std::string tm_file_RAWread::display_name() { return rawid_ + " " + tm_ref::display_name(); }

// ---- The component ----------------------------------------------------------------------------

tm_runcmd::tm_runcmd(tm_ref* parent) : tm_ref_ok(parent) {}

tm_runcmd::~tm_runcmd() { log_.close(); }

void tm_runcmd::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  runfreq_s_ = attrs.get_double("runfreq");
  log_mode_ = attrs.get_int("log");
  log_sz_ = attrs.get_int("log_sz");
}

void tm_runcmd::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  // Commands and files enter themselves in phase 1, so emptiness can be judged in phase 2 and not
  // earlier.
  if (phase == 2) {
    if (commands_.empty() && files_.empty() && raws_.empty()) {
      raise_error("Необходимо добавить '" + component_display_name(tm_runcmd_val::element_name()) +
                  "' и/или '" + component_display_name(tm_file_val::element_name()) +
                  "' и/или '" + component_display_name(tm_file_RAWread::element_name()) + "'");
    }
    return;
  }
  if (phase != 1) return;
  // At the root of the tree: no container above it, folders being transparent.
  tm_ref* above = parent() != nullptr ? parent()->container() : nullptr;
  // A null first argument stands for the wrong place, so the component passes itself when nothing
  // is above it.
  raise_wrong_parent(above == nullptr ? this : nullptr, "tree root");
  check_par_int(log_mode_, 0, 2, "log");
  check_par_int(log_sz_, 1, 1000, "log_sz");
  // Cannot overflow, since runfreq_ms caps the milliseconds. With 0 the files are read in every
  // round.
  runfreq_ns_ = runfreq_ms(runfreq_s_) * k_ns_per_ms;
  if (log_mode_ != 0 && !log_open_) {
    log_open_ = component_log_open(log_, var_ok(), log_mode_, log_sz_, buff);
  }
}

void tm_runcmd::add_command(tm_runcmd_val* command, tm_buff* buff) {
  // The index is the command's position in commands_. Files below the command use it as their key,
  // so the command must be checked before them.
  command->set_index(static_cast<int>(commands_.size()));
  commands_.push_back(command);
  // Commands without a trigger go by the timer alone. One with both a trigger and a period is not
  // timed: its period is the least distance between two triggered runs.
  if (command->trigger() == nullptr) {
    timed_.push_back(command);
    return;
  }
  triggered_.emplace(command->trigger(), command);
  if (buff != nullptr) {
    buff->add_dig_item(&command->dig());
    // One link per signal: with two commands on one signal a second link would deliver every
    // update twice, and each command would decide on it twice.
    buff->add_news_link(command->trigger(), news_key());
  }
}

void tm_runcmd::add_file(tm_file_val* file) {
  // -1 marks a file directly under the component. It cannot clash with a command's index, which
  // starts at 0.
  files_.emplace(file->command() != nullptr ? file->command()->index() : -1, file);
}

void tm_runcmd::add_raw(tm_file_RAWread* raw) {
  raws_.emplace(raw->command() != nullptr ? raw->command()->index() : -1, raw);
}

// ---- Start and stop ---------------------------------------------------------------------------

void tm_runcmd::start() {
  if (buff() == nullptr) return;
  // The current records of the trigger signals, taken before the thread group's lock (the two
  // are never held together).
  std::vector<std::pair<tm_runcmd_val*, muDS>> now_values;
  {
    tm_lock_guard g(buff()->calc_mutex(), tm_lock::calc);
    for (const auto& kv : triggered_) now_values.emplace_back(kv.second, kv.first->current);
  }
  tm_lock_guard g(buff()->thread_group().mutex(), tm_lock::thread_group);
  // A running component is left alone: the code below rewrites last-run times and digs that the
  // live thread is using.
  if (!stopped_locked()) return;
  // Two clocks are needed: signal times are wall-clock milliseconds, while runs are spaced on the
  // monotonic nanosecond tick.
  const int64_t wall = xq_time_ms();
  const int64_t tick = xq_tick();
  for (auto& p : now_values) {
    // The age goes in before decide, which compares against it. With a period of 10 s and a value
    // set 2 s ago, decide answers none and the next run is allowed in 8 s. Without a period the
    // non-zero value is recorded, so an ordinary trigger must pass through zero before it runs the
    // command.
    p.first->carry_age(tick, age_ms(wall, p.second.time));
    // A signal that already stands at a non-zero value does not run its command at start.
    (void)p.first->decide(p.second, tick);
  }
  // Timed commands wait one full period after the start before their first run.
  for (tm_runcmd_val* c : timed_) c->set_last_run(tick);
  start_locked(buff()->thread_group());
}

void tm_runcmd::stop() {
  if (buff() == nullptr) return;
  tm_lock_guard g(buff()->thread_group().mutex(), tm_lock::thread_group);
  stop_locked();
}

bool tm_runcmd::stop_flag() {
  tm_lock_guard g(buff()->thread_group().mutex(), tm_lock::thread_group);
  return stopped_locked();
}

bool tm_runcmd::thread_finished() {
  tm_lock_guard g(buff()->thread_group().mutex(), tm_lock::thread_group);
  return finish_locked();
}

void tm_runcmd::thread_body() {
  buff()->register_thread(var_ok());
  log_mes(var_ok() + ": СТАРТ");
  reset_ok(false);
  // Subscribed before the first round so that trigger updates arriving during the first pause are
  // collected. The guard below ends the subscription when the block is left.
  buff()->subscribe(news_key());
  {
    news_unsubscribe_guard guard(news_key(), buff());
    // Makes the first round of each run read the files at once, also after a stop and a new start,
    // when the time of the old file round is still stored.
    file_round_done_ = false;
    bool first = true;
    while (!stop_flag()) {
      xq_pause_ms(k_round_ms);
      // Looked at again because a stop may have come during the pause: without this, one more
      // round would launch commands after it.
      if (stop_flag()) break;
      round(first);
      first = false;
    }
  }
  log_mes(var_ok() + ": СТОП");
}

// ---- One round --------------------------------------------------------------------------------

void tm_runcmd::round(bool first) {
  // The first round reports the validity even if it had nothing to do. A later idle round leaves
  // the last result standing.
  bool acted = first;
  bool failed = false;

  const int64_t now = xq_tick();
  if (!file_round_done_ || now - last_file_round_ns_ > runfreq_ns_) {
    tm_upd_pack pack;
    // The read stands left of "||" on purpose: the other way round, the first file that acted
    // would keep the remaining files from being read.
    for (const auto& kv : files_) acted = read_file(*kv.second, pack, failed) || acted;
    for (const auto& kv : raws_) acted = read_raw(*kv.second, failed) || acted;
    if (buff() != nullptr && (!pack.upds.empty() || !pack.digs.empty())) buff()->put_updates(pack);
    file_round_done_ = true;
    last_file_round_ns_ = now;
  }

  tm_dig_list digs;
  std::vector<tm_runcmd_val*> to_run;
  tm_news_ptr news = buff() != nullptr ? buff()->take_news(news_key()) : tm_news_ptr();
  if (news.get() != nullptr) {
    for (const tUPD& u : *news) {
      const auto range = triggered_.equal_range(u.sig);
      for (auto it = range.first; it != range.second; ++it) {
        tm_runcmd_val& c = *it->second;
        // Updates are decided one by one in list order. For a command without a period, the news
        // 1, 0, 1 after a zero gives run, record, run, and the command is launched twice.
        const tm_runcmd_val::decision d = c.decide(u.val, xq_tick());
        if (d == tm_runcmd_val::decision::none) continue;
        digs.push_back(tm_dig_update{&c.dig(), c.dig().current});
        if (d == tm_runcmd_val::decision::run) to_run.push_back(&c);
      }
    }
  }
  // The accepted values are published before a command is launched, so launching does not delay
  // them.
  if (buff() != nullptr && !digs.empty()) buff()->put_dig_values(digs);
  for (tm_runcmd_val* c : to_run) {
    acted = true;
    if (!run(*c)) failed = true;
  }

  for (tm_runcmd_val* c : timed_) {
    // The run is booked before it is tried, so a failed launch is not repeated until the next
    // period.
    if (!c->timer_due(xq_tick())) continue;
    acted = true;
    if (!run(*c)) failed = true;
  }

  // One failed file or command makes the whole round invalid, and the next round that acts without
  // a failure sets it valid again.
  if (acted) set_ok(!failed);
}

bool tm_runcmd::run(tm_runcmd_val& command) {
  const std::string line = command.command_line();
  log_mes("запуск '" + line + "'");
  int status = 0;
  // Since the line ends in "&", status tells whether the shell accepted and launched it, for
  // example not after a syntax error. The exit code of the command itself is not seen here.
  const int rc = xq_run_shell(line, &status);
  if (rc != 0) {
    log_err("call system" + xq_strerror(rc));
    return false;
  }
  if (status != 0) {
    log_err("не удалось выполнить '" + line + "': status=" + std::to_string(status));
    return false;
  }
  return true;
}

// Gives a command's output time to be finished. The counter belongs to the command and is shared
// by its number files: k_output_grace failures are passed over with false, the next one is
// reported and the count starts again. A file without a command is reported at once.
bool tm_runcmd::file_failure(tm_file_val& file, int err, tm_upd_pack& pack) {
  tm_runcmd_val* parent = file.command();
  if (parent != nullptr) {
    int& count = parent->failures();
    if (count < k_output_grace) {
      ++count;
      return false;
    }
    count = 0;
  }
  file_invalid(file, err, pack);
  return true;
}

void tm_runcmd::file_invalid(tm_file_val& file, int err, tm_upd_pack& pack) {
  tm_dig& dig = file.dig();
  // Replaces the last good value by 0 with a bad status and the time now. As the status is no
  // longer 0, the next good reading goes out even if it lies within the dead band.
  dig.current = muDS{0.0, tm_status::_aBAD, 0, xq_time_ms()};
  log_err(dig.sig->ident + " '" + file.path() + "' " + xq_strerror(err));
  pack.upds.push_back(tUPD{dig.sig, dig.current});
  pack.digs.push_back(tm_dig_update{&dig, dig.current});
}

// Returns whether there was anything to do, not whether it worked. Failures go into failed, which
// is set but not cleared here, so the caller can pass it through the whole round.
bool tm_runcmd::read_file(tm_file_val& file, tm_upd_pack& pack, bool& failed) {
  tm_runcmd_val* parent = file.command();
  // The command has not produced its output yet: the last value stands and the round does not
  // count as having acted.
  if (parent != nullptr && !xq_file_exists(file.path())) return false;
  // One byte more than is parsed: a longer file shows, and a number its limit may cut is left out.
  std::string text;
  errno = 0;
  const int got = read_bounded(file.path(), k_number_limit + 1, text);
  if (got <= 0) {
    // Saved at once, because later calls may change errno. It is 0 for an empty file.
    const int err = errno;
    if (file_failure(file, err, pack)) failed = true;
    return true;
  }
  // The file was read: a command's output is used up whatever it holds. A text that gives no
  // trustworthy number is a finished output, not one still being written, so it is reported at
  // once rather than passed over as a missing or empty output is.
  if (parent != nullptr) {
    // A readable output ends the run of failures, so the grace counts failures in a row.
    parent->failures() = 0;
    ::unlink(file.path().c_str());
  }
  const tm_local::file_number_cut cut = tm_local::file_number_read_cut(
      text.data(), static_cast<size_t>(got), k_number_limit,
      static_cast<tm_local::file_number_kind>(file.kind()));
  if (!cut.trusted) {
    // The limit may have cut the number: it cannot be trusted.
    file_invalid(file, EFBIG, pack);
    failed = true;
    return true;
  }
  const tm_local::file_number& number = cut.number;
  if (number.out_of_range) {
    file_invalid(file, ERANGE, pack);
    failed = true;
    return true;
  }
  tm_dig& dig = file.dig();
  // Compared with the last value sent, so a slow drift adds up until it shows. With a band of 0.5
  // and a last value of 20.0, 20.4 is dropped and 20.5 goes out. An invalid value skips the test.
  if (dig.current.status == 0 && file.mbf() > 0.0 &&
      std::fabs(number.value - dig.current.value) < file.mbf()) {
    return true;  // within the dead band: nothing goes out, the time stays
  }
  dig.current.value = number.value;
  dig.current.status = 0;
  log_mes(dig.sig->ident + "=" + xq_double_to_text(number.value, dig.sig->sigpr) + "  '" +
          file.path() + "' : " + text.substr(0, number.end));
  dig.current.time = xq_time_ms();
  pack.upds.push_back(tUPD{dig.sig, dig.current});
  pack.digs.push_back(tm_dig_update{&dig, dig.current});
  return true;
}

// Passes a file's bytes on unparsed, at most k_raw_limit of them. Unlike number files there is no
// grace: an output that exists but is empty or unreadable fails the round at once.
bool tm_runcmd::read_raw(tm_file_RAWread& raw, bool& failed) {
  tm_runcmd_val* parent = raw.command();
  if (parent != nullptr && !xq_file_exists(raw.path())) return false;
  std::string data;
  errno = 0;
  const int got = read_bounded(raw.path(), k_raw_limit, data);
  if (got <= 0) {
    log_err(raw.rawid() + " '" + raw.path() + "' " + xq_strerror(errno));
    failed = true;
    // Left in place, the file is tried again in the next file round.
    return true;
  }
  if (buff() != nullptr) buff()->put_raw(raw.rawid(), data.data(), data.size());
  // Removed after the bytes were handed over, so the same output is not published twice. A file
  // directly under the component stays and is published again in each file round.
  if (parent != nullptr) ::unlink(raw.path().c_str());
  return true;
}

void tm_runcmd::log_mes(const std::string& text) {
  if (log_open_) log_.mes(text);
}

void tm_runcmd::log_err(const std::string& text) {
  if (log_open_) log_.err(text);
}
