// The variable table of an expression prototype: name -> the record the name stands for.
//
// Every signal of a configuration is a variable of its buffer's prototype, so the table holds
// one entry per signal for the configuration's life: the names are packed into one text and an
// entry is an offset, a length and the record, found through an open-addressing table of entry
// numbers (about 30 bytes a variable with its name, where a node-based map needs over 70).
//
// Used by the prototype's owner only: definitions while a configuration loads, look-ups while
// expressions are compiled (tm_expr_parser.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signals/tm_sig.h"

class tm_expr_vars {
public:
  // Binds the name to the record: a new entry, or the existing one re-bound.
  void bind(const std::string& name, muDS* record);
  // The record of the name, or null.
  muDS* find(const std::string& name) const;
  size_t size() const { return entries_.size(); }
  // The heap the table holds at its capacity, for the footprint figures.
  size_t heap_bytes() const {
    return names_.capacity() + entries_.capacity() * sizeof(entry) +
           slots_.capacity() * sizeof(uint32_t);
  }

private:
  struct entry {
    uint32_t offset;  // of the name in names_
    uint32_t length;
    muDS* record;
  };
  // The slot of the name: the one that holds it, or the free one where it would go.
  size_t slot_of(const char* name, size_t length) const;
  void grow();

  std::string names_;            // every name, one after the other
  std::vector<entry> entries_;
  std::vector<uint32_t> slots_;  // entry number + 1; 0 = free; power of two, at most half full
};
