// The dependency tables of a configuration's signals (tm_sig_links.h).
#include "signals/tm_sig_links.h"

#include <algorithm>
#include <functional>

namespace {

bool first_less(const tm_sig_links::value_type& a, const tm_sig_links::value_type& b) {
  return std::less<const tm_sig*>()(a.first, b.first);
}

}  // namespace

void tm_sig_links::emplace(tm_sig* first, tm_sig* second) {
  // Entries are made while nothing else uses the table (the load hands it over afterwards), so
  // the flag needs no ordering here; it is written once, not at every pair out of order.
  if (sorted_.load(std::memory_order_relaxed) && !items_.empty() &&
      std::less<const tm_sig*>()(first, items_.back().first)) {
    sorted_.store(false, std::memory_order_relaxed);
  }
  items_.emplace_back(first, second);
}

void tm_sig_links::clear() {
  items_.clear();
  sorted_.store(true);
}

void tm_sig_links::sort_once() const {
  std::lock_guard<std::mutex> guard(sort_lock_);
  if (sorted_.load(std::memory_order_relaxed)) return;
  std::stable_sort(items_.begin(), items_.end(), &first_less);
  items_.shrink_to_fit();
  sorted_.store(true, std::memory_order_release);
}

tm_sig_links::const_iterator tm_sig_links::begin() const {
  if (!sorted_.load(std::memory_order_acquire)) sort_once();
  return items_.begin();
}

tm_sig_links::const_iterator tm_sig_links::end() const {
  if (!sorted_.load(std::memory_order_acquire)) sort_once();
  return items_.end();
}

std::pair<tm_sig_links::const_iterator, tm_sig_links::const_iterator> tm_sig_links::range(
    const tm_sig* first) const {
  const value_type key(const_cast<tm_sig*>(first), nullptr);
  return std::equal_range(begin(), end(), key, &first_less);
}

size_t tm_sig_links::count(const tm_sig* first) const {
  const auto r = range(first);
  return static_cast<size_t>(r.second - r.first);
}

tm_sig_links::const_iterator tm_sig_links::find(const tm_sig* first) const {
  const auto r = range(first);
  return r.first == r.second ? end() : r.first;
}
