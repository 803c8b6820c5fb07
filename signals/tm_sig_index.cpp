// The identifier index of a buffer's signals (tm_sig_index.h).
#include "signals/tm_sig_index.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace {

constexpr size_t first_size = 64;

size_t hash_of(const std::string& ident) { return std::hash<std::string_view>()(ident); }

}  // namespace

size_t tm_sig_index::slot_of(const std::string& ident) const {
  const size_t mask = slots_.size() - 1;
  size_t i = hash_of(ident) & mask;
  while (slots_[i] != nullptr && slots_[i]->ident != ident) i = (i + 1) & mask;
  return i;
}

void tm_sig_index::grow() {
  std::vector<tm_sig*> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? first_size : old.size() * 2, nullptr);
  for (tm_sig* s : old) {
    if (s != nullptr) slots_[slot_of(s->ident)] = s;
  }
}

bool tm_sig_index::insert(tm_sig* sig) {
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const size_t i = slot_of(sig->ident);
  if (slots_[i] != nullptr) return false;
  slots_[i] = sig;
  ++count_;
  // Identifiers that arrive in order keep the walk sorted without a sort.
  if (!order_.empty() && !(order_.back()->ident < sig->ident)) sorted_.store(false);
  order_.push_back(sig);
  return true;
}

tm_sig* tm_sig_index::find(const std::string& ident) const {
  if (count_ == 0) return nullptr;
  return slots_[slot_of(ident)];
}

void tm_sig_index::sort_once() const {
  std::lock_guard<std::mutex> guard(sort_lock_);
  if (sorted_.load(std::memory_order_relaxed)) return;
  std::sort(order_.begin(), order_.end(),
            [](const tm_sig* a, const tm_sig* b) { return a->ident < b->ident; });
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
