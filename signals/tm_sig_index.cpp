// The identifier index of a buffer's signals (tm_sig_index.h).
#include "signals/tm_sig_index.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace {

constexpr size_t first_size = 64;

uint32_t hash_of(std::string_view ident) {
  return static_cast<uint32_t>(std::hash<std::string_view>()(ident));
}

}  // namespace

size_t tm_sig_index::slot_of(const std::string& ident, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != nullptr && (hashes_[i] != hash || slots_[i]->ident != ident))
    i = (i + 1) & mask;
  return i;
}

// Moves every signal into a table of that many slots (a power of two); the stored hashes place
// them without reading a signal, and all are distinct, so the first free slot is theirs.
void tm_sig_index::rebuild(size_t slots) {
  std::vector<tm_sig*> old_slots(slots, nullptr);
  std::vector<uint32_t> old_hashes(slots, 0);
  old_slots.swap(slots_);
  old_hashes.swap(hashes_);
  const size_t mask = slots - 1;
  for (size_t k = 0; k < old_slots.size(); ++k) {
    if (old_slots[k] == nullptr) continue;
    size_t i = old_hashes[k] & mask;
    while (slots_[i] != nullptr) i = (i + 1) & mask;
    slots_[i] = old_slots[k];
    hashes_[i] = old_hashes[k];
  }
}

void tm_sig_index::reserve(size_t signals) {
  size_t slots = slots_.empty() ? first_size : slots_.size();
  while (signals * 2 > slots) slots *= 2;
  if (slots != slots_.size()) rebuild(slots);
  order_.reserve(signals);
}

bool tm_sig_index::insert(tm_sig* sig) {
  if ((count_ + 1) * 2 > slots_.size()) rebuild(slots_.empty() ? first_size : slots_.size() * 2);
  const uint32_t hash = hash_of(sig->ident);
  const size_t i = slot_of(sig->ident, hash);
  if (slots_[i] != nullptr) return false;
  slots_[i] = sig;
  hashes_[i] = hash;
  ++count_;
  // Identifiers that arrive in order keep the walk sorted without a sort. Insertions run while
  // nothing else uses the index, so the flag needs no ordering; it is written once.
  if (sorted_.load(std::memory_order_relaxed) && !order_.empty() &&
      !(order_.back()->ident < sig->ident)) {
    sorted_.store(false, std::memory_order_relaxed);
  }
  order_.push_back(sig);
  return true;
}

tm_sig* tm_sig_index::find(const std::string& ident) const {
  if (count_ == 0) return nullptr;
  return slots_[slot_of(ident, hash_of(ident))];
}

void tm_sig_index::prefetch(std::string_view ident) const {
  if (count_ == 0) return;
#if defined(__GNUC__)
  const size_t i = hash_of(ident) & (slots_.size() - 1);
  __builtin_prefetch(&slots_[i]);
  __builtin_prefetch(&hashes_[i]);
#else
  (void)ident;
#endif
}

// The first eight bytes of an identifier as one number that orders as the bytes do (missing
// bytes count as 0, below every other byte; equal numbers are told apart by the whole text).
static uint64_t order_key(const std::string& ident) {
  uint64_t k = 0;
  for (size_t i = 0; i < 8; ++i) {
    k <<= 8;
    if (i < ident.size()) k |= static_cast<unsigned char>(ident[i]);
  }
  return k;
}

void tm_sig_index::sort_once() const {
  std::lock_guard<std::mutex> guard(sort_lock_);
  if (sorted_.load(std::memory_order_relaxed)) return;
  // Sorted by the leading bytes taken once per signal, so most comparisons neither read the
  // signals nor compare texts.
  std::vector<std::pair<uint64_t, tm_sig*>> keyed;
  keyed.reserve(order_.size());
  for (tm_sig* s : order_) keyed.emplace_back(order_key(s->ident), s);
  std::sort(keyed.begin(), keyed.end(),
            [](const std::pair<uint64_t, tm_sig*>& a, const std::pair<uint64_t, tm_sig*>& b) {
              if (a.first != b.first) return a.first < b.first;
              return a.second->ident < b.second->ident;
            });
  for (size_t i = 0; i < keyed.size(); ++i) order_[i] = keyed[i].second;
  order_.shrink_to_fit();
  sorted_.store(true, std::memory_order_release);
}

tm_sig_index::iterator tm_sig_index::begin() const {
  if (!sorted_.load(std::memory_order_acquire)) sort_once();
  return iterator(order_.begin());
}

tm_sig_index::iterator tm_sig_index::end() const {
  if (!sorted_.load(std::memory_order_acquire)) sort_once();
  return iterator(order_.end());
}
