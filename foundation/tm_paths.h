// Every file and folder of the installation, the parameter map that moves them, the data
// version, the database-location switch and the small report helpers of start-up.
//
// All paths derive from the program's folder P (the folder of xq_exe_path(), with a trailing
// "/") and from the process-wide parameter map that load_parameters fills from "pars_default.json"
// and then "pars_replace.json" beside the program. An entry names either one file or folder (its
// value is the folder that holds it) or a group: "CONFIG" (configuration files), "SIGS" (signal
// store files), "DB" (base of the persistent database folder), "TMPLOGS" (base of the volatile
// log folder) and "TMP" (the volatile working folder itself). Every folder path ends with "/".
//
// Threads: the map is filled once by the start-up thread before other threads run and only read
// afterwards. Values computed once are kept under the path-cache lock, so concurrent first calls
// are safe; database paths are computed at every call because the database location can change
// while the system runs. Folder creation failures are not reported here: the user of the path
// meets the error when it opens the file. Nothing here throws except on memory exhaustion.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace xqKIT {
class xq_json_read;
}

// ---- Parameter map ---------------------------------------------------------------------------
// The process-wide map name -> value; empty until load_parameters.
const std::map<std::string, std::string>& parameter_map();

// The entry of name when name is given (not null) and present; else the entry of group when
// group is given and present; else def.
std::string parameter_lookup(const std::string& def, const char* name, const char* group);
// parameter_lookup + name + "/".
std::string parameter_folder(const std::string& def, const char* name, const char* group);
// parameter_lookup, after creating that folder with its parents.
std::string parameter_folder_force(const std::string& def, const char* name, const char* group);

// Appends "Loading parameters", reads "pars_default" and then "pars_replace" (each with ".json",
// in the program's folder) into the map, and computes the kept paths once, creating their
// folders. Every line of what happened goes into report (one line per event, "\n" after each).
void load_parameters(std::string& report);
// Reads P + name + ".json" into the map (see the file format with the implementation). A missing
// file is passed over silently; an unreadable, empty or malformed one is reported in report and
// contributes what was stored before the fault.
void load_parameter_file(const std::string& name, std::string& report);

// Clears the parameter map, the kept paths, the database flag and the data versions, so that a
// test can place a new installation (xq_exe_path_set first). For tests and for the start-up
// thread before other threads run; never while paths are in use.
void paths_reset();

// ---- Report helpers --------------------------------------------------------------------------
// Append text, "| war | " + text or "| err | " + text, each followed by "\n".
void report_line(std::string& report, const std::string& text);
void report_warning(std::string& report, const std::string& text);
void report_error(std::string& report, const std::string& text);

// Removes "- \t\v\r\n" from both ends, cuts the text at its first "\r\n", trims again, and
// empties the text when it is not well-formed UTF-8. For one-line command texts of the web.
void clean_one_line_text(std::string& text);

// ---- Program folder and the volatile folder ---------------------------------------------------
// P: the program's folder with its trailing "/" (taken from xq_exe_path() when first needed).
std::string path_program_dir();
// The program's file name without extension ("tm_server" for /usr/tm/bin/tm_server).
std::string program_base_name();
// The default volatile folder for a program folder: "/tmp/" + the name of the folder that holds
// the program + "/" ("/usr/tm/bin/" gives "/tmp/bin/"); "/tmp/" for "/". Pure.
std::string tmp_dir_default(const std::string& program_dir);
// Replaces every "%subdirN%" of value by the N-th folder name of program_dir counted from its
// end (N = 1 the last), trying N = 1 upwards and stopping as soon as no "%" is left. Pure.
std::string replace_subdir_placeholders(const std::string& value, const std::string& program_dir);

// ---- Files and folders -----------------------------------------------------------------------
// "Created": yes = with its parents at every call; once = at the first call; level = one level.
std::string path_html_dir();                 // entry "html", else P; + "html/"; not created
std::string path_loc_dir();                  // html + "loc/"; level
std::string path_loc_cfg(const std::string& name, const std::string& language);
std::string path_loc_json(const std::string& name);
std::string path_loc_lang_json(const std::string& name, const std::string& language);
std::string path_plugins_of(const std::string& name);  // html + "plugins/" + name + "/"
std::string path_client_plugins_dir();       // path_plugins_of("client")
std::string path_conf_plugins_dir();         // path_plugins_of("conf")
std::string path_client_plugin_dir(const std::string& name);
std::string path_conf_plugin_dir(const std::string& name);
std::string path_client_plugin_json(const std::string& name, const std::string& suffix);
std::string path_conf_plugin_json(const std::string& name, const std::string& suffix);
std::string path_plugins_dir();              // P + "plugins/"
std::string path_luascript_dir();            // P + "luascript/"
std::string path_lua_script(const std::string& name);
std::string path_audio_dir();                // P + "audio/"
std::string path_audio_file(const std::string& name);
std::string path_pats_base_xml();            // P + "pats_base.xml"
std::string path_lim_cfg();                  // P + "lim.cfg"
// The parent of P + "tm_olds/" + dt_frm("%y%m%d_%H%M%S_", now) + name + "/"; not created.
std::string path_old_copy_dir(const std::string& name);
std::string path_logarh_dir();               // entry "logarh", else P; + "logarh/"; yes

// Entry of the same name, else "CONFIG", else P; + name + "/"; yes.
std::string path_confs_dir();
std::string path_scheme_dir();
std::string path_maps_dir();
std::string path_img_dir();
std::string path_brand_dir();
std::string path_luauser_dir();
std::string path_audiouser_dir();
std::string path_luauser_script(const std::string& name);   // luauser + name + ".lua"
std::string path_audiouser_file(const std::string& name);   // audiouser + name

std::string path_tmp_dir();                  // entry "TMP", else tmp_dir_default(P); yes
std::string path_temp_dir();                 // tmp + "temp/"; yes
std::string path_plugin_temp_dir();          // temp + "pl/"; not created
std::string path_local_dir();                // temp + "local/"; yes
std::string path_dbtest();                   // temp + "dbtest"
std::string path_mostls_dir();               // entry "mostls", else "CONFIG", else tmp; + "mostls/"

std::string path_config_group_dir();         // entry "CONFIG", else P; not created
// The configuration folder as the protocol and device components name it: the same folder as
// path_config_group_dir.
std::string path_config_dir();

// Entry of the file's name, else "CONFIG", else P; + the name; the folder is created (yes).
std::string path_conf_xml();
std::string conf_xml_dir();                  // the folder of path_conf_xml
std::string path_conf_back_xml();
std::string path_pats_xml();
std::string path_all_cfg();
std::string path_sys_cfg();
std::string path_users_xml();
std::string path_users_cfg();
std::string path_vals_sqlite();
// program_base_name() + ".key": entry of that name, else "CONFIG", else P; yes.
std::string path_tls_key();
std::string path_tls_cert();                 // the key's path with ".crt" for ".key"
std::string path_sess_file();                // entry "sess", else P; + "sess"; yes

std::string path_sigs_sqlite();              // entry "sigs.sqlite", else "SIGS", else P; once
std::string path_sigs_create_sqlite();       // beside sigs.sqlite
std::string path_sigs_back_sqlite();         // entry "sigs_back.sqlite", else "SIGS", else P; once

// Database folders, computed at every call.
std::string path_db_root();                  // entry "DB", else P + "db/"; + "tm_db/"; not created
// temp + "db/" (created) while the databases are in the temporary folder, else path_db_root.
std::string path_db_dir();
std::string path_ts_sqlite();                // entry "ts", else db; + "ts/ts.sqlite"; level
std::string path_ti_sqlite();                // entry "ti", else db; + "ti/ti.sqlite"; level
std::string path_dis_dir();                  // entry "dis", else db; + "dis/"; level
// entry "sigs_mem.sqlite", else db + "mem/"; + "sigs_mem.sqlite"; yes.
std::string path_sigs_mem_sqlite();

// ---- Logs ------------------------------------------------------------------------------------
// Persistent: entry "logs", else P; volatile: entry "TMPLOGS", else tmp; + "logs/"; yes.
std::string path_logs_dir(bool volatile_dir);
// The file name of a log named name: every ":" becomes ".", and every character that could
// leave the log folder or cut the name ("/", "\\", control characters and NUL) becomes "_";
// then ".log". Log names come from component texts ("var_ok", "nm"), so this is the one place
// where such texts become file names.
std::string log_file_name(const std::string& name);
// The folder of an entry named log_file_name(name) (created), else path_logs_dir(volatile),
// followed by log_file_name(name): always a file directly inside its folder.
std::string path_log_file(const std::string& name, bool volatile_dir);
std::string path_main_log(bool volatile_dir);  // path_log_file(program_base_name(), ...)
std::string path_users_log();                // path_log_file("users", false)
std::string path_logarh_log();               // path_log_file("logarh", false)

// The entries "dbdev" and "dbpart" (empty when absent).
void db_partition_params(std::string& device, std::string& partition);

// ---- Database location -----------------------------------------------------------------------
// Whether the databases live in the temporary folder (read under its own lock).
bool db_in_temp();
// force not 0: the databases go to the temporary folder. force 0: they go there exactly when
// path_db_root does not exist (the persistent folder must be prepared beforehand).
void select_db_dir(int force);

// ---- Data version ----------------------------------------------------------------------------
constexpr int32_t tm_built_data_version = 15801;
int32_t data_version();
int32_t base_data_version();
// Reads at most 20 bytes of P + "ver" (atoi). A number above the base data version by 1 to 99
// becomes the data version when that still equals the base; then the base follows the data
// version.
void check_version_file();
// The first call runs check_version_file and keeps the data version in decimal.
std::string data_version_text();
// The format version of conf.xml the loader accepts besides 3.
constexpr int conf_format_version() { return 5; }
