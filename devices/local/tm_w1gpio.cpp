// The 1-wire sensors: the configuration checks, the wait for the bus master and the periodic
// readings of the sensors' "w1_slave" files.
#include "devices/local/tm_w1gpio.h"

#include <unistd.h>

#include <cerrno>

#include "core/tm_helpers.h"
#include "core/tm_registry.h"
#include "devices/local/w1_slave.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_process.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

namespace {

const component_registration reg_w1gpio(tm_w1gpio::element_name(),
                                        &tm_make_component<tm_w1gpio>);
const component_registration reg_w1gpio_val(tm_w1gpio_val::element_name(),
                                            &tm_make_component<tm_w1gpio_val>);

constexpr int listing_limit = 10240;
constexpr int reading_limit = 1024;

// Reads at most n bytes of the file into text; with cut set when the file held more. False
// with errno kept when it cannot be opened or read.
bool read_bounded(const std::string& path, int n, std::string& text, bool& cut) {
  // One byte more than the limit tells whether the file goes on beyond it.
  const int got = xq_file_read_upto(path, static_cast<size_t>(n) + 1, text);
  // A file of 1024 bytes gives got = 1024 and is whole; a longer one gives 1025, is marked cut and
  // is shortened back to 1024. A failed read gives a negative count, so cut is false as well.
  cut = got > n;
  if (got < 0) return false;
  if (cut) text.resize(static_cast<size_t>(n));
  return true;
}

// The text followed by the errno text of err.
std::string with_errno(const std::string& text, int err) {
  std::string out;
  xq_locmes::append_name_errno(text, out, err);
  return out;
}

// One folder name: not empty, no "/", not "." or "..".
bool plain_folder_name(const std::string& name) {
  // The NUL test is there because a path handed to the system ends at its first NUL byte, which
  // would drop the "/w1_slave" joined behind the name.
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// ---- tm_w1gpio_val ----------------------------------------------------------------------------

tm_w1gpio_val::tm_w1gpio_val(tm_ref* parent) : tm_ref(parent) {}

void tm_w1gpio_val::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  w1id_ = attrs.get_str("w1id");
  sig_name_ = attrs.get_str("sig");
}

void tm_w1gpio_val::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  check_par_set(w1id_, "w1id");
  // The name is joined to the 1-wire folder: a path or a step upwards would read elsewhere.
  if (!plain_folder_name(w1id_)) {
    raise_error("param '" + param_display_name("w1id") + "' not a device folder name: " + w1id_);
  }
  tm_ref* owner = require_container();
  tm_w1gpio* component = owner->as_w1gpio();
  // This check has to stand before add_sensor, which is called through the component pointer.
  check_parent_type(component, tm_w1gpio::element_name());
  // The signal is bound before add_sensor, because add_sensor hands the record to the buffer.
  dig_.sig = check_sig_own(buff, sig_name_, "sig");
  component->add_sensor(this, buff);
}

std::string tm_w1gpio_val::display_name() { return sig_name_ + " " + tm_ref::display_name(); }

// ---- tm_w1gpio --------------------------------------------------------------------------------

tm_w1gpio::tm_w1gpio(tm_ref* parent) : tm_ref_ok(parent) {}

tm_w1gpio::~tm_w1gpio() { log_.close(); }

void tm_w1gpio::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  runper_ = attrs.get_int("runper");
  log_mode_ = attrs.get_int("log");
  log_sz_ = attrs.get_int("log_sz");
}

void tm_w1gpio::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase != 1) return;
  check_par_int(runper_, 1, 6000, "runper");
  // The cast comes before the multiplication: 6000 s are 6000000000000 ns, which does not fit 32
  // bits.
  period_ns_ = static_cast<int64_t>(runper_) * 1000000000LL;
  check_par_int(log_mode_, 0, 2, "log");
  check_par_int(log_sz_, 1, 1000, "log_sz");
  // With "log" 0 nothing is opened. log_on_ is what log_mes, log_err and the raw text dumps test
  // before they touch log_.
  log_on_ = log_mode_ != 0 && component_log_open(log_, var_ok(), log_mode_, log_sz_, buff);
}

void tm_w1gpio::add_sensor(tm_w1gpio_val* sensor, tm_buff* buff) {
  const std::string& id = sensor->w1id();
  if (sensors_.count(id) != 0) {
    sensor->raise_error("уже есть " + component_display_name(tm_w1gpio_val::element_name()) +
                        " ID '" + id + "'");
  }
  sensors_[id] = sensor;
  tm_dig& dig = sensor->dig();
  // With "var_ok" "ok1" and folder "28-01" the identifier is "_ok1_28-01". The map admits a folder
  // once, so identifiers do not repeat within one component.
  dig.ident = "_" + var_ok() + "_" + id;
  // The value counts as bad until a reading yields a number; read_sensor then sets the status to
  // 0.
  dig.current = muDS{0.0, tm_status::_aBAD, 0, 0};
  if (buff != nullptr) buff->add_dig_item(&dig);
}

void tm_w1gpio::start() {
  // The lock belongs to the buffer's thread group, so without a buffer there is neither a lock to
  // take nor a thread to start.
  if (buff() == nullptr) return;
  xq_thread_registry& group = buff()->thread_group();
  xq_mutex_guard g(group.mutex());
  start_locked(group);
}

void tm_w1gpio::stop() {
  if (buff() == nullptr) return;
  xq_mutex_guard g(buff()->thread_group().mutex());
  stop_locked();
}

// The lock is held just for the look at the flag, so start and stop do not wait for a sensor
// reading or the listing.
bool tm_w1gpio::running() {
  xq_mutex_guard g(buff()->thread_group().mutex());
  return !stopped_locked();
}

bool tm_w1gpio::thread_finished() {
  xq_mutex_guard g(buff()->thread_group().mutex());
  return finish_locked();
}

void tm_w1gpio::log_mes(const std::string& text) {
  if (log_on_) log_.mes(text);
}

void tm_w1gpio::log_err(const std::string& text) {
  if (log_on_) log_.err(text);
}

// May run more than once on the same thread, when a start arrives after the rounds were left. Each
// run therefore sets up its own state again: validity off, bus master not seen, the first round
// due.
void tm_w1gpio::thread_body() {
  const std::string name = "1w-gpio:" + var_ok();
  buff()->register_thread(name);
  log_mes(name + ": СТАРТ");
  reset_ok(false);
  const std::string root = xq_sys_root_path(xq_sys_root::w1);
  // One period back makes the first round due as soon as the clock has moved on; if it has not,
  // the first round comes after a single pause.
  int64_t last = xq_tick() - period_ns_;
  master_seen_ = false;
  while (running()) {
    const int64_t now = xq_tick();
    // The wait is cut into pauses of one second so that a stop is noticed soon even with a period
    // of 6000 s. A round starts at the first wake-up after the period has run out.
    if (now - last <= period_ns_) {
      xq_pause_ms(1000);
      continue;
    }
    // Counted from the actual start of this round: a late round moves the following ones back
    // instead of making them catch up.
    last = now;
    // The sensors are read in the same round whether or not the master was found.
    if (!master_seen_) look_for_master(root);
    tm_upd_pack pack;
    for (auto& entry : sensors_) read_sensor(root, *entry.second, pack);
    buff()->put_updates(pack);
  }
  log_mes(name + ": СТОП");
}

void tm_w1gpio::look_for_master(const std::string& root) {
  // A fresh file of a fixed prefix, made exclusively: nothing planted under a known name is
  // written through, and the file goes when the listing has been read.
  xq_scratch_file listing(path_temp_dir(), "1w_");
  if (!listing.ok()) {
    log_err(with_errno("не удалось создать файл в '" + path_temp_dir() + "'", listing.error()));
    set_ok(false);
    return;
  }
  const std::string command =
      xq_tool_command(xq_tool::ls, {root}) + " > " + xq_shell_quote(listing.path());
  // Starts as a failure, so a call that never sets it is not taken for a success.
  int status = -1;
  const int err = xq_run_shell(command, &status);
  if (err != 0) {
    log_err(with_errno("call system", err));
    set_ok(false);
  }
  if (status != 0) {
    log_err("не удалось выполнить '" + command + "': status=" + std::to_string(status));
    set_ok(false);
  }
  std::string text;
  if (listing.read(text, listing_limit) < 0) {
    // Kept first, since building the message text may change errno.
    const int e = errno;
    log_err(with_errno("не удалось прочитать файл '" + listing.path() + "'", e));
    return;
  }
  log_mes(root);
  if (log_on_) log_.append(text);
  // Once the name is found, no further listing is made in this run of thread_body. Until then the
  // listing is repeated each round.
  if (text.find("w1_bus_master") != std::string::npos) {
    set_ok(true);
    master_seen_ = true;
  }
}

void tm_w1gpio::read_sensor(const std::string& root, tm_w1gpio_val& sensor, tm_upd_pack& pack) {
  // root ends with "/": "/sys/bus/w1/devices/" and "28-01" give
  // "/sys/bus/w1/devices/28-01/w1_slave".
  const std::string path = root + sensor.w1id() + "/w1_slave";
  std::string text;
  bool cut = false;
  bool taken = false;
  int64_t number = 0;
  if (read_bounded(path, reading_limit, text, cut)) {
    log_mes(sensor.w1id());
    if (log_on_) log_.append(text);
    switch (w1_slave_parse(text, cut, number)) {
      case w1_slave_result::value:
        taken = true;
        sensor.failures = 0;
        break;
      case w1_slave_result::no_value:
        ++sensor.failures;
        log_err("значение не найдено");
        break;
      case w1_slave_result::crc_error:
        ++sensor.failures;
        log_err("ошибка CRC");
        break;
    }
  } else {
    const int e = errno;
    ++sensor.failures;
    log_err(with_errno("не удалось прочитать файл '" + path + "'", e));
  }
  tm_dig& dig = sensor.dig();
  if (taken) {
    // The raw number is passed on unscaled: "t=21375" becomes 21375.0.
    const double v = static_cast<double>(number);
    // The first number after a bad status is passed on even when it equals the stored value,
    // because the status changed. With a good status an equal number returns early, without an
    // update and without a new time.
    if (dig.current.status != 0) {
      dig.current.status = 0;
    } else if (v == dig.current.value) {
      return;
    }
    dig.current.value = v;
  }
  dig.current.time = xq_time_ms();
  // The first five failures in a row send the stored value and status again with a new time. The
  // sixth sets the value to 0 and the status to bad, as does each further one. Holding the count
  // at 6 keeps it from growing without end; one good reading sets it back to 0.
  if (sensor.failures > 5) {
    sensor.failures = 6;
    dig.current.value = 0.0;
    dig.current.status = tm_status::_aBAD;
  }
  push_dig_update(pack, &dig);
}
