/*
 * Serves a connection that streams signal values to a client as JSON and carries out the client's
 * requests. The first text is checked for a session and answered with a greeting; from then on
 * each round moves changed items from the buffer's watchers into a pending set, reads new request
 * bytes and, once a reply was asked for, builds one. The pending set holds one value per name and
 * is walked in name order from where the last reply stopped, so a full reply does not starve the
 * later names. Name ranks come from a table shared by the connections of one buffer. The
 * connection mutex covers input, output, status and user, and is released while requests are
 * carried out and replies are built.
 */
#include "web/tm_ws_data.h"

#include <algorithm>
#include <cinttypes>
#include <exception>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "archives/tm_dbts.h"
#include "core/tm_registry.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "signals/tm_queue.h"
#include "signals/tm_watch.h"
#include "web/tm_users.h"
#include "web/tm_ws_data_text.h"
#include "web/tm_ws_sessions.h"

using namespace xqKIT;

namespace {

// The most bytes of a request text a log line shows.
constexpr size_t k_logged_request = 4000;

// Rights of the data requests.
constexpr int k_right_set_value = 2;
constexpr int k_right_substitute = 3;
constexpr int k_right_command = 4;
constexpr int k_right_acknowledge = 6;

// Status words of the "set" updates.
constexpr uint32_t k_hand_status = 0x430;  // hand-set, substituted, written directly
// While a signal's current status has this bit, a plain "set" is reduced to a time-only update;
// "H" and "A" still go through as asked.
constexpr uint32_t k_blocked = 0x200;
constexpr uint32_t k_time_only = 0x8000;

bool has_letter(const std::string& letters, char c) { return letters.find(c) != std::string::npos; }

// Expects out to hold at least the opening brace: the last character decides whether a comma is
// due. Empty text leaves the member out altogether.
void append_member(std::string& out, const char* name, const std::string& text) {
  if (text.empty()) return;
  if (out.back() != '{') out.push_back(',');
  tm_data_json_string(out, name);
  out.push_back(':');
  tm_data_json_string(out, text);
}

// The member of one status class in ClassTS.
std::string class_text(const tm_sig_class& c) {
  std::string out = "{";
  append_member(out, "tp", c.tp);
  append_member(out, "v0", c.v0);
  append_member(out, "v1", c.v1);
  append_member(out, "v00", c.v00);
  append_member(out, "v11", c.v11);
  append_member(out, "Qb", c.Qb);
  append_member(out, "Qp", c.Qp);
  append_member(out, "Qh", c.Qh);
  append_member(out, "Qn", c.Qn);
  append_member(out, "Qo", c.Qo);
  append_member(out, "Qf", c.Qf);
  if (!c.pars.empty()) {
    if (out.back() != '{') out.push_back(',');
    // Unlike the members above, pars goes in unescaped, so it has to be JSON text already.
    out += "\"pars\":" + c.pars;
  }
  return out + "}";
}

}  // namespace

// ---- The shared ranking ----------------------------------------------------------------------

tm_data_ranking::tm_data_ranking(std::vector<tm_sig*> in_name_order) : sigs_(std::move(in_name_order)) {
  // The engine's indexes run below its signal count; a larger one is not entered (the table
  // stays within a few times the ranking) and its signal is found by name.
  const size_t limit = 2 * sigs_.size() + 1024;
  // Ends one past the largest accepted index. With 3 signals the limit is 1030, so indexes 0, 5
  // and 2000 give a table of 6 entries and the third signal is left to the search by name.
  size_t top = 0;
  for (const tm_sig* s : sigs_)
    if (s->calc_index < limit) top = std::max(top, static_cast<size_t>(s->calc_index) + 1);
  by_index_.assign(top, npos);
  for (size_t r = 0; r < sigs_.size(); ++r) {
    // When two signals share an index the later rank overwrites the earlier one; rank_of_signal
    // compares pointers and so notices.
    const uint32_t i = sigs_[r]->calc_index;
    if (i < top) by_index_[i] = static_cast<uint32_t>(r);
  }
}

// A binary search, so the list given to the constructor must be in ascending order of ident. The
// result equals the signal count when every name sorts before the one asked for.
uint32_t tm_data_ranking::lower_rank(const std::string& name) const {
  const auto at = std::lower_bound(sigs_.begin(), sigs_.end(), name,
                                   [](const tm_sig* s, const std::string& n) { return s->ident < n; });
  return static_cast<uint32_t>(at - sigs_.begin());
}

uint32_t tm_data_ranking::rank_of(const std::string& name) const {
  const uint32_t r = lower_rank(name);
  return r < sigs_.size() && sigs_[r]->ident == name ? r : npos;
}

uint32_t tm_data_ranking::rank_of_signal(const tm_sig* s) const {
  const uint32_t i = s->calc_index;
  if (i < by_index_.size()) {
    // The table entry is a candidate until the pointer confirms it.
    const uint32_t r = by_index_[i];
    if (r != npos && sigs_[r] == s) return r;
  }
  // No index, or one that names another signal (two signals sharing an index, or a signal
  // outside the ranking): by name.
  const uint32_t r = rank_of(s->ident);
  // A different object that merely has the same name gets npos, so its values are not filed under
  // the ranked signal.
  return r != npos && sigs_[r] == s ? r : npos;
}

namespace {

std::mutex& ranking_cache_mutex() {
  static std::mutex m;
  return m;
}

// Weak references: a ranking lives as long as somebody holds it, and the cache alone does not keep
// it in memory.
std::map<const void*, std::weak_ptr<const tm_data_ranking>>& ranking_cache() {
  static std::map<const void*, std::weak_ptr<const tm_data_ranking>> cache;
  return cache;
}

}  // namespace

// The lock is held while make runs, so connections starting together build the ranking once. For
// the same reason make must not call back into shared or cached_keys: the mutex is not recursive.
std::shared_ptr<const tm_data_ranking> tm_data_ranking::shared(
    const void* key, size_t count, const std::function<std::vector<tm_sig*>()>& make) {
  std::lock_guard<std::mutex> guard(ranking_cache_mutex());
  auto& cache = ranking_cache();
  for (auto it = cache.begin(); it != cache.end();) {
    // Expired entries of other keys are swept here, so the map does not grow with buffers that are
    // gone. The entry of this key is spared because it is refilled just below.
    if (it->first != key && it->second.expired())
      it = cache.erase(it);
    else
      ++it;
  }
  std::weak_ptr<const tm_data_ranking>& kept = cache[key];
  std::shared_ptr<const tm_data_ranking> found = kept.lock();
  // The signal count is the one test for an outdated ranking. After a rebuild, holders of the old
  // one keep it through their own shared_ptr.
  if (found && found->size() == count) return found;
  found = std::make_shared<const tm_data_ranking>(make());
  kept = found;
  return found;
}

// Sweeps first, so the result counts the keys whose ranking was still held at that moment.
size_t tm_data_ranking::cached_keys() {
  std::lock_guard<std::mutex> guard(ranking_cache_mutex());
  auto& cache = ranking_cache();
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->second.expired())
      it = cache.erase(it);
    else
      ++it;
  }
  return cache.size();
}

// ---- Pending display items -------------------------------------------------------------------

void tm_data_pending::set_ranking(std::shared_ptr<const tm_data_ranking> ranking) {
  // The raw pointers taken below point into this object; they stay valid because ranking_ holds
  // it, and must be replaced together with it. Whatever was pending is discarded. resume_ is left
  // alone: it is a name, not a rank, and so still means the same place under a new ranking.
  ranking_ = std::move(ranking);
  sigs_ = ranking_ ? ranking_->sigs() : nullptr;
  by_index_ = ranking_ ? ranking_->by_index() : nullptr;
  by_index_size_ = ranking_ ? ranking_->by_index_size() : 0;
  const size_t n = ranked();
  values_.assign(n, muDS());
  kinds_.assign(n, 0);
  // One bit per rank, rounded up to whole words: 130 signals need (130 + 63) / 64 = 3 words.
  bits_.assign((n + 63) / 64, 0);
  ranks_pending_ = 0;
  count_ = 0;
  others_.clear();
  at_rank_ = 0;
  at_other_ = others_.end();
}

void tm_data_pending::set_signals(std::vector<tm_sig*> in_name_order) {
  // A private ranking that does not enter the shared cache.
  set_ranking(std::make_shared<const tm_data_ranking>(std::move(in_name_order)));
}

uint32_t tm_data_pending::rank_of(const std::string& name) const {
  return ranking_ ? ranking_->rank_of(name) : npos;
}

// Keeps a name pending at most once, either as a bit at its rank or as an entry in others_. A
// further change before the item is sent replaces the value and leaves the kind and object as
// first queued. Text objects and signals without a rank go to the map.
void tm_data_pending::add(const tm_watch_item& it) {
  if (it.object == nullptr) return;
  const bool state = (it.kind & watch_kind_state) != 0;
  if (!state && ranking_) {
    tm_sig* s = static_cast<tm_sig*>(it.object);
    const uint32_t r = rank_of_signal(s);
    if (r != npos) {
      if (has(r)) {
        values_[r] = it.value;
        return;
      }
      if (!others_.empty()) {
        // A text object of the same name may already be waiting in the map. Taking the free rank
        // as well would put the name into the reply twice.
        const auto f = others_.find(s->ident);
        if (f != others_.end()) {
          f->second.value = it.value;
          return;
        }
      }
      values_[r] = it.value;
      kinds_[r] = static_cast<uint8_t>(it.kind);
      // The word is r / 64 and the bit r % 64: rank 130 sets bit 2 of word 2.
      bits_[r >> 6] |= uint64_t(1) << (r & 63);
      ++ranks_pending_;
      ++count_;
      return;
    }
  }
  const std::string& name =
      state ? static_cast<tm_dig*>(it.object)->ident : static_cast<tm_sig*>(it.object)->ident;
  const auto f = others_.find(name);
  if (f != others_.end()) {
    f->second.value = it.value;
    return;
  }
  // The reverse of the check above: the name may already be pending at a rank while this item has
  // none of its own.
  const uint32_t r = rank_of(name);
  if (r != npos && has(r)) {
    values_[r] = it.value;
    return;
  }
  // An insertion does not move the walk's position (the map's iterators stay valid).
  others_.emplace(name, item{it.value, it.object, it.kind});
  ++count_;
}

// Finds the first pending rank at or after r, or npos. Whole zero words are skipped, so a sparse
// set over many signals is cheap to walk.
uint32_t tm_data_pending::next_rank(uint32_t r) const {
  if (ranks_pending_ == 0 || r >= ranked()) return npos;
  size_t w = r >> 6;
  // Masks off the ranks below r in its word: for r = 70 that is word 1 with its lowest 6 bits
  // cleared.
  uint64_t bits = bits_[w] & (~uint64_t(0) << (r & 63));
  for (;;) {
    if (bits != 0) return static_cast<uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
    if (++w >= bits_.size()) return npos;
    bits = bits_[w];
  }
}

// Merges the two stores into one name order without removing anything. True with rank npos means
// that the next item is the map entry at at_other_.
bool tm_data_pending::next_place(uint32_t& rank) {
  if (count_ == 0) return false;
  // Two rounds are enough: the first looks from the current position to the end and the second
  // from the start, where something must be found while count_ is above 0.
  for (int round = 0; round < 2; ++round) {
    const uint32_t r = next_rank(at_rank_);
    const bool other = at_other_ != others_.end();
    if (r != npos && (!other || name_of_rank(r) < at_other_->first)) {
      rank = r;
      return true;
    }
    if (other) {
      rank = npos;
      return true;
    }
    // Past the last name: round to the first.
    at_rank_ = 0;
    at_other_ = others_.begin();
  }
  return false;  // not reached while count_ > 0
}

void tm_data_pending::begin_walk() {
  if (resume_.empty()) {
    at_rank_ = 0;
    at_other_ = others_.begin();
  } else {
    // Lower bounds, so the walk goes on at the following name if the one remembered is no longer
    // pending.
    at_rank_ = ranking_ ? ranking_->lower_rank(resume_) : 0;
    at_other_ = others_.lower_bound(resume_);
  }
}

// Removes the next item and hands it out. The name is a pointer, not a copy: for a map entry it
// points into taken_ and holds until the next map entry is taken.
bool tm_data_pending::take(entry& out) {
  uint32_t r = npos;
  if (!next_place(r)) return false;
  if (r != npos) {
    tm_sig* s = sigs_[r];
    out.name = &s->ident;
    out.value = values_[r];
    out.object = s;
    out.kind = kinds_[r];
    out.rank = r;
    bits_[r >> 6] &= ~(uint64_t(1) << (r & 63));
    --ranks_pending_;
    at_rank_ = r + 1;
  } else {
    // The successor is found before the extraction, because afterwards at_other_ no longer leads
    // to its neighbours in the map.
    const auto next = std::next(at_other_);
    taken_ = others_.extract(at_other_);
    at_other_ = next;
    out.name = &taken_.key();
    out.value = taken_.mapped().value;
    out.object = taken_.mapped().object;
    out.kind = taken_.mapped().kind;
    out.rank = npos;
  }
  --count_;
  return true;
}

// Remembers the first item not yet taken. With A, B, C and D pending and a reply full after B,
// resume_ becomes "C"; if A changes again meanwhile, the next walk gives C, D and then A.
void tm_data_pending::end_walk() {
  uint32_t r = npos;
  if (!next_place(r)) {
    resume_.clear();
    return;
  }
  resume_ = r != npos ? name_of_rank(r) : at_other_->first;
}

// ---- Requests --------------------------------------------------------------------------------

// What one round of requests asks, carried out as the reader reports it.
class tm_ws_protocol_DATA::request_reader : public tm_data_request_handler {
public:
  request_reader(tm_ws_protocol_DATA& c, const std::string& who) : c_(c), user_(who) {}

  // Sets a flag and no more: the reply is built later in the round, so several of these in one
  // text still give one reply.
  void on_ok() override { c_.reply_wanted_ = true; }

  void on_cvit(const std::string& ident) override {
    if (c_.buff_ == nullptr) return;
    // -1 means not asked yet; the answer then serves the remaining acknowledgements read by this
    // reader.
    if (ack_right_ < 0) ack_right_ = tm_users_buff::instance().has_right(user_, k_right_acknowledge);
    if (ack_right_ == 0) return;
    tm_dbts* events = dynamic_cast<tm_dbts*>(c_.buff_->events_archive());
    if (events == nullptr) return;
    try {
      events->list().acknowledge(ident, user_);
    } catch (const std::exception& e) {
      // Collected instead of thrown, so one failed acknowledgement does not stop the requests
      // after it.
      failures.push_back("cvit " + ident + ": " + e.what());
    }
  }

  void on_set_begin() override {
    // One time for the whole list, used both for the values and for the setter records, so the two
    // carry the same stamp.
    time_ = xq_time_ms();
    updates_.clear();
    setters_.clear();
  }

  // Turns one element into an update and the right it needs. "H" is tested before "A", and an
  // element with neither letter is a plain write. For example "HB" on a signal that is not a
  // command needs right 3 and gets status 0x430 | 0x200 = 0x630. An unknown name, an unreadable
  // number or a missing right drops this element alone.
  void on_set_element(const std::string& cmd, const std::string& name, const std::string& value,
                      const std::string& status) override {
    if (c_.buff_ == nullptr) return;
    tm_sig* sig = c_.buff_->find_sig(name);
    if (sig == nullptr) return;
    const bool command = sig->sigcmd != 0;
    muDS v;
    v.time = time_;
    bool record = false;
    int right = 0;
    if (has_letter(cmd, 'H')) {
      right = command ? k_right_command : k_right_substitute;
      if (!tm_data_value_number(value, v.value)) return;
      v.status = k_hand_status | (has_letter(cmd, 'B') ? k_blocked : 0);
      record = true;
    } else if (has_letter(cmd, 'A')) {
      right = k_right_substitute;
      v.value = 0.0;
      v.status = k_time_only;
    } else {
      right = command ? k_right_command : k_right_set_value;
      if (!tm_data_value_number(value, v.value)) return;
      v.status = tm_data_status_bits(status);
      record = command;
    }
    if (!has_right(right)) return;
    if (!has_letter(cmd, 'H') && !has_letter(cmd, 'A')) {
      uint32_t current = 0;
      {
        // Held just for the read, so the calculation is not kept waiting by the rest of the
        // element.
        tm_lock_guard g(c_.buff_->calc_mutex(), tm_lock::calc);
        current = sig->current.status;
      }
      // The update is still queued, but as time-only, which also keeps it out of the setter
      // records below.
      if ((current & k_blocked) != 0) v.status = k_time_only;
    }
    // Only an update that can become an event row needs its user: an archived signal of an
    // event type whose update carries a value (not a time-only update).
    if (record && sig->archived() && sig->sigtp != 1 && sig->sigtp != 2 && v.status != k_time_only)
      setters_.push_back(sig);
    push_update(updates_, sig, v);
  }

  // The list goes to the engine only when its object ended well: a malformed tail leaves
  // neither updates nor setters behind.
  void on_set_end() override {
    if (c_.buff_ != nullptr) {
      // Setters are recorded before the values are put, so the user is already known when the
      // engine gets the update.
      for (tm_sig* sig : setters_) c_.buff_->record_setter(sig, time_, user_);
      if (!updates_.empty()) c_.buff_->put_values(updates_);
    }
    updates_.clear();
    setters_.clear();
  }

  void on_watch(const std::string& name) override {
    // Only names the engine knows: a signal or a display text object.
    if (c_.buff_ == nullptr) return;
    if (c_.buff_->find_sig(name) == nullptr && c_.buff_->digs().count(name) == 0) return;
    // The rank table stays empty while nothing is watched, so the first name builds it whole; each
    // later name sets a single byte.
    const bool first = c_.watch_set_.empty();
    c_.watch_set_.insert(name);
    if (first) {
      c_.mark_watched_ranks();
    } else {
      const uint32_t r = c_.pending_.rank_of(name);
      if (r != tm_data_pending::npos && r < c_.watched_ranks_.size()) c_.watched_ranks_[r] = 1;
    }
    named_.insert(name);
  }
  void on_watch_end() override {
    // Asks for a snapshot of the names in this request, not of everything watched so far.
    if (c_.buff_ != nullptr && !named_.empty())
      c_.buff_->watchers().request_named_snapshot(c_.watcher_key(), named_);
    named_.clear();
  }

  std::vector<std::string> failures;  // logged by the caller

private:
  // Rights are looked up once per reader, and a reader lasts one round, so a changed right takes
  // effect with the next round's requests.
  bool has_right(int right) {
    auto found = rights_.find(right);
    if (found == rights_.end())
      found = rights_.emplace(right, tm_users_buff::instance().has_right(user_, right) != 0).first;
    return found->second;
  }

  tm_ws_protocol_DATA& c_;
  const std::string user_;
  int ack_right_ = -1;
  std::map<int, bool> rights_;
  int64_t time_ = 0;
  tm_upd_list updates_;
  std::vector<tm_sig*> setters_;  // recorded with the list
  std::set<std::string> named_;
};

tm_ws_protocol_DATA::tm_ws_protocol_DATA(tm_ws_base* owner_base, const std::string& connection_name)
    : tm_ws_protocol(owner_base, connection_name) {
  if (base != nullptr && base->owner != nullptr) {
    buff_ = base->owner->buff();
    base->owner->notify_add(this);
  }
}

// Undoes what was registered. A connection can end before its greeting is complete, hence the two
// flags: the user count and the watcher are released if they were taken.
tm_ws_protocol_DATA::~tm_ws_protocol_DATA() {
  if (buff_ != nullptr) {
    if (counted_) buff_->watchers().cvit_release_user(user);
    if (watching_) buff_->watchers().remove_watcher(watcher_key());
    buff_->remove_raw_client(watcher_key());
  }
  if (base != nullptr && base->owner != nullptr) base->owner->notify_remove(this);
}

void tm_ws_protocol_DATA::set_session(const std::string& id) { session_ = id; }

// greeting switches handler_ to request_loop after the session is accepted, so each call does the
// step the connection is at.
void tm_ws_protocol_DATA::run() { (this->*handler_)(); }

// Gives the members without the outer braces; greeting adds those.
std::string tm_ws_protocol_DATA::greeting_text() {
  std::string out = "\"VER\":" + std::to_string(data_version());
  out += ",\"VERARH\":\"RUT9XX\"";
  // The date reported is the modification time of the running executable, in seconds, hence the
  // factor 1000 below. Without one the member is an empty string.
  const int64_t built = xq_file_mtime(xq_exe_path());
  out += ",\"VERDT\":";
  tm_data_json_string(out, built > 0 ? dt_frm("%Y.%m.%d %H:%M:%S", built * 1000) : std::string());
  out += ",\"PROTS\":{";
  bool first = true;
  for (const char* p : protocol_name_list()) {
    if (!first) out.push_back(',');
    first = false;
    tm_data_json_string(out, p);
    out += ":{\"a\":1}";
  }
  out += "},\"ClassTS\":{";
  if (buff_ != nullptr) {
    // Every class of the engine, configured and built-in, by id.
    std::map<std::string, const tm_sig_class*> classes;
    // Collected by id, so the output comes in id order, and of two entries with the same id the
    // first one met is used.
    for (const auto& e : buff_->classes())
      if (e.second != nullptr) classes.emplace(e.second->id, e.second);
    first = true;
    for (const auto& c : classes) {
      if (!first) out.push_back(',');
      first = false;
      tm_data_json_string(out, c.first);
      out += ":" + class_text(*c.second);
    }
  }
  out += "}";
  if (is_client()) {
    const std::string pars = buff_ != nullptr ? buff_->client_json() : std::string();
    out += ",\"clientPars\":" + (pars.empty() ? std::string("[]") : pars);
  }
  return out;
}

// Runs once per round until the first text is complete and its session accepted; until then the
// bytes gather in request_ and nothing is registered with the watchers.
void tm_ws_protocol_DATA::greeting() {
  {
    xq_mutex_guard guard(mutex);
    if (status != 0 || !input) return;
    request_.shrink_step();
    request_.text += input->text;
    input->clear();
  }
  if (request_.text.empty()) return;
  {
    // A "*" without its "#" yet: the kind of connection is still on its way.
    const size_t star = request_.text.find('*');
    // Waits for the closing "#", but not without limit: after k_max_first_kind bytes the text is
    // taken as it is.
    if (star != std::string::npos && request_.text.find('#', star + 1) == std::string::npos &&
        request_.text.size() - star - 1 < k_max_first_kind)
      return;
  }
  if (check_session(request_.text) != 1) return;
  std::string who;
  {
    xq_mutex_guard guard(mutex);
    who = user;
  }
  if (buff_ != nullptr) {
    buff_->watchers().cvit_add_user(who);
    counted_ = true;
  }
  const size_t star = request_.text.find('*');
  // For the ending "*client#" the kind is the 6 characters between the marks. Without a "*", star
  // + 1 wraps to 0 and the kind is read from the start of the text.
  const size_t hash = request_.text.find('#', star + 1);
  const std::string kind =
      request_.text.substr(star + 1, hash == std::string::npos ? std::string::npos : hash - star - 1);
  if (kind == "client") state_flag = 0;
  request_.clear();
  // Swapping with an empty string releases the memory, which clear alone need not do.
  std::string().swap(request_.text);
  handler_ = &tm_ws_protocol_DATA::request_loop;
  if (buff_ != nullptr) {
    buff_->watchers().request_snapshot(watcher_key());
    // Set once the watcher key is in use, so that the destructor knows to remove it.
    watching_ = true;
  }
  const std::string text = "{" + greeting_text() + "}";
  xq_mutex_guard guard(mutex);
  output.shrink_step();
  output.text += text;
}

void tm_ws_protocol_DATA::rank_signals() {
  tm_buff* const b = buff_;
  // The buffer is the key, so connections to the same buffer share one ranking. The list is filled
  // in the order of signals(), which must be name order for the binary search.
  pending_.set_ranking(tm_data_ranking::shared(b, b->signals().size(), [b]() {
    std::vector<tm_sig*> order;
    order.reserve(b->signals().size());
    for (const auto& e : b->signals()) order.push_back(e.second);
    return order;
  }));
  mark_watched_ranks();
}

// Has to run again after each change of ranking, since the bytes are addressed by rank. Names
// without a rank, such as text objects, are left to the lookup in watch_set_.
void tm_ws_protocol_DATA::mark_watched_ranks() {
  if (watch_set_.empty()) {
    std::vector<uint8_t>().swap(watched_ranks_);
    return;
  }
  watched_ranks_.assign(pending_.ranked(), 0);
  for (const std::string& name : watch_set_) {
    const uint32_t r = pending_.rank_of(name);
    if (r != tm_data_pending::npos) watched_ranks_[r] = 1;
  }
}

bool tm_ws_protocol_DATA::watched(const tm_data_pending::entry& item) const {
  // A client that named nothing gets everything.
  if (watch_set_.empty()) return true;
  if (item.rank != tm_data_pending::npos && item.rank < watched_ranks_.size())
    return watched_ranks_[item.rank] != 0;
  return watch_set_.count(*item.name) != 0;
}

void tm_ws_protocol_DATA::take_watch_items() {
  if (buff_ == nullptr) return;
  tm_watch_list items;
  // Done every round, even when no reply is wanted, so repeated changes of a signal fold into one
  // pending value while the client is slow to ask.
  buff_->watchers().take_watch_items(watcher_key(), items);
  if (items.empty()) return;
  // The buffer's signals are ranked once (they do not change after the load); a ranking made
  // before they were all there is made again while nothing is pending.
  if (pending_.ranked() != buff_->signals().size() && pending_.empty()) rank_signals();
  for (const tm_watch_item& it : items) pending_.add(it);
}

// False means the session is no longer valid and the connection is set to close. True covers bad
// input too: it is logged and dropped and the connection goes on.
bool tm_ws_protocol_DATA::handle_requests() {
  if (!tm_ws_sessions::instance().touch(session_)) {
    xq_mutex_guard guard(mutex);
    status = -1;
    return false;
  }
  std::string who;
  {
    xq_mutex_guard guard(mutex);
    who = user;
  }
  request_reader reader(*this, who);
  const tm_data_read_result r =
      tm_data_read_requests(request_.text, reader, k_data_max_objects, &scan_);
  // Logged before the malformed test, because requests ahead of a bad spot have already been
  // carried out.
  for (const std::string& f : reader.failures) base->log->err("data : " + f);
  if (r.malformed) {
    base->log->err("data : " + r.error + "\r\n" + request_.text.substr(0, k_logged_request));
    request_.clear();
    return true;
  }
  if (r.kept_from < request_.text.size()) {
    // An object the round's bytes ended in: its beginning waits for the rest.
    const size_t kept = request_.text.size() - r.kept_from;
    if (kept > k_max_kept_request) {
      base->log->err("data : request object over " + std::to_string(k_max_kept_request) +
                     " bytes dropped\r\n" + request_.text.substr(r.kept_from, k_logged_request));
      request_.clear();
      scan_ = tm_data_scan();
    } else {
      // With 100 bytes read and kept_from at 80, the last 20 move to the front and the next input
      // is appended to them.
      request_.text.erase(0, r.kept_from);
    }
    return true;
  }
  request_.clear();
  return true;
}

void tm_ws_protocol_DATA::request_loop() {
  take_watch_items();
  const size_t before = request_.text.size();
  {
    xq_mutex_guard guard(mutex);
    if (status != 0) return;
    if (input && !input->text.empty()) {
      request_.shrink_step();
      request_.text += input->text;
      input->clear();
    }
  }
  // A tail kept from an earlier round is read again only when new bytes came.
  if (request_.text.size() > before) {
    if (!handle_requests()) return;
  }
  // Stays set over the rounds until a reply has really gone out.
  if (!reply_wanted_) return;
  {
    // One reply at a time: while the last one has not left, the next waits (each frame then
    // carries one JSON text, and a peer that does not read cannot grow the output).
    xq_mutex_guard guard(mutex);
    if (!output.text.empty()) return;
  }
  build_reply();
  // Nothing new to tell: the request stays open and a later round answers it as soon as there is
  // something to send.
  if (reply_ == "[]") return;
  reply_wanted_ = false;
  {
    xq_mutex_guard guard(mutex);
    output.shrink_step();
    output.text += reply_;
  }
  // A reply far larger than usual (long descriptions) does not keep its room.
  if (reply_.capacity() > k_kept_reply_room) std::string().swap(reply_);
}

// Writes name, value, status and description as one JSON array. The last two are optional, and an
// item without status or description ends after the value.
void tm_ws_protocol_DATA::append_value_item(std::string& out, const tm_data_pending::entry& item) {
  // Bit 1 of the kind says that the object is a tm_dig, bit 4 that the description goes along.
  const bool is_dig = (item.kind & 1) != 0;
  const tm_sig* sig = is_dig ? static_cast<tm_dig*>(item.object)->sig : static_cast<tm_sig*>(item.object);
  out.push_back('[');
  tm_data_json_string(out, *item.name);
  out.push_back(',');
  if (is_dig)
    tm_data_append_value(out, item.value.value, -1, 0);
  else
    tm_data_append_value(out, item.value.value, sig->sigtp, sig->sigpr);
  const bool describe = (item.kind & 4) != 0;
  if (item.value.status != 0) {
    out += ",\"";
    tm_data_append_status_letters(out, item.value.status);  // letters need no escape
    out.push_back('"');
  } else if (describe) {
    // Holds the status place, so that a description is the fourth element whether or not there is
    // a status.
    out += ",0";
  }
  if (describe) {
    out += ",{\"d\":";
    if (is_dig) {
      out += "-1";
      // A text object may have no signal behind it, hence the null test, which the signal branch
      // does not need.
      if (sig != nullptr && sig->sigpr != 0) out += ",\"z\":" + std::to_string(sig->sigpr);
    } else {
      out += std::to_string(sig->sigtp);
      if (sig->sigpr != 0) out += ",\"z\":" + std::to_string(sig->sigpr);
      if (sig->sigcmd != 0) out += ",\"c\":1";
      const std::string* unit = sig->unit();
      if (unit != nullptr && !unit->empty()) {
        out += ",\"u\":";
        tm_data_json_string(out, *unit);
      }
      const std::string& descr = sig->description();
      if (!descr.empty()) {
        out += ",\"n\":";
        tm_data_json_string(out, descr);
      }
      const tm_sig_class* c = sig->sclass();
      if (c != nullptr) {
        // The time is sent for classes that have pars, and then only if the item carries one.
        if (!c->pars.empty() && item.value.time > 0)
          out += ",\"t\":" + std::to_string(item.value.time);
        out += ",\"l\":";
        tm_data_json_string(out, c->id);
      }
    }
    out += "}";
  }
  out.push_back(']');
}

// Builds the array from what changed since the last reply: the acknowledgement list, notices,
// states, values, date, clock and raw data. Each last_ field holds what was sent before and is
// updated as its item is written, so the text must then go out or the change is lost to the
// client.
void tm_ws_protocol_DATA::build_reply() {
  std::string& out = reply_;
  out.clear();
  if (out.capacity() < k_reply_room) out.reserve(k_reply_room);
  out.push_back('[');
  auto item_start = [&out]() {
    // A size above 1 means that something already follows the opening bracket.
    if (out.size() > 1) out.push_back(',');
  };
  std::string who;
  {
    xq_mutex_guard guard(mutex);
    who = user;
  }
  if (buff_ != nullptr) {
    tm_watchers& w = buff_->watchers();
    const int32_t version = w.cvit_version(who);
    if (version != cvit_version_) {
      std::string list;
      const int32_t fetched = w.cvit_text(who, list);
      // Fetching may have built the text and counted that as a change: the counter it gives
      // is the one the list belongs to.
      cvit_version_ = fetched != 0 ? fetched : version;
      cvit_list_ = list;
      if (fetched != 0 && !list.empty()) {
        item_start();
        out += "[\"*\"," + list + "]";
      }
    }
  }
  if (base != nullptr && base->owner != nullptr) {
    for (const auto& n : base->owner->notify_take(this)) {
      item_start();
      out.push_back('[');
      tm_data_json_string(out, n.first);
      out.push_back(',');
      tm_data_json_string(out, n.second);
      out.push_back(']');
    }
  }
  if (buff_ != nullptr) {
    const int res = buff_->res_state();
    const int link = buff_->link_state();
    if (res != last_res_) {
      item_start();
      out += "[\"(S)\"," + std::to_string(res) + "]";
      last_res_ = res;
    }
    if (link != last_link_) {
      item_start();
      out += "[\"(R)\"," + std::to_string(link) + "]";
      last_link_ = link;
    }
  }
  const int64_t now = xq_time_ms();
  if (!pending_.empty()) {
    item_start();
    // The server's time in milliseconds goes ahead of the values.
    out += "[\"(dt)\"," + std::to_string(now) + "]";
    // Every visited item leaves the set; one whose name is not watched goes unsent.
    pending_.begin_walk();
    tm_data_pending::entry item;
    while (pending_.take(item)) {
      if (watched(item)) {
        item_start();
        append_value_item(out, item);
      }
      // Tested after the item is added, so a reply can pass the limit by one item. Unwatched items
      // add no bytes and are passed over without using up the limit.
      if (pending_.empty() || out.size() > k_reply_soft_limit) break;
    }
    pending_.end_walk();
  }
  const int64_t day = xq_time_day_start(now);
  if (day != last_day_) {
    item_start();
    out += "[\"(D)\",";
    tm_data_json_string(out, dt_frm("%d.%m.%Y", now));
    out += "]";
    last_day_ = day;
  }
  const int64_t second = now / 1000;
  // As the clock text changes every second, a waiting request gets an answer even when no signal
  // moves; within the same second an idle reply stays "[]".
  if (second != last_second_) {
    item_start();
    out += "[\"(T)\",";
    tm_data_json_string(out, dt_frm("%H:%M:%S", now));
    out += "]";
    last_second_ = second;
  }
  if (buff_ != nullptr) {
    tm_raw_list raw;
    if (buff_->take_raw_client_data(watcher_key(), raw)) {
      for (const tm_raw_item& r : raw) {
        item_start();
        out.push_back('[');
        // The "#" in front tells raw items from signal names.
        tm_data_json_string(out, "#" + r.first);
        out.push_back(',');
        tm_data_json_string(out, r.second);
        out.push_back(']');
      }
    }
  }
  out.push_back(']');
}
