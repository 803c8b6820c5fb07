// The NTP peer status source and its values (see tm_ntpq.h).
#include "devices/local/tm_ntpq.h"

#include <cerrno>

#include "core/tm_helpers.h"
#include "core/tm_registry.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_process.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"

using namespace xqKIT;

namespace {
// Registers the peer status source and its value elements, then does their work. During the check,
// a value enters itself into the component's map under its peer key and column. Later the
// component thread runs the tool once per period, parses the printed table and moves matching
// cells into signals. The map has no lock of its own, so it must be complete before the thread
// starts. A query that fails before its table is parsed logs the reason, sets the validity to
// false and leaves the values as they were.
const component_registration reg_ntpq(tm_ntpq::element_name(), &tm_make_component<tm_ntpq>);
const component_registration reg_val(tm_ntpq_val::element_name(),
                                     &tm_make_component<tm_ntpq_val>);

// Fixed start of the scratch files of the tool's output (no configured text in the name).
const char* const k_scratch_prefix = "ntpq_";
// Pause between two looks at the stop flag, which bounds how late an idle thread notices a stop
// and how late a due query begins.
constexpr int k_round_ms = 1000;

// The peer key as it goes into a dig identifier: ".", "(" and ")" become "_".
std::string ident_part(const std::string& key) {
  std::string s = key;
  for (char& c : s) {
    if (c == '.' || c == '(' || c == ')') c = '_';
  }
  return s;
}
}  // namespace

// ---- Values ---------------------------------------------------------------------------------

void tm_ntpq_val::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  remote_ = attrs.get_str("ntpq_remote");
  refid_ = attrs.get_str("refid");
  col_ = attrs.get_str("ntpq_col");
  sig_name_ = attrs.get_str("sig");
}

void tm_ntpq_val::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  if (!remote_.empty() && !refid_.empty()) raise_error_text("set only remote or only refid");
  key_ = !remote_.empty() ? remote_ : check_par_set(refid_, "refid");
  check_par_set(col_, "ntpq_col");
  // Folders are transparent; anything else above it, or nothing, is the wrong parent.
  tm_ref* above = parent() != nullptr ? parent()->container() : nullptr;
  tm_ntpq* owner = above != nullptr ? above->as_ntpq() : nullptr;
  check_parent_type(owner, tm_ntpq::element_name());
  dig_.sig = check_sig_own(buff, sig_name_, "sig");
  // Has to come last: add_value files the element under key_ and col_ and registers its dig, so
  // key, column and signal must be set by then.
  if (!owner->add_value(this, buff)) {
    raise_error("уже есть " + component_display_name(element_name()) + " '" + key_ + "'" +
                " параметр '" + col_);
  }
}

std::string tm_ntpq_val::display_name() {
  return refid_ + " " + sig_name_ + " " + tm_ref::display_name();
}

// ---- The component ----------------------------------------------------------------------------

tm_ntpq::~tm_ntpq() { log_.close(); }

void tm_ntpq::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  ntpq_per_ = attrs.get_int("ntpq_per");
  log_mode_ = attrs.get_int("log");
  log_sz_ = attrs.get_int("log_sz");
}

void tm_ntpq::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase != 1) return;
  check_par_int(ntpq_per_, 10, 6000, "ntpq_per");
  check_par_int(log_mode_, 0, 2, "log");
  check_par_int(log_sz_, 1, 1000, "log_sz");
  // Kept in 64 bits: the smallest period, 10 s, is already 10,000,000,000 ns.
  period_ns_ = static_cast<int64_t>(ntpq_per_) * 1000000000LL;
  thread_name_ = "NTPQ:" + var_ok();
  log_on_ = log_mode_ != 0 && component_log_open(log_, var_ok(), log_mode_, log_sz_, buff);
}

bool tm_ntpq::add_value(tm_ntpq_val* val, tm_buff* buff) {
  // The lookup creates an empty column map for a new key. A duplicate column is refused before
  // anything is changed, so the first element stays in place.
  std::map<std::string, tm_ntpq_val*>& columns = values_[val->key()];
  if (columns.count(val->column()) != 0) return false;
  columns[val->column()] = val;
  tm_dig& dig = val->dig();
  dig.current = muDS{};
  // Starting as invalid makes take() send the first reading even when it is 0, the same as the
  // initial value.
  dig.current.status = 0x80;
  dig.published = dig.current;
  dig.ident = "_" + var_ok() + "_" + ident_part(val->key()) + "_" + val->column();
  if (buff != nullptr) buff->add_dig_item(&dig);
  return true;
}

// ---- Start and stop ---------------------------------------------------------------------------

void tm_ntpq::start() {
  if (buff() == nullptr) return;
  tm_lock_guard g(buff()->thread_group().mutex(), tm_lock::thread_group);
  start_locked(buff()->thread_group());
}

void tm_ntpq::stop() {
  if (buff() == nullptr) return;
  tm_lock_guard g(buff()->thread_group().mutex(), tm_lock::thread_group);
  stop_locked();
}

// Holds the group's lock just for the look at the flag, so start and stop are not blocked while
// the thread pauses or queries.
bool tm_ntpq::running() {
  tm_lock_guard g(buff()->thread_group().mutex(), tm_lock::thread_group);
  return !stopped_locked();
}

bool tm_ntpq::thread_finished() {
  tm_lock_guard g(buff()->thread_group().mutex(), tm_lock::thread_group);
  return finish_locked();
}

void tm_ntpq::log_mes(const std::string& text) {
  if (log_on_) log_.mes(text);
}

void tm_ntpq::log_err(const std::string& text) {
  if (log_on_) log_.err(text);
}

void tm_ntpq::thread_body() {
  buff()->register_thread(thread_name_);
  log_mes(thread_name_ + ": СТАРТ");
  reset_ok(false);
  // One period in the past: the first query runs at once.
  int64_t last = xq_tick() - period_ns_ - 1;
  while (running()) {
    // The period counts from the start of a query, because last is taken before query() runs. A
    // query that took longer than the period is followed by the next one without a pause.
    if (xq_tick() - last <= period_ns_) {
      xq_pause_ms(k_round_ms);
      continue;
    }
    last = xq_tick();
    query();
  }
  log_mes(thread_name_ + ": СТОП");
}

// ---- One query --------------------------------------------------------------------------------

void tm_ntpq::query() {
  // A fresh file of this run only: nothing planted under a known name is written through.
  xq_scratch_file out(path_temp_dir(), k_scratch_prefix);
  if (!out.ok()) {
    log_err("не удалось создать файл в '" + path_temp_dir() + "'" + xq_strerror(out.error()));
    set_ok(false);
    return;
  }
  const std::string command =
      xq_tool_command(xq_tool::ntpq, {"-p"}) + " > " + xq_shell_quote(out.path());
  int status = 0;
  // err tells that the shell could not be run, status how the command line ended. They are logged
  // apart, and either one ends the query.
  const int err = xq_run_shell(command, &status);
  if (err != 0) {
    log_err("call system" + xq_strerror(err));
    set_ok(false);
    return;
  }
  if (status != 0) {
    log_err("не удалось выполнить '" + command + "': status=" + std::to_string(status));
    set_ok(false);
    return;
  }
  std::string text;
  // Cleared first so that an empty output (n of 0) is not logged with the error of some earlier
  // call.
  errno = 0;
  const int n = out.read(text, ntpq_read_limit);
  if (n <= 0) {
    log_err("не удалось прочитать файл '" + out.path() + "'" + xq_errno_text());
    set_ok(false);
    return;
  }
  log_mes("");
  if (log_on_) log_.append_line(text, true);
  tm_local::ntpq_table table;
  // The third argument tells the parser that the text may end in the middle of a line. An output
  // of exactly 4096 bytes counts as cut too, since the read cannot tell the difference.
  tm_local::ntpq_table_parse(text.data(), text.size(), n >= ntpq_read_limit, table);
  tm_upd_pack pack;
  const size_t peers = apply_table(table, xq_time_ms(), pack);
  if (buff() != nullptr) buff()->put_updates(pack);
  // Validity follows the peer lines in the table, not the matches: a table whose peers are all
  // unconfigured still gives true.
  set_ok(peers > 0);
}

void tm_ntpq::take(tm_ntpq_val* val, double v, int64_t now, tm_upd_pack& pack) {
  tm_dig& dig = val->dig();
  // An invalid value becomes valid and goes out whatever the reading is. After that an equal
  // reading is dropped and the old time stays: readings 0, 0, 3 give updates for the first 0 and
  // the 3.
  if (dig.current.status != 0) {
    dig.current.status = 0;
  } else if (dig.current.value == v) {
    return;
  }
  dig.current.value = v;
  dig.current.time = now;
  push_dig_update(pack, &dig);
}

size_t tm_ntpq::apply_table(const tm_local::ntpq_table& table, int64_t now, tm_upd_pack& pack) {
  // Two peers with the same reference identifier feed the same value elements, and the later line
  // wins. tokens[0] is read untested, so a peer must hold at least one token.
  for (const tm_local::ntpq_peer& peer : table.peers) {
    // By the remote name first; the value columns follow it. Else by the reference identifier,
    // whose own column is then passed over.
    auto key = values_.find(peer.tokens[0]);
    size_t first = 1;
    if (key == values_.end()) {
      if (peer.tokens.size() < 2) continue;
      key = values_.find(peer.refid());
      if (key == values_.end()) continue;
      // With the tokens "host", "GPS", "1", a match on "host" starts at index 1 and can deliver
      // the "GPS" column, while a match on "GPS" starts at index 2.
      first = 2;
    }
    const std::map<std::string, tm_ntpq_val*>& columns = key->second;
    const auto tally = columns.find("o");
    if (tally != columns.end()) take(tally->second, peer.tally, now, pack);
    // Cells and headers are paired by index up to the shorter of the two, so a short line leaves
    // the values of its absent columns untouched.
    for (size_t i = first; i < peer.tokens.size() && i < table.columns.size(); ++i) {
      const auto col = columns.find(table.columns[i]);
      if (col == columns.end()) continue;
      take(col->second, tm_local::ntpq_number(peer.tokens[i]), now, pack);
    }
  }
  return table.peers.size();
}
