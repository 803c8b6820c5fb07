// The signal buffer's component interface: values in, news out, the calculation cycle's
// hand-over, the load-time tables, state records, archives, setters, classes and scripts.
#include "signals/tm_queue.h"

#include <cstdlib>
#include <exception>

#include "foundation/xq_exception_ref_init.h"
#include "foundation/xq_log.h"
#include "foundation/xq_str.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

// The length is counted in bytes by size(): an identifier of exactly 100 bytes is still entered,
// and 101 makes add_dig_item throw.
constexpr size_t max_dig_id = 100;

// The six built-in limit classes: name, title.
const char* const limit_class_names[6] = {"_max", "_AM", "_WM", "_wm", "_am", "_min"};
// Paired by index with limit_class_names, from the highest limit down to the lowest. The index is
// also the level that limit_class takes, so both tables must be reordered together.
const char* const limit_class_titles[6] = {
    "МАКСИМУМ",
    "Верхний аварийный предел",
    "Верхний предупредительный предел",
    "Нижний предупредительный предел",
    "Нижний аварийный предел",
    "Минимум",
};

// Gives group_signals something to return by reference for a number outside 0..4. The vector lives
// until the program ends, so the reference cannot dangle.
const std::vector<tm_sig*>& no_signals() {
  static const std::vector<tm_sig*> none;
  return none;
}

// Puts a signal's records and the buffer's pause tables back when the command check ends, also
// when an evaluation throws: the check must leave no trace of the command it judged.
class command_trial {
public:
  // Must be built before the requested record is written to the signal, since the copies taken
  // here are what the destructor puts back.
  command_trial(tm_sig* sig, tm_expr_state& state)
      : pauses_(state), sig_(sig), current_(sig->current), pending_(sig->pending) {}
  // Runs on each way out of check_command, while the calculation lock is still held: the guard is
  // declared before the trial and so is destroyed after it.
  ~command_trial() {
    sig_->current = current_;
    sig_->pending = pending_;
  }
  // A copy would write the saved records back a second time, possibly over values a later cycle
  // has put there.
  command_trial(const command_trial&) = delete;
  command_trial& operator=(const command_trial&) = delete;

private:
  tm_pause_tables_scope pauses_;
  tm_sig* sig_;
  muDS current_;
  muDS pending_;
};

}  // namespace

// The mutex is made on the first call, so static objects in other source files can use it whatever
// their order of initialisation.
xq_mutex& tm_limits_lock() {
  static xq_mutex lock;
  return lock;
}

// ---- Construction ------------------------------------------------------------------------

tm_queue::tm_queue(xq_log* log) : log_(log), threads_(100), expr_engine_(&ids_) {}

tm_queue::~tm_queue() {
  news_lists_.clear_owned();
  // This map holds plain pointers and frees no class. It is emptied before the built-in classes it
  // may point at are deleted on the next line.
  classes_.clear();
  builtin_classes_.clear_owned();
  clear_raw_queues();
  stop_archives();
  // The events archive owns its acknowledgement part.
  acks_ = nullptr;
  tm_reset_owned<i_archive>(events_, nullptr);
  tm_reset_owned<i_archive>(measures_, nullptr);
  for (i_buff_component* c : components_) delete c;
  components_.clear();
}

// ---- Values in -------------------------------------------------------------------------------

void tm_queue::put_values(tm_upd_list& list) {
  // Reads the caller's list only, so no lock is needed for the test. The splice below relinks
  // nodes in constant time, which keeps the input lock short however long the list is.
  if (list.empty()) return;
  tm_lock_guard g(input_lock_, tm_lock::input);
  input_.splice(input_.end(), list);
}

void tm_queue::put_dig_values(tm_dig_list& list) {
  if (list.empty()) return;
  tm_lock_guard g(state_input_lock_, tm_lock::state_input);
  state_input_.splice(state_input_.end(), list);
}

// The two locks are taken one after the other, not together. The calculation thread may therefore
// take the values of a pack in one pass and its states in the next.
void tm_queue::put_updates(tm_upd_pack& pack) {
  put_values(pack.upds);
  put_dig_values(pack.digs);
}

bool tm_queue::check_command(tm_sig* sig, const muDS& requested) {
  if (sig->sigcmd == 0) return true;
  if (!sig->expr_texts() || sig->expr_texts()->empty()) return true;
  tm_lock_guard g(calc_lock_, tm_lock::calc);
  // Answered before the trial starts: nothing on the signal has been changed yet, so there is
  // nothing to put back.
  if (!sig->parsers() || sig->parsers()->count() == 0) {
    if (log_ != nullptr) log_->err(sig->ident + "no parsers");
    return sig->current.value != 0.0;
  }
  // The trial puts the requested record in place as the cycle would, evaluates, and puts the
  // signal's own records and the pause tables back: a refused command must never show as the
  // signal's value, an allowed one becomes the value only when the cycle takes it from the input
  // queue, and a pause function met on the way arms no deadline that would later send the
  // command on by itself.
  command_trial trial(sig, expr_engine_.state());
  copy_value_record(requested, sig->pending);
  // Has to be copied between the two calls around it: merge_value overwrites the current record,
  // and the expression scope needs the one from before the command.
  const muDS previous = sig->current;
  merge_value(sig->current, sig->pending);
  tm_expr_scope scope(expr_engine_.state(), sig, previous);
  try {
    muDS result;
    // Every expression is evaluated, but only the last result decides: results 0.0 then 1.0 allow
    // the command, 1.0 then 0.0 refuse it. The count was tested above, so at least one evaluation
    // sets the result.
    for (std::size_t i = 0; i < sig->parsers()->count(); ++i) result = sig->parsers()->eval(i);
    return result.value != 0.0;
  } catch (const std::exception& e) {
    if (log_ != nullptr) log_->err(sig->ident + ": " + e.what());
    return false;
  }
}

// ---- News out -----------------------------------------------------------------------------

uint8_t tm_queue::add_output(tm_sig* sig, const void* sub) {
  // No duplicate test here, unlike add_news_link: linking the same pair twice makes deliver_news
  // hand that subscriber two copies of each change.
  news_links_.emplace(sig, sub);
  // Keyed the other way round from the news links, since subscribe looks up by subscriber. Leaving
  // command signals out keeps an old command from reaching a new subscriber as if it had just been
  // given.
  if (sig->sigcmd == 0) snapshot_links_.emplace(sub, sig);
  return sig->sigcmd;
}

// Walks only the links of this one signal, so the cost grows with its subscribers and not with the
// whole table.
void tm_queue::add_news_link(tm_sig* sig, const void* sub) {
  const auto range = news_links_.equal_range(sig);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == sub) return;
  }
  news_links_.emplace(sig, sub);
}

// The result counts the links of all signals together, not those of this signal.
size_t tm_queue::link_sig(tm_sig* sig, const void* sub) {
  news_links_.emplace(sig, sub);
  return news_links_.size();
}

bool tm_queue::add_news_list(const void* sub) {
  tm_lock_guard g(news_lock_, tm_lock::news);
  if (news_lists_.count(sub) != 0) return false;
  news_lists_.emplace(sub, new tm_upd_list());
  return true;
}

void tm_queue::subscribe(const void* sub) {
  tm_lock_guard g(news_lock_, tm_lock::news);
  // Enters the news lock a second time on the same thread, which works because the lock is
  // recursive. Holding it from the test to the end keeps two callers from both filling the list.
  if (!add_news_list(sub)) return;
  tm_upd_list* list = news_lists_.find(sub)->second;
  const auto range = snapshot_links_.equal_range(sub);
  if (range.first == range.second) return;
  // The news lock stays held during the copying, so deliver_news can only append behind the
  // snapshot: the current records come first in the list and later changes follow. A subscriber
  // without snapshot links never reaches this lock.
  tm_lock_guard c(calc_lock_, tm_lock::calc);
  for (auto it = range.first; it != range.second; ++it) {
    push_update(*list, it->second, it->second->current);
  }
}

tm_news_ptr tm_queue::take_news(const void* sub) {
  tm_lock_guard g(news_lock_, tm_lock::news);
  const auto it = news_lists_.find(sub);
  if (it == news_lists_.end() || it->second->empty()) return tm_news_ptr();
  tm_upd_list* taken = it->second;
  // A new list head only: the news themselves change hands without being touched.
  it->second = new tm_upd_list();
  return tm_news_ptr(taken);
}

// Only the list goes; the subscriber's links stay. deliver_news finds no list for it from then on
// and drops its copies, and a later subscribe starts again with a fresh snapshot.
void tm_queue::unsubscribe(const void* sub) {
  tm_upd_list* gone = nullptr;
  {
    tm_lock_guard g(news_lock_, tm_lock::news);
    const auto it = news_lists_.find(sub);
    if (it == news_lists_.end()) return;
    gone = it->second;
    news_lists_.erase(it);
  }
  // Freed after the inner block has released the lock, so a long backlog does not hold up delivery
  // to the others. If the caller holds the lock itself, the deletion still happens under it.
  delete gone;
}

tm_upd_list* tm_queue::news_list_locked(const void* sub) {
  if (news_lock_.owner() != xq_gettid()) {
    // Walking a news list without its lock races the calculation thread.
    if (log_ != nullptr) log_->err("news list walked without the news lock");
#ifndef NDEBUG
    std::abort();
#endif
    // Release builds get here after the log entry. The caller sees the same null as for a
    // subscriber without a list, so it must be ready for null in either case.
    return nullptr;
  }
  const auto it = news_lists_.find(sub);
  return it == news_lists_.end() ? nullptr : it->second;
}

// ---- Hand-over of the calculation cycle -----------------------------------------------------

void tm_queue::take_input(tm_upd_list& work) {
  tm_lock_guard g(input_lock_, tm_lock::input);
  // Appended behind whatever the work list already holds, so items left there stay ahead of the
  // new ones.
  work.splice(work.end(), input_);
}

void tm_queue::take_dig_input(tm_dig_list& out) {
  tm_lock_guard g(state_input_lock_, tm_lock::state_input);
  out.splice(out.end(), state_input_);
}

void tm_queue::refresh_delivery() {
  // The number of links is the only sign of change looked at; swapping one pair for another would
  // leave the old arrangement in use. The initial SIZE_MAX makes the first call build the tables
  // even when there are no links.
  if (delivery_.link_count == news_links_.size()) return;
  t_delivery d;
  d.link_count = news_links_.size();
  std::map<const void*, uint32_t> order;
  for (const auto& kv : news_links_) order.emplace(kv.second, 0);
  // Numbers the distinct subscribers in address order. With links (A,s1), (A,s2), (B,s2), and both
  // signals and subscribers in ascending address order, subs becomes [s1,s2] and s1 gets 0, s2
  // gets 1.
  for (auto& kv : order) {
    kv.second = static_cast<uint32_t>(d.subs.size());
    d.subs.push_back(kv.first);
  }
  d.index.reserve(news_links_.size());
  // Each round handles all links of one signal, which the multimap keeps adjacent. In the example
  // index becomes [0,1,1], with the half-open ranges [0,2) for A and [2,3) for B.
  for (auto it = news_links_.begin(); it != news_links_.end();) {
    const auto end = news_links_.upper_bound(it->first);
    const uint32_t first = static_cast<uint32_t>(d.index.size());
    for (auto l = it; l != end; ++l) d.index.push_back(order[l->second]);
    d.ranges.emplace(it->first, std::make_pair(first, static_cast<uint32_t>(d.index.size())));
    it = end;
  }
  // Built aside and moved in last, so an exception during the build leaves the previous
  // arrangement whole.
  delivery_ = std::move(d);
}

void tm_queue::deliver_news(const tm_upd_list& processed) {
  // Copies are made outside every lock; the news lock is then held for one splice per
  // subscriber. The links change only at load, so they are read without a lock.
  refresh_delivery();
  if (delivery_.subs.empty()) return;
  // One private list per subscriber, at the same position as in subs. Declared before the lock
  // guard, so copies nobody takes are freed after the news lock is released.
  std::vector<tm_upd_list> pass(delivery_.subs.size());
  bool any = false;
  for (const tUPD& u : processed) {
    const auto r = delivery_.ranges.find(u.sig);
    if (r == delivery_.ranges.end()) continue;
    // Copies are appended in processed order, so each subscriber sees the changes in the order
    // they were calculated. With the links of the example, processed items A, B, A give s1 two
    // items and s2 all three.
    for (uint32_t k = r->second.first; k < r->second.second; ++k) {
      pass[delivery_.index[k]].push_back(u);
    }
    any = true;
  }
  if (!any) return;
  tm_lock_guard g(news_lock_, tm_lock::news);
  for (size_t i = 0; i < pass.size(); ++i) {
    if (pass[i].empty()) continue;
    const auto it = news_lists_.find(delivery_.subs[i]);
    if (it != news_lists_.end()) it->second->splice(it->second->end(), pass[i]);
  }
}

void tm_queue::hand_processed(tm_upd_list& processed) {
  if (processed.empty()) return;
  tm_lock_guard g(processed_lock_, tm_lock::processed);
  processed_.splice(processed_.end(), processed);
}

void tm_queue::take_processed(tm_upd_list& out) {
  tm_lock_guard g(processed_lock_, tm_lock::processed);
  out.splice(out.end(), processed_);
}

// ---- Signals and components ------------------------------------------------------------

bool tm_queue::add_signal(tm_sig* sig) {
  if (!ids_.insert(sig)) return false;
  // Signals with a group number of 5 or more are registered and can be found by identifier, but
  // appear in no group list. A refused duplicate has already returned and enters no group either.
  if (sig->gr < 5) groups_[sig->gr].push_back(sig);
  return true;
}

tm_sig* tm_queue::find_sig(const std::string& ident) const {
  return ids_.find(ident);
}

void tm_queue::compact_tables() {
  components_.shrink_to_fit();
  for (std::vector<tm_sig*>& group : groups_) group.shrink_to_fit();
  timeouts_.shrink_to_fit();
}

const std::vector<tm_sig*>& tm_queue::group_signals(int group) const {
  return group >= 0 && group < 5 ? groups_[group] : no_signals();
}

// The first claim stands. A component that claims the same signal again gets itself back, not
// null, so a caller must compare the result with itself before treating it as a conflict.
i_buff_component* tm_queue::claim_source(tm_sig* sig, i_buff_component* component) {
  if (sig->has_flag(sig_flag_msrc)) return nullptr;
  const auto it = sources_.find(sig);
  if (it != sources_.end()) return it->second;
  sources_.emplace(sig, component);
  return nullptr;
}

i_buff_component* tm_queue::source_of(tm_sig* sig) const {
  const auto it = sources_.find(sig);
  return it == sources_.end() ? nullptr : it->second;
}

tm_sig* tm_queue::used_signal(tm_sig* sig) const {
  if (news_links_.count(sig) != 0 || used_by_.count(sig) != 0) return sig;
  return nullptr;
}

// ---- State records ------------------------------------------------------------------------

int tm_queue::add_dig_item(tm_dig* dig) {
  if (dig->ident.size() > max_dig_id) {
    std::string msg = "Max dig ID size " + std::to_string(max_dig_id) + ":\r\n " + dig->ident + ".";
    throw xq_exception_ref_init(msg, 0);
  }
  // Done before the identifier is looked up, so it also happens to a record that is then turned
  // away as a duplicate.
  dig->published = dig->current;
  if (!digs_.emplace(dig->ident, dig).second) return 0;
  ++dig_count_;
  return 1;
}

// ---- Archives -----------------------------------------------------------------------------

void tm_queue::install_archives(i_archive* events, i_archive_acks* acks,
                                i_archive* measures) {
  stop_archives();
  tm_reset_owned(events_, events);
  tm_reset_owned(measures_, measures);
  acks_ = acks;
}

i_archive* tm_queue::archive_of(const tm_sig* sig) const {
  return sig->sigtp == sig_type_int || sig->sigtp == sig_type_real ? measures_.get()
                                                                    : events_.get();
}

int tm_queue::read_archive_range(tm_range_request& req) {
  // Stored in the request before any test, so after a result of 0 the caller can still tell a
  // known signal without an archive from an unknown name.
  req.sig = find_sig(req.name);
  if (req.sig == nullptr) return 2;
  i_archive* a = req.sig->archived() ? archive_of(req.sig) : nullptr;
  return a == nullptr ? 0 : a->read_range(req);
}

int tm_queue::archive_last_value(tm_sig* sig, int64_t ms, muDS& out) {
  i_archive* a = sig->archived() ? archive_of(sig) : nullptr;
  return a == nullptr ? 0 : a->last_value(sig, ms, out);
}

int tm_queue::archive_first_value(tm_sig* sig, int64_t ms, muDS& out) {
  i_archive* a = sig->archived() ? archive_of(sig) : nullptr;
  return a == nullptr ? 0 : a->first_value(sig, ms, out);
}

int tm_queue::archive_last_value_by_name(const std::string& ident, int64_t ms, muDS& out) {
  tm_sig* sig = find_sig(ident);
  return sig == nullptr ? 0 : archive_last_value(sig, ms, out);
}

std::string tm_queue::copy_ts_archive_file(const std::string& source, const std::string& target,
                                           i_backupdb_progress* progress) {
  return events_ ? events_->copy_file(source, target, progress) : std::string("no archive");
}

std::string tm_queue::copy_ti_archive_file(const std::string& source, const std::string& target,
                                           i_backupdb_progress* progress) {
  return measures_ ? measures_->copy_file(source, target, progress) : std::string("no archive");
}

void tm_queue::list_ts_archive_files(std::list<std::string>& out) {
  if (events_) events_->list_files(out);
}

void tm_queue::list_ti_archive_files(std::list<std::string>& out) {
  if (measures_) measures_->list_files(out);
}

void tm_queue::stop_archives() {
  if (events_) events_->set_stopped();
  if (measures_) measures_->set_stopped();
}

void tm_queue::snapshot_archived(bool measurements, tm_upd_list& out) {
  tm_lock_guard g(calc_lock_, tm_lock::calc);
  for (const auto& kv : ids_) {
    tm_sig* s = kv.second;
    if (!s->archived() || (s->current.status & st_never) != 0) continue;
    // The same type test as in archive_of. The two must change together, or an archive's opening
    // snapshot would hold signals whose later records go to the other one.
    const bool measure = s->sigtp == sig_type_int || s->sigtp == sig_type_real;
    if (measure == measurements) push_update(out, s, s->current);
  }
}

void tm_queue::cvit_refill(const std::string& user, t_cvit& entry) {
  std::string* text = new std::string();
  // The entry owns the new string before the archive is asked, so an exception there leaks
  // nothing. Without an acknowledgement part the text ends up empty and the version stays as it
  // was.
  tm_reset_owned(entry.text, text);
  if (acks_ != nullptr && acks_->user_acks_json(user, *text) != 0) ++entry.version;
}

// ---- Who set which value -----------------------------------------------------------------

void tm_queue::record_setter(tm_sig* sig, int64_t time, const std::string& user) {
  tm_lock_guard g(setter_lock_, tm_lock::setter);
  // Entries pile up until taken, so several sets of one signal can wait side by side. With times
  // 1000 and 1005 recorded, taking 1005 returns its user and leaves the entry for 1000.
  setters_.emplace(sig, std::make_pair(user, time));
}

bool tm_queue::take_setter(tm_sig* sig, int64_t time, std::string& user) {
  tm_lock_guard g(setter_lock_, tm_lock::setter);
  const auto range = setters_.equal_range(sig);
  for (auto it = range.first; it != range.second; ++it) {
    // The time must match exactly. Among entries with equal times the one recorded first is taken,
    // and user is left untouched when nothing matches.
    if (it->second.second != time) continue;
    user = it->second.first;
    setters_.erase(it);
    return true;
  }
  return false;
}

// ---- Status classes and scripts ------------------------------------------------------------

tm_sig_class* tm_queue::find_class(const std::string& name) const {
  const auto it = classes_.find(name);
  return it == classes_.end() ? nullptr : it->second;
}

bool tm_queue::register_class(const std::string& name, tm_sig_class* cls) {
  const auto it = classes_.find(name);
  if (it == classes_.end()) {
    classes_.emplace(name, cls);
    return true;
  }
  const auto built = builtin_classes_.find(name);
  // Replacement works once per name: afterwards the registry no longer points at the built-in
  // class, so a second configured class of that name is refused. The replaced object remains in
  // builtin_classes_ and is freed with the buffer.
  if (built == builtin_classes_.end() || it->second != built->second) return false;
  tm_sig_class* old = it->second;
  // Limit-state signals and the level table keep direct pointers to the class, so they are
  // switched over here; changing the registry alone would leave them on the built-in one.
  for (tm_auto_sig* s : limit_states_) {
    if (s->sclass() == old) s->set_sclass(cls);
  }
  for (tm_sig_class*& lc : limit_classes_) {
    if (lc == old) lc = cls;
  }
  it->second = cls;
  return true;
}

void tm_queue::make_limit_classes() {
  if (!builtin_classes_.empty()) return;
  for (int i = 0; i < 6; ++i) {
    tm_sig_class* c = new tm_sig_class();
    c->id = limit_class_names[i];
    c->tp = limit_class_titles[i];
    c->v0 = "возврат";
    c->v1 = "ВЫХОД";
    builtin_classes_.emplace(c->id, c);
    // The result is ignored on purpose: if a configured class already has the name, it stays
    // registered and the built-in one is merely kept in builtin_classes_.
    register_class(c->id, c);
  }
}

void tm_queue::resolve_limit_classes() {
  // Goes through the registry and not builtin_classes_, so a configured replacement is what gets
  // found. Run it after make_limit_classes: levels without a registered class become null, and
  // register_class does not fill those in later.
  for (int i = 0; i < 6; ++i) limit_classes_[i] = find_class(limit_class_names[i]);
}

tm_sig_class* tm_queue::limit_class(int level) const {
  return level >= 0 && level < 6 ? limit_classes_[level] : nullptr;
}

bool tm_queue::add_script_source(const std::string& name, intptr_t number) {
  return script_sources_.emplace(name, number).second;
}

// Zero stands for an unknown name, so a script registered with number 0 cannot be told from a
// missing one.
intptr_t tm_queue::script_source_id(const std::string& name) const {
  const auto it = script_sources_.find(name);
  return it == script_sources_.end() ? 0 : it->second;
}

// ---- Client description ------------------------------------------------------------------

void tm_queue::add_client_json(const std::string& text) {
  // The array is built as text: adding a, then b, then closing gives [a,b], and closing without
  // any addition gives []. The pieces are inserted as they come, so each must be a complete JSON
  // value.
  client_json_ += client_json_.empty() ? "[" : ",";
  client_json_ += text;
}

// To be called once, after the last addition: another call would append a second bracket.
void tm_queue::close_client_json() {
  if (client_json_.empty()) {
    client_json_ = "[]";
  } else {
    client_json_ += "]";
  }
}

// ---- Threads, flags, redundancy -------------------------------------------------------------

void tm_queue::register_thread(const std::string& name) { threads_.thread_enter(name); }

bool tm_queue::is_stopping() {
  tm_lock_guard g(threads_.mutex(), tm_lock::thread_group);
  return stopping_ != 0;
}

void tm_queue::set_stopping(bool on) {
  tm_lock_guard g(threads_.mutex(), tm_lock::thread_group);
  stopping_ = on ? 1 : 0;
}

void tm_queue::set_link_state(int8_t link) {
  tm_lock_guard g(link_state_lock_, tm_lock::link_state);
  link_ = link;
}

void tm_queue::set_res_state(int8_t state) {
  tm_lock_guard g(link_state_lock_, tm_lock::link_state);
  res_state_ = state;
}

int8_t tm_queue::link_state() {
  tm_lock_guard g(link_state_lock_, tm_lock::link_state);
  return link_;
}

int8_t tm_queue::res_state() {
  tm_lock_guard g(link_state_lock_, tm_lock::link_state);
  return res_state_;
}

void tm_queue::raise_grace_time(int32_t seconds) {
  // Keeps the maximum, so the order of the callers does not matter: 10, 30, 15 leaves 30. Zero or
  // negative values never change it, as it starts at 0.
  if (seconds > grace_s_) grace_s_ = seconds;
}

void tm_queue::note_lost_link(bool ok, i_validity* component) {
  tm_lock_guard g(lost_link_lock_, tm_lock::lost_link);
  if (ok) {
    lost_links_.erase(component);
  } else {
    // A further failure note for the same component overwrites the time, so the map holds the
    // latest one noted. Through track_failed this happens only when track_ok answers non-zero.
    lost_links_[component] = xq_time_ms();
  }
}
