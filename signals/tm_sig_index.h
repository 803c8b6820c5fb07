// The signals of a buffer by identifier: found in constant time, walked in identifier order.
//
// A configuration of 100 000 signals keeps one entry per signal here for its whole life, so the
// entry is one pointer: an open-addressing table of the signals (the identifier is read from the
// signal itself) and, for the ordered walk, a vector of the same pointers sorted once after the
// last insertion, on the first walk that needs it. A node-based map would hold a copy of every
// identifier and three tree pointers besides. Beside each slot lie 32 bits of the identifier's
// hash: a probe reads a signal only when they match, and growing reads none.
//
// The index names its signals without owning them; a signal's identifier must not change while
// it is entered. Threads: insertions run while a configuration loads and nothing else uses the
// index; afterwards finds and walks may come from any thread at once (the one-time sort of a
// walk takes a lock of its own, a leaf that is never held while calling out).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "signals/tm_sig.h"

class tm_sig_index {
public:
  // What a walk yields: the identifier and the signal, named as a map's entry is.
  struct entry {
    const std::string& first;
    tm_sig* second;
  };

  class iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = entry;

    explicit iterator(std::vector<tm_sig*>::const_iterator at) : at_(at) {}
    entry operator*() const { return entry{(*at_)->ident, *at_}; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }
    bool operator!=(const iterator& o) const { return at_ != o.at_; }

  private:
    std::vector<tm_sig*>::const_iterator at_;
  };

  tm_sig_index() = default;
  tm_sig_index(const tm_sig_index&) = delete;
  tm_sig_index& operator=(const tm_sig_index&) = delete;

  // Enters the signal under its identifier; false (nothing changes) when the identifier is
  // already there.
  bool insert(tm_sig* sig);
  // Room for that many signals in all, so that inserting them never grows the table.
  void reserve(size_t signals);
  // The signal of that identifier, or null.
  tm_sig* find(const std::string& ident) const;
  // Asks the processor to fetch the place where a find of that identifier begins, ahead of a
  // find that follows soon (the table of a large configuration is far larger than the caches).
  void prefetch(std::string_view ident) const;
  size_t size() const { return count_; }
  // The heap the index holds (both tables at their capacity), for the footprint figures.
  size_t heap_bytes() const {
    return (slots_.capacity() + order_.capacity()) * sizeof(tm_sig*) +
           hashes_.capacity() * sizeof(uint32_t);
  }
  bool empty() const { return count_ == 0; }
  // The walk in identifier order (byte order of the identifiers, as std::string compares).
  // Both sort first when needed: the sort gives the list its final room, and an iterator taken
  // before it would point into the old one.
  iterator begin() const;
  iterator end() const;

private:
  size_t slot_of(const std::string& ident, uint32_t hash) const;
  void rebuild(size_t slots);
  void sort_once() const;

  std::vector<tm_sig*> slots_;           // power-of-two size, at most half full; null = free
  std::vector<uint32_t> hashes_;         // per slot: the low 32 bits of its identifier's hash
  mutable std::vector<tm_sig*> order_;   // every signal; identifier order once sorted_
  mutable std::atomic<bool> sorted_{true};
  mutable std::mutex sort_lock_;
  size_t count_ = 0;
};
