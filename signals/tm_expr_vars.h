// The variable table of an expression prototype: name -> the record the name stands for.
//
// The variables a prototype keeps an entry for (the buffer's signals need none: the prototype
// finds them in the buffer's identifier index): names packed in a name table (xq_name_table.h),
// records by the names' numbers.
//
// Used by the prototype's owner only: definitions while a configuration loads, look-ups while
// expressions are compiled (tm_expr_parser.h).
#pragma once

#include <string>
#include <vector>

#include "signals/tm_sig.h"
#include "foundation/xq_name_table.h"

class tm_expr_vars {
public:
  // Binds the name to the record: a new entry, or the existing one re-bound.
  void bind(const std::string& name, muDS* record);
  // The record of the name, or null.
  muDS* find(const std::string& name) const;
  size_t size() const { return records_.size(); }
  // The heap the table holds at its capacity, for the footprint figures.
  size_t heap_bytes() const { return names_.heap_bytes() + records_.capacity() * sizeof(muDS*); }

private:
  xqKIT::xq_name_table names_;
  std::vector<muDS*> records_;  // by the names' numbers
};
