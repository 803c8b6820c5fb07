// Components built directly by the tests, without a configuration file: the elements as the XML
// reader hands them over (an active element "ref" made from a list of attributes, a child
// element with a text), a component read from one and handed to a buffer, and the message a
// check raises. An attribute list is any range of (name, value) pairs (a map, a vector or an
// array of pairs). Called from the test thread.
#pragma once

#include <string>

#include "signals/tm_buff.h"
#include "core/tm_ref.h"
#include "foundation/xq_exception_ref_init.h"
#include "foundation/xq_xml.h"

namespace tm_test {

// The element "ref" with "a" 1, then the attributes in order (a later pair wins, "a" too).
template <class Attrs>
xqKIT::xq_xml_attrs ref_element(const Attrs& attrs) {
  xqKIT::xq_xml_attrs element;
  element.name = "ref";
  element.attributes["a"] = "1";
  for (const auto& kv : attrs) element.attributes[kv.first] = kv.second;
  return element;
}

// A child element with its text (already trimmed, as the reader delivers it).
inline xqKIT::xq_xml_attrs text_element(const std::string& name, const std::string& text) {
  xqKIT::xq_xml_attrs element;
  element.name = name;
  element.text = text;
  return element;
}

// A component of type T under parent, owned by the buffer from the start, then read from the
// element ref_element(attrs).
template <class T, class Attrs>
T* buffer_component(tm_buff& buff, tm_ref* parent, const Attrs& attrs) {
  T* c = new T(parent);
  buff.add_component(c);
  xqKIT::xq_xml_attrs element = ref_element(attrs);
  c->read(element);
  return c;
}

// The message a check raises, or "" when it passes.
template <class F>
std::string raised(F&& f) {
  try {
    f();
  } catch (const xq_exception_ref_init& e) {
    return e.what();
  }
  return std::string();
}

}  // namespace tm_test
