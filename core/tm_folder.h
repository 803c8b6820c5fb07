// The structural components of the tree: "folder" groups components without taking part in the
// parent rules; "INPUT" and "OUTPUT" are roots of parts of the tree that components which must
// stand at such a root test with as_root. Created and read on the loading thread.
#pragma once

#include "core/tm_ref.h"

// A component at the root of a part of the tree; not registered under a name of its own.
class tm_root : public tm_ref {
public:
  explicit tm_root(tm_ref* parent) : tm_ref(parent) {}
  tm_root* as_root() override { return this; }
};

// Element "INPUT".
class tm_in : public tm_root {
public:
  explicit tm_in(tm_ref* parent) : tm_root(parent) {}
  static const char* element_name() { return "INPUT"; }
  const char* type_name() const override { return element_name(); }
};

// Element "OUTPUT".
class tm_out : public tm_root {
public:
  explicit tm_out(tm_ref* parent) : tm_root(parent) {}
  static const char* element_name() { return "OUTPUT"; }
  const char* type_name() const override { return element_name(); }
};

// Element "folder": its container is its parent's container (null at the top of the tree), so
// a component in a folder meets the parent rules as if it stood under the folder's parent.
class tm_folder : public tm_ref {
public:
  explicit tm_folder(tm_ref* parent) : tm_ref(parent) {}
  static const char* element_name() { return "folder"; }
  const char* type_name() const override { return element_name(); }
  tm_ref* container() override;
};
