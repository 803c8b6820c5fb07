/*
 * Implements reading and tree navigation for components. The XML callbacks forward to the virtual
 * read, read_text and read_end, so a derived class extends reading by overriding those. Flag
 * inheritance and path text are worked out on each call by following the parent links upwards;
 * nothing is cached, so a changed flag shows at once in the whole subtree.
 */
#include "core/tm_ref.h"

#include <cstring>
#include <vector>

#include "core/tm_registry.h"

using namespace xqKIT;

tm_ref::tm_ref(tm_ref* parent) : parent_(parent) {}

tm_ref::~tm_ref() = default;

void tm_ref::read(xq_xml_attrs& attrs) {
  if (!is_ref_element(attrs)) return;
  if (attrs.get_int("a") != 0) {
    // Only the inactive bit changes here; other bits stored through set_flags survive.
    flags_ &= ~flag_inactive;
  } else {
    flags_ |= flag_inactive;
  }
  const std::string& nm = attrs.get_str("nm");
  if (nm.empty()) {
    nm_.reset();
  } else {
    nm_ = nm;
  }
}

void tm_ref::read_text(xq_xml_attrs& element) { (void)element; }

void tm_ref::read_end() {}

tm_ref* tm_ref::container() { return this; }

std::string tm_ref::display_name() {
  if (nm_ && !nm_->empty()) return *nm_;
  return type_display_name();
}

int tm_ref::element_start(xq_xml_attrs& record) {
  read(record);
  return 0;
}

void tm_ref::element_text(xq_xml_attrs& record) { read_text(record); }

void tm_ref::element_end(xq_xml_attrs& record) {
  (void)record;
  read_end();
}

bool tm_ref::is_ref_element(const xq_xml_attrs& element) {
  // Asked at every element start and end of a large document: the length first, then the bytes.
  const std::string& name = element.name;
  return name.size() == 3 && std::memcmp(name.data(), "ref", 3) == 0;
}

bool tm_ref::is_flag_inherited(uint32_t bits) const {
  for (const tm_ref* r = this; r != nullptr; r = r->parent_) {
    if ((r->flags_ & bits) != 0) return true;
  }
  return false;
}

std::string tm_ref::path_text() {
  std::vector<tm_ref*> chain;
  // The links only lead upwards, so the chain is collected from this component to the top and then
  // read in reverse.
  for (tm_ref* r = this; r != nullptr; r = r->parent_) chain.push_back(r);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!path.empty()) path += " / ";
    path += (*it)->display_name();
  }
  return path;
}

std::string tm_ref::type_display_name() const { return component_display_name(type_name()); }
