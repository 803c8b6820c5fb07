// The SNMP get source and its values (see tm_snmpg.h).
#include "devices/local/tm_snmpg.h"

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
// Both registrations run during static initialisation and tie each element name to the factory of
// its class.
const component_registration reg_snmpg(tm_snmpg::element_name(), &tm_make_component<tm_snmpg>);
const component_registration reg_val(tm_snmpg_val::element_name(),
                                     &tm_make_component<tm_snmpg_val>);

// Fixed start of the scratch files of the tool's output (no configured text in the name).
const char* const k_scratch_prefix = "snmpres_";
constexpr int k_round_ms = 1000;

// The words of a text separated by blanks (spaces and tabs).
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}
}  // namespace

// ---- Values ---------------------------------------------------------------------------------

void tm_snmpg_val::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  oid_ = attrs.get_str("snmpoid");
  sig_name_ = attrs.get_str("sig");
}

// All the work is done in phase 1, so that the component knows its full set of values by phase 2.
// The dereference of owner relies on check_parent_type not returning when owner is null.
void tm_snmpg_val::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  check_par_set(oid_, "snmpoid");
  // Folders are transparent; anything else above it, or nothing, is the wrong parent.
  tm_ref* above = parent() != nullptr ? parent()->container() : nullptr;
  tm_snmpg* owner = above != nullptr ? above->as_snmpg() : nullptr;
  check_parent_type(owner, tm_snmpg::element_name());
  dig_.sig = check_sig(buff, sig_name_, "sig");
  // The OID is the key by which output lines find their value, so a second element with the same
  // OID under one component is refused.
  if (!owner->add_value(this, buff)) {
    raise_error("уже есть " + component_display_name(element_name()) + " OID '" + oid_ + "'");
  }
}

std::string tm_snmpg_val::display_name() { return sig_name_ + " " + tm_ref::display_name(); }

// ---- The component ----------------------------------------------------------------------------

tm_snmpg::~tm_snmpg() { log_.close(); }

void tm_snmpg::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  runper_ = attrs.get_int("runper");
  agent_ = attrs.get_str("snmpagent");
  version_ = attrs.get_str("snmpver");
  community_ = attrs.get_str("snmpcom");
  cmdpars_ = attrs.get_str("cmdpars");
  log_mode_ = attrs.get_int("log");
  log_sz_ = attrs.get_int("log_sz");
}

void tm_snmpg::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase == 2) {
    // Counted in phase 2 because the children register in phase 1. More values than the limit only
    // cause a warning; the configuration is still accepted.
    if (values_.size() > snmp_value_warn && buff != nullptr && buff->log() != nullptr) {
      buff->log()->war("Более 16 значений snmpget не возвращает" + error_prefix(0));
    }
    return;
  }
  if (phase != 1) return;
  check_par_int(runper_, 1, 6000, "runper");
  // The factor is 64-bit because the largest period, 6000 s, is 6000000000000 ns and would
  // overflow an int.
  period_ns_ = static_cast<int64_t>(runper_) * 1000000000LL;
  check_par_set(agent_, "snmpagent");
  check_par_int(log_mode_, 0, 2, "log");
  check_par_int(log_sz_, 1, 1000, "log_sz");
  thread_name_ = "SNMP:" + var_ok();
  // Stays false with "log" 0, where no log is opened, and also when opening fails; log_mes and
  // log_err then do nothing.
  log_on_ = log_mode_ != 0 && component_log_open(log_, var_ok(), log_mode_, log_sz_, buff);
}

bool tm_snmpg::add_value(tm_snmpg_val* val, tm_buff* buff) {
  if (values_.count(val->oid()) != 0) return false;
  values_[val->oid()] = val;
  tm_dig& dig = val->dig();
  dig.current = muDS{};
  // Starting as invalid makes the first number received count as a change in apply_lines, even
  // when that number is 0.
  dig.current.status = 0x80;
  dig.published = dig.current;
  std::string part = val->oid();
  for (char& c : part) {
    if (c == '.') c = '_';
  }
  // With var_ok "A" and OID "1.3.6" the name becomes "_A_1_3_6".
  dig.ident = "_" + var_ok() + "_" + part;
  // The buffer is given the address of the record inside the element, so the element must stay in
  // place while the buffer uses it.
  if (buff != nullptr) buff->add_dig_item(&dig);
  return true;
}

// Order: the free parameters, version, community, agent, then the OIDs of all values, so one call
// of the tool asks for everything. An empty version or community drops its option too, so no
// option is left without its argument.
std::vector<std::string> tm_snmpg::arguments(bool with_community) const {
  std::vector<std::string> args = words(cmdpars_);
  if (!version_.empty()) {
    args.push_back("-v");
    args.push_back(version_);
  }
  if (!community_.empty() && with_community) {
    args.push_back("-c");
    args.push_back(community_);
  }
  args.push_back(agent_);
  for (const auto& kv : values_) args.push_back(kv.first);
  return args;
}

// ---- Start and stop ---------------------------------------------------------------------------

void tm_snmpg::start() {
  if (buff() == nullptr) return;
  tm_lock_guard g(buff()->thread_group().mutex(), tm_lock::thread_group);
  start_locked(buff()->thread_group());
}

void tm_snmpg::stop() {
  if (buff() == nullptr) return;
  tm_lock_guard g(buff()->thread_group().mutex(), tm_lock::thread_group);
  stop_locked();
}

bool tm_snmpg::running() {
  tm_lock_guard g(buff()->thread_group().mutex(), tm_lock::thread_group);
  return !stopped_locked();
}

bool tm_snmpg::thread_finished() {
  tm_lock_guard g(buff()->thread_group().mutex(), tm_lock::thread_group);
  return finish_locked();
}

void tm_snmpg::log_mes(const std::string& text) {
  if (log_on_) log_.mes(text);
}

void tm_snmpg::log_err(const std::string& text) {
  if (log_on_) log_.err(text);
}

void tm_snmpg::thread_body() {
  buff()->thread_group().thread_enter(thread_name_);
  log_mes(thread_name_ + ": СТАРТ");
  reset_ok(false);
  // One period in the past: the first query runs at once.
  int64_t last = xq_tick() - period_ns_ - 1;
  while (running()) {
    // Polled once per round, so a period of 5 s starts a query at the first check after more than
    // 5 s, and a stop is noticed after the current pause or query.
    if (xq_tick() - last <= period_ns_) {
      xq_pause_ms(k_round_ms);
      continue;
    }
    // Taken before the query, so the period runs from start to start and the query's own duration
    // does not add to it.
    last = xq_tick();
    query();
  }
  log_mes(thread_name_ + ": СТОП");
}

// ---- One query --------------------------------------------------------------------------------

void tm_snmpg::query() {
  // A fresh file of this run only: nothing planted under a known name is written through.
  xq_scratch_file out(path_temp_dir(), k_scratch_prefix);
  if (!out.ok()) {
    log_err("не удалось создать файл в '" + path_temp_dir() + "'" + xq_strerror(out.error()));
    set_ok(false);
    return;
  }
  const std::string redirect = " > " + xq_shell_quote(out.path());
  const std::string command = xq_tool_command(xq_tool::snmpget, arguments(true)) + redirect;
  // What the log shows of it: the same line without the community.
  const std::string shown = xq_tool_command(xq_tool::snmpget, arguments(false)) + redirect;
  log_mes(shown);
  int status = 0;
  const int err = xq_run_shell(command, &status);
  if (err != 0) {
    log_err("call system" + xq_strerror(err));
    set_ok(false);
    return;
  }
  if (status != 0) {
    log_err("не удалось выполнить '" + shown + "': status=" + std::to_string(status));
    set_ok(false);
    return;
  }
  // The read limit grows with the number and length of the OIDs asked for: a command of 150
  // characters allows 600 bytes.
  const int limit = static_cast<int>(command.size()) * 4;
  std::string text;
  // An empty file gives no error of its own; clearing errno keeps an older one out of the message
  // below.
  errno = 0;
  const int n = out.read(text, limit);
  if (n <= 0) {
    log_err("не удалось прочитать файл '" + out.path() + "'" + xq_errno_text());
    set_ok(false);
    return;
  }
  log_mes("");
  if (log_on_) log_.append_line(text, true);
  // Reaching the limit is passed on to the parser, since the last line may then be cut off.
  const std::vector<tm_local::snmp_line> lines =
      tm_local::snmp_output_parse(text.data(), text.size(), n >= limit);
  tm_upd_pack pack;
  apply_lines(lines, xq_time_ms(), pack);
  if (buff() != nullptr) buff()->put_updates(pack);
  set_ok(true);
}

// Lines with an unknown OID are skipped, and a value without a line is left as it is. All updates
// of one query carry the same time.
void tm_snmpg::apply_lines(const std::vector<tm_local::snmp_line>& lines, int64_t now,
                           tm_upd_pack& pack) {
  for (const tm_local::snmp_line& line : lines) {
    const auto it = values_.find(line.oid);
    if (it == values_.end()) continue;
    tm_dig& dig = it->second->dig();
    if (!line.has_value) {
      // A value without a number is reported invalid at every query.
      dig.current.value = 0.0;
      dig.current.status = 0x80;
    } else if (dig.current.status != 0) {
      dig.current.status = 0;
      dig.current.value = line.value;
    } else if (dig.current.value != line.value) {
      dig.current.value = line.value;
    } else {
      continue;
    }
    dig.current.time = now;
    push_dig_update(pack, &dig);
  }
}
