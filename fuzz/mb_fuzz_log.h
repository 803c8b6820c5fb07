// The log of the Modbus fuzz programs: one per process, a file in a temporary folder removed at
// exit, so that the engines' decoded lines are written (and fuzzed) too.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/xq_log.h"

inline xqKIT::xq_log* fuzz_log() {
  static xqKIT::xq_log* log = [] {
    static char folder[] = "/tmp/mb_fuzz_XXXXXX";
    static std::string file;
    auto* l = new xqKIT::xq_log();
    if (mkdtemp(folder) == nullptr) return l;
    file = std::string(folder) + "/mb.log";
    l->open(file, 1 << 20, 0);
    std::atexit([] {
      unlink(file.c_str());
      rmdir(folder);
    });
    return l;
  }();
  return log;
}
