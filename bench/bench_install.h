// What the configuration benchmarks share: an installation in a temporary folder (every path of
// the system inside it) and the generated conf.xml texts they load.
//
// Two shapes of configuration, 100 signals per volume "V<v>" in one "SIGS" (calct 100):
// - chain: every signal but the first of a volume computes from the one before it and from the
//   volume's first signal (an "if" with a comment), every tenth is a measurement with limits
//   (the load-and-check benchmark);
// - pairs: every tenth signal (S0, S10, ...) is the sum of the two plain signals after it, the
//   others are plain measurements with a name and a precision (the footprint benchmark; the
//   shape of a large installation's signal list); also without the expressions.
#pragma once

#include <map>
#include <string>

#include "core/tm_config_load.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"
#include "signals/tm_saved_vals.h"
#include "testkit/temp_dir.h"

namespace tm_bench {

// The text of the configuration: chain or pairs shape (see above), `signals` signals.
inline std::string conf_chain_xml(int signals) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
                    "<ref tp=\"SIGS\" a=\"1\" calct=\"100\">\n";
  for (int v = 0; v * 100 < signals; ++v) {
    const std::string vol = "V" + std::to_string(v);
    xml += "<ref tp=\"vol\" a=\"1\" var=\"" + vol + "\" nm=\"Объём " + vol + "\">\n";
    for (int s = 0; s < 100 && v * 100 + s < signals; ++s) {
      const std::string id = "S" + std::to_string(s);
      xml += "<ref tp=\"sig\" a=\"1\" var=\"" + id + "\" nm=\"Сигнал " + id + "\"";
      if (s % 10 == 0) xml += " sigtp=\"2\" sigpr=\"2\" un=\"кВ\" db=\"1\"";
      if (s == 0) {
        xml += "/>\n";
        continue;
      }
      xml += "><exp>if(" + vol + "_S" + std::to_string(s - 1) + " &gt; 5, " + vol +
             "_S0 * 2 + 1, " + vol + "_S" + std::to_string(s - 1) +
             " - 1); // a comment\n</exp></ref>\n";
    }
    xml += "</ref>\n";
  }
  xml += "</ref>\n</REFs>\n";
  return xml;
}

// expressions false: the same signals all plain (the redundancy benchmark writes each of them);
// extra: further elements of the "SIGS".
inline std::string conf_pairs_xml(int signals, bool expressions = true,
                                  const std::string& extra = std::string()) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
                    "<ref tp=\"SIGS\" a=\"1\" calct=\"100\">\n";
  for (int v = 0; v * 100 < signals; ++v) {
    const std::string vol = "V" + std::to_string(v);
    xml += "<ref tp=\"vol\" a=\"1\" var=\"" + vol + "\" nm=\"Объём " + vol + "\">\n";
    for (int s = 0; s < 100 && v * 100 + s < signals; ++s) {
      const std::string n = std::to_string(s);
      xml += "<ref tp=\"sig\" a=\"1\" var=\"S" + n + "\" nm=\"Сигнал " + n +
             "\" sigtp=\"2\" sigpr=\"2\"";
      // The two signals after it lie in the same volume (s <= 90) but may be missing at the
      // very end of a size that is not a multiple of 100: then the signal stays plain.
      if (expressions && s % 10 == 0 && v * 100 + s + 2 < signals) {
        xml += "><exp>" + vol + "_S" + std::to_string(s + 1) + " + " + vol + "_S" +
               std::to_string(s + 2) + "</exp></ref>\n";
      } else {
        xml += "/>\n";
      }
    }
    xml += "</ref>\n";
  }
  xml += extra;
  xml += "</ref>\n</REFs>\n";
  return xml;
}

// The installation: the program "placed" in bin/ of a temporary folder, a pars_default.json
// that moves every folder of the system inside it, an empty alias file. Removed with its folder
// when the object goes.
class install {
public:
  install() {
    const std::string bin = dir.path() + "bin/";
    xqKIT::xq_dir_force(bin + "html/loc/");
    xqKIT::xq_exe_path_set(bin + "tm_server");
    paths_reset();
    const std::string d = dir.path();
    xqKIT::xq_file_write_str(bin + "pars_default.json",
                             "{\"dirs\": {\"CONFIG\": \"" + d + "cfg\", \"SIGS\": \"" + d +
                                 "sigs\", \"DB\": \"" + d + "db\", \"TMPLOGS\": \"" + d +
                                 "vol\", \"TMP\": \"" + d + "tmp\"}}",
                             false);
    std::string report;
    load_parameters(report);
    xqKIT::xq_file_write_str(path_loc_json("aliases"), "{}", false);
  }
  ~install() {
    tm_vals_store_close();
    paths_reset();
  }
  install(const install&) = delete;
  install& operator=(const install&) = delete;

  // The path of the file "<name>.xml" in the folder, written with the text the first time the
  // name is asked for (make is called only then).
  template <class F>
  const std::string& file(const std::string& name, F make) {
    auto it = files_.find(name);
    if (it != files_.end()) return it->second;
    const std::string path = dir.path() + name + ".xml";
    xqKIT::xq_file_write_str(path, make(), false);
    return files_.emplace(name, path).first->second;
  }

  tm_test::temp_dir dir;

private:
  std::map<std::string, std::string> files_;
};

}  // namespace tm_bench
