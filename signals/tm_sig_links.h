// The dependency tables of a configuration's signals: pairs (signal, one of its operands) or
// (signal, one of its dependants), looked up and walked by their first signal.
//
// The signal checks fill them once per load, one pair per name an expression uses, and the
// engine compiles them into dense arrays at every start; they stay for the configuration's
// life. So they are one vector of pairs, sorted once by the first signal (pairs of one signal
// keep the order they were entered in) on the first look that needs the order, instead of one
// tree node per pair.
//
// Threads: entries are made while a configuration loads and nothing else uses the tables;
// afterwards looks and walks may come from any thread at once (the one-time sort takes a lock of
// its own, a leaf that is never held while calling out).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

class tm_sig;

class tm_sig_links {
public:
  using value_type = std::pair<tm_sig*, tm_sig*>;
  using const_iterator = std::vector<value_type>::const_iterator;

  tm_sig_links() = default;
  tm_sig_links(const tm_sig_links&) = delete;
  tm_sig_links& operator=(const tm_sig_links&) = delete;

  void emplace(tm_sig* first, tm_sig* second);
  void clear();
  size_t size() const { return items_.size(); }
  // The heap the table holds at its capacity, for the footprint figures.
  size_t heap_bytes() const { return items_.capacity() * sizeof(value_type); }
  bool empty() const { return items_.empty(); }
  // The pairs of a first signal: their number, and the earliest entered (end() when none).
  size_t count(const tm_sig* first) const;
  const_iterator find(const tm_sig* first) const;
  // Walked by first signal (address order), pairs of one signal in the order entered.
  // Both sort first when needed: the sort gives the vector its final room, and an iterator
  // taken before it would point into the old one.
  const_iterator begin() const;
  const_iterator end() const;

private:
  void sort_once() const;
  std::pair<const_iterator, const_iterator> range(const tm_sig* first) const;

  mutable std::vector<value_type> items_;
  mutable std::atomic<bool> sorted_{true};
  mutable std::mutex sort_lock_;
};
