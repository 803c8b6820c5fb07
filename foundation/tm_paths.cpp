#include "foundation/tm_paths.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_json.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_str.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"
#include "foundation/xq_utf8.h"

using namespace xqKIT;

namespace {

// The process-wide state of this unit. Created on first use, so that static initialisers of
// other files may already ask for paths.
struct paths_state {
  std::map<std::string, std::string> parameters;
  xq_mutex cache_lock;                         // guards kept and the data versions
  std::map<std::string, std::string> kept;     // values computed once
  xq_mutex db_lock;                            // guards db_temp
  bool db_temp = false;
  int32_t data_version = tm_built_data_version;
  int32_t base_data_version = tm_built_data_version;
  std::string version_text;                    // empty until data_version_text ran
};

paths_state& state() {
  static paths_state s;
  return s;
}

// The value kept under id, computing it once under the cache lock (recursive, so a computation
// may ask for other kept values).
std::string kept(const char* id, const std::function<std::string()>& compute) {
  paths_state& s = state();
  xq_mutex_guard guard(s.cache_lock);
  auto it = s.kept.find(id);
  if (it != s.kept.end()) return it->second;
  std::string value = compute();
  s.kept[id] = value;
  return value;
}

// A folder created with its parents (the result is not checked: see the header).
std::string forced(const std::string& folder) {
  xq_dir_force(folder);
  return folder;
}

// A file of the configuration group: entry of its own name, else "CONFIG", else P.
std::string config_file(const char* name) {
  const std::string folder =
      kept(name, [name] { return parameter_lookup(path_program_dir(), name, "CONFIG"); });
  xq_dir_force(folder);
  return folder + name;
}

// A folder of the configuration group: entry of its own name, else "CONFIG", else P; + name.
std::string config_folder(const char* name) {
  const std::string key = std::string("dir:") + name;
  return forced(kept(key.c_str(), [name] {
    return parameter_lookup(path_program_dir(), name, "CONFIG") + name + "/";
  }));
}

// A file of the signal store: entry of its own name, else "SIGS", else P; its folder created at
// the first call.
std::string sigs_file(const char* name) {
  return kept(name, [name] {
    const std::string folder = parameter_lookup(path_program_dir(), name, "SIGS");
    xq_dir_force(folder);
    return folder + name;
  });
}

// An archive file in a folder of its own name below its base, that folder created one level.
std::string archive_file(const char* name) {
  const std::string folder = parameter_lookup(path_db_dir(), name, nullptr) + name + "/";
  xq_dir_create(folder);
  return folder + name + ".sqlite";
}

void store_entry(const std::string& name, const std::string& value, std::string& report) {
  auto& map = state().parameters;
  auto it = map.find(name);
  if (it != map.end()) {
    if (it->second == value) return;
    report_warning(report, name + ": " + it->second + " replaced");
  }
  report_line(report, name + ": " + value);
  map[name] = value;
}

// Members of "dirs" (as_folder) or "files": name -> text.
void read_entries(xq_json_read& reader, bool as_folder, const std::string& program_dir,
                  std::string& report) {
  reader.obj_begin();
  while (reader.has_next()) {
    reader.next_param();
    const std::string name = reader.param();
    reader.has_next();
    if (reader.next_kind() != xq_json_read::kind_value) {
      // An object or an array cannot name a folder: it is passed over like an unknown member.
      reader.skip();
      report_warning(report, name + ": skip");
      continue;
    }
    std::string value = reader.next_value();
    if (!reader.value_quoted()) {
      // A number, true, false or null is no folder text: taken as one it would become a
      // folder relative to wherever the process runs ("5/", "null/").
      report_warning(report, name + ": skip");
      continue;
    }
    if (value.empty()) continue;
    if (as_folder) xq_path_add_sep(value);
    if (value.find('%') != std::string::npos) value = replace_subdir_placeholders(value, program_dir);
    store_entry(name, value, report);
  }
  reader.obj_end();
}

}  // namespace

// ---- Parameter map ---------------------------------------------------------------------------
const std::map<std::string, std::string>& parameter_map() { return state().parameters; }

std::string parameter_lookup(const std::string& def, const char* name, const char* group) {
  const auto& map = state().parameters;
  if (name != nullptr) {
    auto it = map.find(name);
    if (it != map.end()) return it->second;
  }
  if (group != nullptr) {
    auto it = map.find(group);
    if (it != map.end()) return it->second;
  }
  return def;
}

std::string parameter_folder(const std::string& def, const char* name, const char* group) {
  return parameter_lookup(def, name, group) + (name != nullptr ? name : "") + "/";
}

std::string parameter_folder_force(const std::string& def, const char* name, const char* group) {
  return forced(parameter_lookup(def, name, group));
}

void load_parameters(std::string& report) {
  report_line(report, "Loading parameters");
  load_parameter_file("pars_default", report);
  load_parameter_file("pars_replace", report);
  path_html_dir();
  path_logs_dir(false);
  path_logs_dir(true);
  path_db_dir();
  path_ts_sqlite();
  path_ti_sqlite();
  path_dis_dir();
  path_sigs_sqlite();
  path_scheme_dir();
  path_confs_dir();
  path_vals_sqlite();
  path_mostls_dir();
  path_tls_key();
  conf_xml_dir();
}

// The file is one JSON object read member by member:
//   "dirs":    name -> folder text ("/" appended when missing);
//   "files":   name -> the folder that holds the file of that name, taken as it is;
//              in both, a value that is not a quoted text is skipped with name + ": skip";
//   "version": text or number; its atoi becomes the data version when the text is not empty;
//   others:    skipped with the warning name + ": skip".
// Values holding "%" have their "%subdirN%" placeholders replaced. Names are read up to 100
// bytes, values up to 1024.
void load_parameter_file(const std::string& name, std::string& report) {
  const std::string program_dir = path_program_dir();
  const std::string path = program_dir + name + ".json";
  if (!xq_file_exists(path)) return;
  std::string text;
  errno = 0;
  const int size = xq_file_size(path);
  if (size == 0) {
    report_warning(report, "empty " + path);
    return;
  }
  if (size < 0 || xq_file_read_str(path, text) <= 0) {
    report_error(report, "read " + path + xq_strerror(errno));
    return;
  }
  report_line(report, "=== " + path);
  xq_json_read reader(text.c_str(), 100, 1024);
  try {
    reader.obj_begin();
    while (reader.has_next()) {
      reader.next_param();
      const std::string member = reader.param();
      if (member == "dirs" || member == "files") {
        read_entries(reader, member == "dirs", program_dir, report);
      } else if (member == "version") {
        reader.has_next();
        if (reader.next_kind() != xq_json_read::kind_value) {
          reader.skip();
          report_warning(report, member + ": skip");
          continue;
        }
        const std::string value = reader.next_value();
        if (!value.empty()) {
          paths_state& s = state();
          xq_mutex_guard guard(s.cache_lock);
          s.data_version = std::atoi(value.c_str());
        }
      } else {
        reader.skip();
        report_warning(report, member + ": skip");
      }
    }
  } catch (const xq_exception_json& e) {
    std::string message;
    json_error_position(reader, message);
    report_error(report, message + e.message());
  } catch (...) {
    report_error(report, path + "\nunknown error");
  }
}

void paths_reset() {
  paths_state& s = state();
  {
    xq_mutex_guard guard(s.cache_lock);
    s.parameters.clear();
    s.kept.clear();
    s.data_version = tm_built_data_version;
    s.base_data_version = tm_built_data_version;
    s.version_text.clear();
  }
  xq_mutex_guard guard(s.db_lock);
  s.db_temp = false;
}

// ---- Report helpers --------------------------------------------------------------------------
void report_line(std::string& report, const std::string& text) {
  report += text;
  report += '\n';
}

void report_warning(std::string& report, const std::string& text) {
  report += "| war | ";
  report_line(report, text);
}

void report_error(std::string& report, const std::string& text) {
  report += "| err | ";
  report_line(report, text);
}

void clean_one_line_text(std::string& text) {
  static const char* const blank = "- \t\v\r\n";
  xq_trim(text, blank);
  const size_t cut = text.find("\r\n");
  if (cut != std::string::npos) text.erase(cut);
  xq_trim(text, blank);
  // A text with a NUL inside is not one line of UTF-8 either.
  if (text.find('\0') != std::string::npos || xq_utf8_valid(text.c_str()) == 0) text.clear();
}

// ---- Program folder and the volatile folder ---------------------------------------------------
std::string path_program_dir() {
  return kept("P", [] { return xq_path_part(xq_exe_path(), ppDRIVE_DIR); });
}

std::string program_base_name() {
  return kept("program", [] { return xq_path_part(xq_exe_path(), ppNAME); });
}

std::string tmp_dir_default(const std::string& program_dir) {
  std::vector<std::string> parts;
  xq_split_any(program_dir, parts, "/");
  return parts.empty() ? std::string("/tmp/") : "/tmp/" + parts.back() + "/";
}

std::string replace_subdir_placeholders(const std::string& value, const std::string& program_dir) {
  std::vector<std::string> parts;
  xq_split_any(program_dir, parts, "/");
  std::string result = value;
  for (size_t n = 1; n <= parts.size() && result.find('%') != std::string::npos; ++n) {
    xq_str_replace_all(result, "%subdir" + std::to_string(n) + "%", parts[parts.size() - n]);
  }
  return result;
}

// ---- Files and folders -----------------------------------------------------------------------
std::string path_html_dir() {
  return kept("html", [] { return parameter_lookup(path_program_dir(), "html", nullptr) + "html/"; });
}

std::string path_loc_dir() {
  const std::string folder = path_html_dir() + "loc/";
  xq_dir_create(folder);
  return folder;
}

std::string path_loc_cfg(const std::string& name, const std::string& language) {
  return path_loc_dir() + name + "_" + language + ".cfg";
}

std::string path_loc_json(const std::string& name) { return path_loc_dir() + name + ".json"; }

std::string path_loc_lang_json(const std::string& name, const std::string& language) {
  return path_loc_dir() + name + "_" + language + ".json";
}

std::string path_plugins_of(const std::string& name) {
  return path_html_dir() + "plugins/" + name + "/";
}

std::string path_client_plugins_dir() { return path_plugins_of("client"); }
std::string path_conf_plugins_dir() { return path_plugins_of("conf"); }

std::string path_client_plugin_dir(const std::string& name) {
  return path_client_plugins_dir() + name + "/";
}

std::string path_conf_plugin_dir(const std::string& name) {
  return path_conf_plugins_dir() + name + "/";
}

std::string path_client_plugin_json(const std::string& name, const std::string& suffix) {
  return path_client_plugin_dir(name) + name + "_" + suffix + ".json";
}

std::string path_conf_plugin_json(const std::string& name, const std::string& suffix) {
  return path_conf_plugin_dir(name) + name + "_" + suffix + ".json";
}

std::string path_plugins_dir() { return path_program_dir() + "plugins/"; }
std::string path_luascript_dir() { return path_program_dir() + "luascript/"; }
std::string path_lua_script(const std::string& name) { return path_luascript_dir() + name + ".lua"; }
std::string path_audio_dir() { return path_program_dir() + "audio/"; }
std::string path_audio_file(const std::string& name) { return path_audio_dir() + name; }
std::string path_pats_base_xml() { return path_program_dir() + "pats_base.xml"; }
std::string path_lim_cfg() { return path_program_dir() + "lim.cfg"; }

std::string path_old_copy_dir(const std::string& name) {
  return xq_path_parent(path_program_dir()) + "tm_olds/" + dt_frm("%y%m%d_%H%M%S_", xq_time_ms()) +
         name + "/";
}

std::string path_logarh_dir() {
  return forced(parameter_lookup(path_program_dir(), "logarh", nullptr) + "logarh/");
}

std::string path_confs_dir() { return config_folder("confs"); }
std::string path_scheme_dir() { return config_folder("scheme"); }
std::string path_maps_dir() { return config_folder("maps"); }
std::string path_img_dir() { return config_folder("img"); }
std::string path_brand_dir() { return config_folder("brand"); }
std::string path_luauser_dir() { return config_folder("luauser"); }
std::string path_audiouser_dir() { return config_folder("audiouser"); }
std::string path_luauser_script(const std::string& name) { return path_luauser_dir() + name + ".lua"; }
std::string path_audiouser_file(const std::string& name) { return path_audiouser_dir() + name; }

std::string path_tmp_dir() {
  return forced(kept("TMP", [] {
    return parameter_lookup(tmp_dir_default(path_program_dir()), "TMP", nullptr);
  }));
}

std::string path_temp_dir() {
  return forced(kept("temp", [] { return path_tmp_dir() + "temp/"; }));
}

std::string path_plugin_temp_dir() { return path_temp_dir() + "pl/"; }
std::string path_local_dir() { return forced(path_temp_dir() + "local/"); }
std::string path_dbtest() { return path_temp_dir() + "dbtest"; }

std::string path_mostls_dir() {
  return forced(kept("mostls", [] {
    const std::string base = parameter_lookup(std::string(), "mostls", "CONFIG");
    return (base.empty() ? path_tmp_dir() : base) + "mostls/";
  }));
}

std::string path_config_group_dir() {
  return kept("CONFIG", [] { return parameter_lookup(path_program_dir(), nullptr, "CONFIG"); });
}

std::string path_config_dir() { return path_config_group_dir(); }

std::string path_conf_xml() { return config_file("conf.xml"); }
std::string conf_xml_dir() { return xq_path_part(path_conf_xml(), ppDRIVE_DIR); }
std::string path_conf_back_xml() { return config_file("conf_back.xml"); }
std::string path_pats_xml() { return config_file("pats.xml"); }
std::string path_all_cfg() { return config_file("all.cfg"); }
std::string path_sys_cfg() { return config_file("sys.cfg"); }
std::string path_users_xml() { return config_file("users.xml"); }
std::string path_users_cfg() { return config_file("users.cfg"); }
std::string path_vals_sqlite() { return config_file("vals.sqlite"); }

std::string path_tls_key() {
  const std::string key_name = kept("key_name", [] { return program_base_name() + ".key"; });
  return config_file(key_name.c_str());
}

std::string path_tls_cert() {
  return xq_path_part(path_tls_key(), ppDRIVE_DIR_NAME) + ".crt";
}

std::string path_sess_file() {
  return forced(parameter_lookup(path_program_dir(), "sess", nullptr)) + "sess";
}

std::string path_sigs_sqlite() { return sigs_file("sigs.sqlite"); }

std::string path_sigs_create_sqlite() {
  return xq_path_part(path_sigs_sqlite(), ppDRIVE_DIR) + "sigs_create.sqlite";
}

std::string path_sigs_back_sqlite() { return sigs_file("sigs_back.sqlite"); }

std::string path_db_root() {
  return parameter_lookup(path_program_dir() + "db/", nullptr, "DB") + "tm_db/";
}

std::string path_db_dir() {
  if (db_in_temp()) return forced(path_temp_dir() + "db/");
  return path_db_root();
}

std::string path_ts_sqlite() { return archive_file("ts"); }
std::string path_ti_sqlite() { return archive_file("ti"); }

std::string path_dis_dir() {
  const std::string folder = parameter_lookup(path_db_dir(), "dis", nullptr) + "dis/";
  xq_dir_create(folder);
  return folder;
}

std::string path_sigs_mem_sqlite() {
  const std::string folder = parameter_lookup(path_db_dir() + "mem/", "sigs_mem.sqlite", nullptr);
  return forced(folder) + "sigs_mem.sqlite";
}

// ---- Logs ------------------------------------------------------------------------------------
std::string path_logs_dir(bool volatile_dir) {
  if (volatile_dir) {
    return forced(kept("TMPLOGS", [] {
      const std::string base = parameter_lookup(std::string(), "TMPLOGS", nullptr);
      return (base.empty() ? path_tmp_dir() : base) + "logs/";
    }));
  }
  return forced(kept("logs", [] {
    return parameter_lookup(path_program_dir(), "logs", nullptr) + "logs/";
  }));
}

std::string log_file_name(const std::string& name) {
  std::string file = name;
  for (char& c : file) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == ':') {
      c = '.';
    } else if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) {
      c = '_';
    }
  }
  // A name made only of dots would give a file name such as "...log" that is still inside the
  // folder; nothing else can climb out once "/" is gone.
  return file + ".log";
}

std::string path_log_file(const std::string& name, bool volatile_dir) {
  const std::string file = log_file_name(name);
  const std::string moved = parameter_lookup(std::string(), file.c_str(), nullptr);
  if (!moved.empty()) return forced(moved) + file;
  return path_logs_dir(volatile_dir) + file;
}

std::string path_main_log(bool volatile_dir) { return path_log_file(program_base_name(), volatile_dir); }
std::string path_users_log() { return path_log_file("users", false); }
std::string path_logarh_log() { return path_log_file("logarh", false); }

void db_partition_params(std::string& device, std::string& partition) {
  device = parameter_lookup(std::string(), "dbdev", nullptr);
  partition = parameter_lookup(std::string(), "dbpart", nullptr);
}

// ---- Database location -----------------------------------------------------------------------
bool db_in_temp() {
  paths_state& s = state();
  xq_mutex_guard guard(s.db_lock);
  return s.db_temp;
}

void select_db_dir(int force) {
  // The root is looked up before the lock: it reads only the fixed parameter map.
  const bool root_missing = force == 0 && !xq_dir_exists(path_db_root());
  paths_state& s = state();
  xq_mutex_guard guard(s.db_lock);
  s.db_temp = force != 0 || root_missing;
}

// ---- Data version ----------------------------------------------------------------------------
int32_t data_version() {
  paths_state& s = state();
  xq_mutex_guard guard(s.cache_lock);
  return s.data_version;
}

int32_t base_data_version() {
  paths_state& s = state();
  xq_mutex_guard guard(s.cache_lock);
  return s.base_data_version;
}

void check_version_file() {
  char buf[21] = {};
  xq_file_read(path_program_dir() + "ver", buf, 20);
  const int found = std::atoi(buf);
  paths_state& s = state();
  xq_mutex_guard guard(s.cache_lock);
  const int64_t above = static_cast<int64_t>(found) - s.base_data_version;
  if (found > 0 && above >= 1 && above <= 99) {
    if (s.data_version == s.base_data_version) s.data_version = found;
    s.base_data_version = s.data_version;
  }
}

std::string data_version_text() {
  paths_state& s = state();
  xq_mutex_guard guard(s.cache_lock);
  if (s.version_text.empty()) {
    check_version_file();
    s.version_text = std::to_string(s.data_version);
  }
  return s.version_text;
}
