// A sandboxed installation for tests: a temporary folder with the program "placed" in its bin/
// sub-folder (xq_exe_path_set) and a "pars_default.json" beside it that moves every group
// (CONFIG, SIGS, DB, TMPLOGS, TMP) into the sandbox, so that no path of the system leaves it.
// The parameter map and the kept paths are reset before the files are read.
#pragma once

#include <string>

#include "testkit/temp_dir.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"

namespace tm_test {

class installation {
public:
  // extra: further members of the "dirs" object (JSON text without braces, may be empty);
  // with load false the parameter files are written but not read (the test reads them).
  explicit installation(const std::string& extra_dirs = std::string(), bool load = true)
      : bin(dir.path() + "bin/") {
    xqKIT::xq_dir_force(bin + "html/");  // the web files ship with the program
    xqKIT::xq_exe_path_set(bin + "tm_server");
    paths_reset();
    std::string dirs = "\"CONFIG\": \"" + dir.path() + "cfg\", \"SIGS\": \"" + dir.path() +
                       "sigs\", \"DB\": \"" + dir.path() + "dbbase\", \"TMPLOGS\": \"" +
                       dir.path() + "vol\", \"TMP\": \"" + dir.path() + "tmp\"";
    if (!extra_dirs.empty()) dirs += ", " + extra_dirs;
    write("pars_default.json", "{\"dirs\": {" + dirs + "}}");
    if (load) load_parameters(report);
  }
  ~installation() { paths_reset(); }

  // Writes a file beside the program.
  void write(const std::string& name, const std::string& text) const {
    xqKIT::xq_file_write_str(bin + name, text, false);
  }

  temp_dir dir;
  std::string bin;     // the program's folder, with "/"
  std::string report;  // what load_parameters reported
};

}  // namespace tm_test
