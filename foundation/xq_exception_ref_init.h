// The one exception through which a configuration error leaves a component's read or check:
// the formed message (the localised text, then the type's display name in quotes and the
// component's path in the tree) and a flag byte chosen by the raising operation (the loader
// treats 0 and 1 alike). Header-only, so that every subsystem that raises or catches it (the
// signal buffer among them) needs nothing but this header.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/xq_exception.h"

class xq_exception_ref_init : public xqKIT::xq_exception {
public:
  xq_exception_ref_init(std::string message, uint8_t flag)
      : xqKIT::xq_exception(std::move(message)), flag_(flag) {}

  uint8_t flag() const { return flag_; }

private:
  uint8_t flag_;
};
