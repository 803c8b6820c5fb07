// The baseline of the configuration benchmarks: expat alone reading a file in the 5000-byte
// chunks the loader reads, with empty callbacks, counting start tags.
#pragma once

#include <expat.h>

#include <cstdio>
#include <string>

namespace tm_bench {

namespace expat_detail {
inline void XMLCALL count_start(void* user, const XML_Char*, const XML_Char**) {
  ++*static_cast<long*>(user);
}
inline void XMLCALL ignore_end(void*, const XML_Char*) {}
inline void XMLCALL ignore_text(void*, const XML_Char*, int) {}
}  // namespace expat_detail

// The number of elements of the file; -1 when it cannot be opened or is malformed. at_end, when
// given, is called with the parser still alive after the last chunk (the baseline's heap is
// measured there).
template <class F>
long expat_parse_file(const std::string& path, F at_end) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return -1;
  XML_Parser p = XML_ParserCreate(nullptr);
  long elements = 0;
  XML_SetUserData(p, &elements);
  XML_SetElementHandler(p, expat_detail::count_start, expat_detail::ignore_end);
  XML_SetCharacterDataHandler(p, expat_detail::ignore_text);
  char buf[5000];
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    const bool last = n < sizeof buf;
    if (XML_Parse(p, buf, static_cast<int>(n), last ? 1 : 0) == XML_STATUS_ERROR) ok = false;
    if (last || !ok) break;
  }
  at_end();
  XML_ParserFree(p);
  std::fclose(f);
  return ok ? elements : -1;
}

inline long expat_parse_file(const std::string& path) {
  return expat_parse_file(path, [] {});
}

}  // namespace tm_bench
