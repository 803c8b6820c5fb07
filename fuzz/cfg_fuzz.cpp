// Fuzz target of the settings line parser (xq_cfg_parse) and the number reader beside it.
//
// Beyond memory and undefined-behaviour errors it checks the property the settings files rely
// on: the text that xq_cfg::save writes for a parsed map ("key=value" LF lines in key order)
// parses back to the same map, and every parsed pair is one the setters accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/xq_cfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace xqKIT;
  const std::string text(reinterpret_cast<const char*>(data), size);
  xq_str_map map;
  xq_cfg_parse(text, map);

  // A settings object on a file that does not exist reads nothing and, unsaved, writes nothing.
  xq_cfg cfg("/nonexistent-tm-fuzz-folder/x.cfg");
  std::string saved;
  for (const auto& kv : map) {
    if (!kv.first.empty() && kv.first[0] == '#') std::abort();  // comments are never keys
    if (!cfg.set_str(kv.first, kv.second)) std::abort();
    if (cfg.value(kv.first) != kv.second) std::abort();
    (void)xq_strtoull(kv.second);
    (void)cfg.get_int(kv.first, 0, false);
    (void)cfg.get_double(kv.first, 0, false);
    saved += kv.first + "=" + kv.second + "\n";
  }
  xq_str_map again;
  xq_cfg_parse(saved, again);
  if (again != map) std::abort();

  // Parsing on top of existing entries keeps their non-empty values.
  xq_cfg_parse(text, again);
  if (again != map) std::abort();
  return 0;
}
