// Fuzz target of the JSON pull reader.
//
// Input: one selector byte (buffer sizes and whether members are skipped or walked), then the
// text. The walker visits every object, array, member and value the way the system's readers do
// and stops at the first xq_exception_json; beyond memory and undefined-behaviour errors it
// checks that the reader never moves backwards and never reads past the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/xq_exception.h"
#include "foundation/xq_json.h"

namespace {

using namespace xqKIT;

constexpr int k_max_depth = 64;     // deeper levels are skipped as a whole
constexpr int k_max_steps = 20000;  // the walker's own bound; the reader must need fewer

struct walker {
  xq_json_read& r;
  int length;
  int value_size;
  bool skip_members;
  int steps = 0;

  // The position only grows and never passes the terminating NUL.
  void check(int before) const {
    if (r.pos() < before || r.pos() > length) std::abort();
  }

  void item(int depth) {
    if (++steps > k_max_steps) return;
    if (!r.has_next()) return;
    const int before = r.pos();
    switch (r.next_kind()) {
      case xq_json_read::kind_object:
        r.obj_begin();
        object(depth + 1);
        break;
      case xq_json_read::kind_array:
        r.array_begin();
        array(depth + 1);
        break;
      default:
        r.read_value();
        if (std::strlen(r.value()) > static_cast<size_t>(value_size)) std::abort();
        break;
    }
    check(before);
  }

  void object(int depth) {
    if (depth > k_max_depth) {
      r.obj_end();
      return;
    }
    while (++steps <= k_max_steps && r.has_next()) {
      const int before = r.pos();
      r.next_param();
      r.param_is("name");
      if (skip_members) {
        r.skip();
      } else if (r.has_next() && r.next_kind() == xq_json_read::kind_value) {
        r.next_value();
        r.value_is("1");
        (void)r.value_quoted();
      } else if (r.next_kind() == xq_json_read::kind_object) {
        r.obj_begin();
        object(depth + 1);
      } else if (r.next_kind() == xq_json_read::kind_array) {
        r.array_begin();
        array(depth + 1);
      } else {
        r.skip();
      }
      check(before);
      if (r.pos() == before) return;  // no progress: the reader refused to move on
    }
    r.obj_end();
  }

  void array(int depth) {
    if (depth > k_max_depth) {
      r.array_end();
      return;
    }
    while (++steps <= k_max_steps && r.has_next()) {
      const int before = r.pos();
      item(depth);
      if (r.pos() == before) return;
    }
    r.array_end();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int sel = data[0];
  // A NUL-terminated copy in a buffer of exactly that size, so that reading past the terminator
  // is caught: the reader works on C texts and must stop there.
  std::unique_ptr<char[]> owned(new char[size]);
  std::memcpy(owned.get(), data + 1, size - 1);
  owned[size - 1] = '\0';
  const char* const text = owned.get();
  const int name_size = 1 + (sel & 0x0F) * 4;
  const int value_size = 1 + ((sel >> 4) & 0x07) * 32;
  xq_json_read reader(text, name_size, value_size);
  walker w{reader, static_cast<int>(std::strlen(text)), value_size, (sel & 0x80) != 0};
  try {
    w.item(0);
  } catch (const xq_exception_json& e) {
    std::string where = e.message();
    json_error_position(reader, where);
    reader.err_pos(where);
  }
  // Reuse after a failure or a full walk: open starts afresh on the same text.
  reader.open(text);
  try {
    reader.obj_begin();
    while (reader.has_next()) {
      const int before = reader.pos();
      reader.next_param();
      reader.skip();
      if (reader.pos() <= before) break;
    }
    reader.obj_end();
  } catch (const xq_exception_json&) {
  }
  return 0;
}
