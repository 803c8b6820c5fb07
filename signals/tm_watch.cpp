// Watchers of the web sessions and the acknowledgement state of the web users.
#include "signals/tm_watch.h"

#include "signals/tm_locks.h"

#include <algorithm>
#include <mutex>

using namespace xqKIT;

// ---- Blocks of watcher items ----------------------------------------------------------------

namespace {

// Spent blocks wait here for the next batches; beyond k_kept_blocks (about 5 MB) they are freed.
constexpr size_t k_kept_blocks = 1024;

// One free list for the whole process, chained through the blocks' own next pointers. count is the
// length of that chain, so both change together and only under lock.
struct block_store {
  std::mutex lock;
  tm_watch_list::block* free = nullptr;
  size_t count = 0;
};

block_store& store() {
  // Never deleted, so a list destroyed during static destruction at exit can still hand its blocks
  // back.
  static block_store* s = new block_store;  // lives to the end of the process
  return *s;
}

}  // namespace

void tm_watch_list::add_block() {
  block* b = nullptr;
  {
    block_store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.free != nullptr) {
      b = s.free;
      s.free = b->next;
      --s.count;
    }
  }
  // Allocation happens after the store's lock is released, so other threads do not wait for it.
  if (b == nullptr) b = new block;
  // A reused block still carries its link into the store's chain and its old item count. Without
  // the reset this list would run on into the store's free blocks.
  b->next = nullptr;
  b->count = 0;
  if (tail_ == nullptr)
    head_ = b;
  else
    tail_->next = b;
  tail_ = b;
}

// Moves blocks to the store until it is full and deletes the rest after the lock is released. With
// 1022 blocks stored and a list of 5, two blocks are kept and three deleted.
void tm_watch_list::clear() {
  if (head_ == nullptr) return;
  block* gone = nullptr;
  {
    block_store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    while (head_ != nullptr && s.count < k_kept_blocks) {
      block* b = head_;
      head_ = b->next;
      b->next = s.free;
      s.free = b;
      ++s.count;
    }
    gone = head_;
  }
  while (gone != nullptr) {
    block* b = gone;
    gone = b->next;
    delete b;
  }
  head_ = tail_ = nullptr;
  size_ = 0;
}

// Fills the room left in the tail before adding blocks, so a source block may be split: with room
// for 3 and a source block of 5 items, the first pass copies 3 and the second puts 2 into a new
// block.
void tm_watch_list::append_copy(const tm_watch_list& o) {
  for (const block* b = o.head_; b != nullptr; b = b->next) {
    uint32_t i = 0;
    while (i < b->count) {
      if (tail_ == nullptr || tail_->count == k_block_items) add_block();
      const uint32_t n = std::min(b->count - i, k_block_items - tail_->count);
      std::copy(b->items + i, b->items + i + n, tail_->items + tail_->count);
      tail_->count += n;
      i += n;
    }
  }
  size_ += o.size_;
}

// Relinks whole blocks without copying items, so the cost does not depend on the length. A partly
// filled block can end up in the middle of the chain, so readers must go by each block's count.
// The source has to be emptied, or two lists would own the same blocks.
void tm_watch_list::splice(tm_watch_list& o) {
  if (o.head_ == nullptr) return;
  if (tail_ == nullptr)
    head_ = o.head_;
  else
    tail_->next = o.head_;
  tail_ = o.tail_;
  size_ += o.size_;
  o.head_ = o.tail_ = nullptr;
  o.size_ = 0;
}

tm_watchers::tm_watchers(tm_queue& buff) : buff_(buff) {}

tm_watchers::~tm_watchers() = default;

// ---- Watchers --------------------------------------------------------------------------------

void tm_watchers::request_snapshot(const void* watcher) {
  tm_lock_guard g(lock_, tm_lock::watcher);
  full_requests_.insert(watcher);
}

void tm_watchers::request_named_snapshot(const void* watcher,
                                         const std::set<std::string>& idents) {
  tm_lock_guard g(lock_, tm_lock::watcher);
  named_requests_.emplace(watcher, idents);
}

void tm_watchers::take_watch_items(const void* watcher, tm_watch_list& out) {
  tm_lock_guard g(lock_, tm_lock::watcher);
  const auto it = watchers_.find(watcher);
  if (it == watchers_.end() || it->second.empty()) return;
  out.splice(it->second);
}

void tm_watchers::remove_watcher(const void* watcher) {
  tm_watch_list gone;
  {
    tm_lock_guard g(lock_, tm_lock::watcher);
    const auto it = watchers_.find(watcher);
    if (it != watchers_.end()) {
      // The swap keeps the time under the lock short however long the queue is.
      gone.swap(it->second);
      watchers_.erase(it);
    }
    // A request still waiting would be served after the session freed its object: the state
    // flag would be read from freed memory and the dead watcher entered again.
    full_requests_.erase(watcher);
    named_requests_.erase(watcher);
  }
  // The items are freed outside the lock.
}

bool tm_watchers::has_watcher(const void* watcher) {
  tm_lock_guard g(lock_, tm_lock::watcher);
  return watchers_.count(watcher) != 0;
}

// ---- Engine side -----------------------------------------------------------------------------

void tm_watchers::serve_snapshots() {
  tm_lock_guard g(lock_, tm_lock::watcher);
  if (named_requests_.empty() && full_requests_.empty()) return;

  for (const auto& request : named_requests_) {
    // This lookup enters a new watcher into the map, even when none of its identifiers is found.
    // From then on deliver serves it.
    tm_watch_list& list = watchers_[request.first];
    tm_lock_guard p(buff_.published_mutex(), tm_lock::published);
    for (const std::string& ident : request.second) {
      tm_sig* s = buff_.find_sig(ident);
      if (s == nullptr) continue;
      list.push_back(tm_watch_item{s->published, s, watch_kind_snapshot});
    }
  }
  named_requests_.clear();

  for (const void* watcher : full_requests_) {
    tm_watch_list& list = watchers_[watcher];
    {
      // The inner scope releases the published lock before the state-publish lock is taken, so the
      // two are never held together here.
      tm_lock_guard p(buff_.published_mutex(), tm_lock::published);
      for (const auto& kv : buff_.signals()) {
        list.push_back(tm_watch_item{kv.second->published, kv.second, watch_kind_snapshot});
      }
    }
    if (!wants_states(watcher)) continue;
    tm_lock_guard p(buff_.state_publish_mutex(), tm_lock::state_publish);
    for (const auto& kv : buff_.digs()) {
      list.push_back(tm_watch_item{kv.second->published, kv.second, watch_kind_state});
    }
  }
  full_requests_.clear();
}

void tm_watchers::deliver(tm_watch_list& items, bool states) {
  tm_watch_list dropped;
  {
    tm_lock_guard g(lock_, tm_lock::watcher);
    // Trails one receiver behind the loop. With receivers A, B and C, reaching B copies to A,
    // reaching C copies to B, and C gets the originals after the loop; a single receiver costs no
    // copy.
    tm_watch_list* last = nullptr;
    for (auto& kv : watchers_) {
      if (states && !wants_states(kv.first)) continue;
      // Every receiver but the last gets a copy; the last takes the items themselves.
      if (last != nullptr) last->append_copy(items);
      last = &kv.second;
    }
    if (last != nullptr) {
      last->splice(items);
      return;
    }
    dropped.swap(items);
  }
  // Without a receiver the items are freed outside the lock.
}

// ---- Acknowledgements ------------------------------------------------------------------------

void tm_watchers::cvit_add_user(const std::string& user) {
  tm_lock_guard g(buff_.ack_mutex(), tm_lock::ack);
  const auto r = users_.try_emplace(user);
  // Counting starts at 1, which keeps 0 free as the answer of cvit_text for a user without an
  // entry.
  if (r.second) r.first->second.version = 1;
  ++r.first->second.refs;
}

void tm_watchers::cvit_release_user(const std::string& user) {
  tm_lock_guard g(buff_.ack_mutex(), tm_lock::ack);
  const auto r = users_.try_emplace(user);
  if (r.second) r.first->second.version = 1;
  // An entry made just above for an unknown user falls below one here and is erased at once, so a
  // surplus release leaves nothing behind.
  if (--r.first->second.refs <= 0) users_.erase(r.first);
}

int32_t tm_watchers::cvit_version(const std::string& user) {
  tm_lock_guard g(buff_.ack_mutex(), tm_lock::ack);
  const auto it = users_.find(user);
  return it == users_.end() ? 1 : it->second.version;
}

int32_t tm_watchers::cvit_text(const std::string& user, std::string& out) {
  tm_lock_guard g(buff_.ack_mutex(), tm_lock::ack);
  const auto it = users_.find(user);
  if (it == users_.end()) return 0;
  tm_queue::t_cvit& entry = it->second;
  if (entry.text.get() == nullptr) buff_.cvit_refill(user, entry);
  // Copied while the lock is held, so text and version belong together even if cvit_rebuild runs
  // on another thread.
  out = *entry.text;
  return entry.version;
}

void tm_watchers::cvit_rebuild(const std::string& user) {
  tm_lock_guard g(buff_.ack_mutex(), tm_lock::ack);
  const auto it = users_.find(user);
  if (it != users_.end()) buff_.cvit_refill(user, it->second);
}
