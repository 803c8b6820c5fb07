// Names to dense numbers: 0, 1, 2 ... in the order the names were first entered.
//
// For tables that hold one entry per signal of a configuration (the variables of its
// expressions, the nodes of its dependency check): the names are packed one after the other into
// one text and found through an open-addressing table of their numbers, so a name costs its bytes
// and about 16 bytes besides, and entering one allocates nothing but the tables' growth. A
// node-based map would give every name a node and a text of its own.
//
// Used by one thread at a time (its owner's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xqKIT {

class xq_name_table {
public:
  static constexpr uint32_t none = UINT32_MAX;

  // The number of the name, entered now when it is new (the next number).
  uint32_t enter(std::string_view name);
  // The number of the name, or none.
  uint32_t find(std::string_view name) const;
  // The name of a number below size(); valid until the next enter.
  std::string_view name(uint32_t number) const;
  size_t size() const { return names_.size(); }
  // The heap the table holds at its capacity, for the footprint figures.
  size_t heap_bytes() const {
    return text_.capacity() + names_.capacity() * sizeof(t_name) +
           slots_.capacity() * sizeof(uint32_t);
  }

private:
  struct t_name {
    uint32_t offset;  // in text_
    uint32_t length;
  };
  // The slot that holds the name, or the free one where it would go.
  size_t slot_of(std::string_view name) const;
  void grow();

  std::string text_;             // every name, one after the other
  std::vector<t_name> names_;    // by number
  std::vector<uint32_t> slots_;  // number + 1; 0 = free; power of two, at most half full
};

}  // namespace xqKIT
