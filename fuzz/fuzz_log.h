// The log of the fuzz programs: one per process, a file in a temporary folder removed at exit, so
// that the engines' log and dump lines are written (and fuzzed) too.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/xq_log.h"

inline xqKIT::xq_log* fuzz_log() {
  static xqKIT::xq_log* log = [] {
    static char folder[] = "/tmp/tm_fuzz_XXXXXX";
    static std::string file;
    auto* l = new xqKIT::xq_log();
    if (mkdtemp(folder) == nullptr) return l;
    file = std::string(folder) + "/fuzz.log";
    l->open(file, 1 << 20, 0);
    std::atexit([] {
      unlink(file.c_str());
      rmdir(folder);
    });
    return l;
  }();
  return log;
}
