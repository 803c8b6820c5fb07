#include "web/tm_ws_cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "foundation/tm_paths.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_str.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"
#include "foundation/xq_utf8.h"
#include "web/tm_ws_conf.h"
#include "web/tm_ws_data_text.h"
#include "web/tm_ws_send_text.h"
#include "web/tm_ws_text.h"
#include "web/tm_ws_update.h"

using namespace xqKIT;

namespace {

// Rights of the commands of this table (the others need only the session).
constexpr int k_right_edit_scheme = 16;
constexpr int k_right_dis_list = 17;
constexpr int k_right_dis_delete = 18;
constexpr int k_right_configurator = 21;
constexpr int k_right_log_archive = 25;
constexpr int k_right_scripts = 27;

// The most files a scheme or map list shows.
constexpr int k_max_folder_files = 1000;
// The description of a script is read from this many bytes at its start.
constexpr int k_script_head = 50;

const char* const k_delete_failed = "НЕ удалось удалить файл: ";

// The language code the client's texts are chosen by.
std::string language_code() {
  std::string code = xq_svr_locmes().lang();
  if (code.empty()) code = "RU";
  return code;
}

// A name from the request that names a file inside its folder: not empty (the bare extension
// would name a hidden file of the folder), no ".." component, no NUL byte, and for a folder
// without subfolders no "/" at all.
bool name_allowed(const std::string& name, bool flat) {
  return flat ? tm_send_plain_name(name) : !name.empty() && tm_send_name_safe(name);
}

// "ERR - " and the not-found text of the path. errno is the failing call's (ENOENT when the name
// was refused before any call).
void reply_not_found(tm_ws_protocol_SEND& c, const std::string& path, int err) {
  errno = err;
  c.reply("ERR - " + xq_svr_locmes().file_find_err(path));
}

bool regular_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  errno = S_ISDIR(st.st_mode) ? EISDIR : ENOENT;
  return false;
}

// Sends the file from its start; false (nothing answered, errno telling why) when it is not a
// regular file or cannot be read.
bool send_whole(tm_ws_protocol_SEND& c, const std::string& path, int64_t offset = 0) {
  if (!regular_file(path)) return false;
  errno = 0;
  if (c.send_file(path, offset)) return true;
  if (errno == 0) errno = ENOENT;
  return false;
}

// Sends the file or answers its not-found text.
void send_or_not_found(tm_ws_protocol_SEND& c, const std::string& path) {
  if (!send_whole(c, path)) reply_not_found(c, path, errno);
}

// The paths relative to folder of the regular files matching pattern, depth levels down (1: the
// folder itself), at most max files, in byte order.
std::vector<std::string> files_in(const std::string& folder, const std::string& pattern, int depth,
                                  int max) {
  xq_file_find_pars pars;
  pars.folder = folder;
  pars.pattern = pattern;
  pars.max_depth = depth;
  pars.max_count = max;
  std::set<std::string> found;
  xq_file_find(found, pars);
  std::vector<std::string> names;
  names.reserve(found.size());
  for (const std::string& path : found) {
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0)
      names.push_back(path.substr(folder.size()));
  }
  return names;
}

std::string without_suffix(const std::string& name, const std::string& suffix) {
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return name.substr(0, name.size() - suffix.size());
  return name;
}

// unlink, not remove: a folder in a file's place is never deleted by a file command.
bool delete_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// ---- Language and plug-in files --------------------------------------------------------------
void send_language(tm_ws_protocol_SEND& c) { send_or_not_found(c, path_loc_cfg("js", language_code())); }

void send_named_language(tm_ws_protocol_SEND& c, const std::string& word) {
  const size_t dot = word.find('.');
  const std::string name = dot == std::string::npos ? std::string() : word.substr(dot + 1);
  const std::string lang = language_code();
  const std::string first = path_loc_lang_json(name, lang);
  if (!name_allowed(name, true)) {
    reply_not_found(c, first, ENOENT);
    return;
  }
  for (const std::string& path :
       {first, path_conf_plugin_json(name, lang), path_client_plugin_json(name, lang)}) {
    if (send_whole(c, path)) return;
  }
  reply_not_found(c, first, ENOENT);
}

void send_json(tm_ws_protocol_SEND& c, const std::string& word) {
  const size_t dot = word.find('.');
  const std::string name = dot == std::string::npos ? std::string() : word.substr(dot + 1);
  const std::string path = path_loc_json(name);
  if (!name_allowed(name, true)) {
    reply_not_found(c, path, ENOENT);
    return;
  }
  send_or_not_found(c, path);
}

// ---- Configuration copies --------------------------------------------------------------------
void configuration_copies(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_configurator)) return;
  const std::string rest = c.rest();
  if (rest.empty()) {
    // The copies come in name order, each the folder and its name.
    std::vector<std::string> paths;
    const std::string folder = tm_ws_list_conf_copies(paths);
    std::string text;
    for (const std::string& p : paths) {
      text += p.substr(folder.size()) +
              dt_frm(" (%Y.%m.%d %H:%M:%S)", xq_file_mtime(p) * 1000) + "\r\n";
    }
    c.reply(text);
    return;
  }
  int64_t offset = 0;
  std::string field;
  if (c.next_field(field) && !xq_parse_decimal(field, k_send_max_length, offset)) offset = 0;
  const std::string name = c.rest();
  // A copy that is not there (a name outside the folder counts as not there) gives the
  // configuration itself.
  if (name_allowed(name, true) && send_whole(c, path_confs_dir() + name, offset)) return;
  const std::string conf = path_conf_xml();
  if (!send_whole(c, conf, offset)) reply_not_found(c, conf, errno);
}

// ---- Operations on one named file ---------------------------------------------------------------
// The operation ("load" or "del") and the name behind it. false, with nothing answered, for no
// operation or another one; false with the refusal for "del" without the right.
bool read_operation(tm_ws_protocol_SEND& c, int delete_right, std::string& operation,
                    std::string& name) {
  if (!c.next_field(operation)) return false;
  if (operation != "load" && operation != "del") return false;
  if (operation == "del" && !c.check_right(delete_right)) return false;
  name = c.rest();
  return true;
}

// Sends the file for "load"; deletes it for "del" and answers "OK", or "ERR - " and the text of
// the failed deletion (made right after it, with its errno).
void load_or_delete(tm_ws_protocol_SEND& c, const std::string& operation, const std::string& path,
                    std::string (*deletion_failure)(const std::string& path)) {
  if (operation == "load") {
    send_or_not_found(c, path);
  } else if (delete_file(path)) {
    c.reply("OK");
  } else {
    c.reply("ERR - " + deletion_failure(path));
  }
}

// ---- Schemes and maps ------------------------------------------------------------------------
void folder_operation(tm_ws_protocol_SEND& c, const std::string& folder, const std::string& extension) {
  const std::string rest = c.rest();
  if (rest.empty()) {
    std::string text;
    for (const std::string& rel : files_in(folder, "*" + extension, 2, k_max_folder_files)) {
      const std::string name = without_suffix(rel, extension);
      if (xq_utf8_valid(name.c_str())) {
        text += name;
      } else {
        std::string converted;
        codepage_to_utf8(name, converted);
        text += converted;
      }
      text += "\r\n";
    }
    c.reply(text);
    return;
  }
  std::string operation;
  std::string name;
  if (!read_operation(c, k_right_edit_scheme, operation, name)) return;
  const std::string path = folder + name + extension;
  if (!name_allowed(name, false)) {
    reply_not_found(c, path, ENOENT);
    return;
  }
  tm_ws_utf8_name_fallback(path);
  if (!regular_file(path)) {
    reply_not_found(c, path, errno);
    return;
  }
  load_or_delete(c, operation, path,
                 [](const std::string& p) { return xq_svr_locmes().file_del_err(p); });
}

// ---- Logs --------------------------------------------------------------------------------------
void log_names(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_configurator)) return;
  std::set<std::string> names;
  for (bool volatile_dir : {false, true}) {
    for (const std::string& n : files_in(path_logs_dir(volatile_dir), "*.log", 1, INT_MAX))
      names.insert(n);
  }
  std::string text;
  for (const std::string& n : names) text += n + "\r\n";
  c.reply(text);
}

// ---- Disturbance records -----------------------------------------------------------------------
void disturbance_list(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_dis_list)) return;
  const std::string folder = path_dis_dir();
  std::string text;
  for (const std::string& n : files_in(folder, "*.cfg", 1, INT_MAX)) {
    const std::string record = without_suffix(n, ".cfg");
    if (regular_file(folder + record + ".dat")) text += record + "\r\n";
  }
  c.reply(text);
}

void disturbance_delete(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_dis_delete)) return;
  const std::string name = c.rest();
  const std::string folder = path_dis_dir();
  // A refused name deletes nothing: both files of the record count as not deleted, for an
  // invalid name.
  const bool allowed = name_allowed(name, true);
  std::string failures;
  for (const char* extension : {".cfg", ".dat"}) {
    const std::string path = folder + name + extension;
    if (allowed && delete_file(path)) continue;
    if (!allowed) errno = EINVAL;
    const std::string reason = xq_errno_text();
    if (!failures.empty()) failures += "\r\n";
    failures += k_delete_failed + path + "\r\n" + reason;
  }
  c.reply(failures.empty() ? std::string("OK") : "ERR - " + failures);
}

// ---- Log archives ------------------------------------------------------------------------------
void log_archive_list(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_log_archive)) return;
  std::string text;
  for (const std::string& n : files_in(path_logarh_dir(), "*", 1, INT_MAX)) text += n + "\r\n";
  c.reply(text);
}

void log_archive_delete(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_log_archive)) return;
  const std::string name = c.rest();
  const std::string path = path_logarh_dir() + name;
  if (!name_allowed(name, true)) {
    reply_not_found(c, path, ENOENT);
    return;
  }
  if (delete_file(path))
    c.reply("OK");
  else
    c.reply(std::string("ERR - ") + k_delete_failed + path + "\r\n" + xq_errno_text());
}

// ---- Scripts -----------------------------------------------------------------------------------
// The first line of a script as its description: read from its first bytes, cut at the first
// line end, then cleaned (emptied when not UTF-8).
std::string script_description(const std::string& path) {
  std::string head;
  xq_file_read_str(path, head, k_script_head);
  const size_t line_end = head.find('\n');
  if (line_end != std::string::npos) {
    head.erase(line_end);
  } else if (head.size() == static_cast<size_t>(k_script_head)) {
    // The line goes on beyond the bytes read: a character cut by the read is no fault of the
    // text and is dropped rather than emptying the whole description. A shorter file that ends
    // in a cut character is the text itself: it is not UTF-8.
    tm_ws_drop_cut_sequence(head);
  }
  clean_one_line_text(head);
  return head;
}

void script_list(tm_ws_protocol_SEND& c) {
  struct source {
    std::string folder, pattern, extension;
    bool lua;
  };
  const std::string shipped = path_luascript_dir();
  const std::string user = path_luauser_dir();
  const std::vector<source> sources = {{shipped, "tms*.lua", ".lua", true},
                                       {user, "*.lua", ".lua", true},
                                       {shipped, "tms*.pack", ".pack", false},
                                       {user, "*.pack", ".pack", false}};
  std::set<std::string> listed;
  std::string text = "[";
  for (const source& s : sources) {
    for (const std::string& file : files_in(s.folder, s.pattern, 1, INT_MAX)) {
      const std::string name = without_suffix(file, s.extension);
      if (!listed.insert(name).second) continue;
      if (text.size() > 1) text += ",";
      text += "[";
      tm_data_json_string(text, name);
      text += ",";
      tm_data_json_string(text, s.lua ? script_description(s.folder + file) : std::string());
      text += "]";
    }
  }
  text += "]";
  c.reply(text);
}

void script_operation(tm_ws_protocol_SEND& c) {
  if (c.rest().empty()) {
    script_list(c);
    return;
  }
  std::string operation;
  std::string name;
  if (!read_operation(c, k_right_scripts, operation, name)) return;
  const std::string user_path = path_luauser_script(name);
  if (!name_allowed(name, true)) {
    reply_not_found(c, user_path, ENOENT);
    return;
  }
  // A shipped script of that name is the one used.
  std::string path = path_lua_script(name);
  if (!regular_file(path)) path = user_path;
  if (!regular_file(path)) {
    reply_not_found(c, path, errno);
    return;
  }
  load_or_delete(c, operation, path,
                 [](const std::string&) { return k_delete_failed + xq_errno_text(); });
}

// ---- Sounds ------------------------------------------------------------------------------------
void sound_list(tm_ws_protocol_SEND& c) {
  std::string text = "[";
  auto add = [&text](const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      if (text.size() > 1) text += ",";
      tm_data_json_string(text, n);
    }
  };
  add(files_in(path_audio_dir(), "_*", 1, INT_MAX));
  add(files_in(path_audiouser_dir(), "*", 1, INT_MAX));
  text += "]";
  c.reply(text);
}

}  // namespace

void web_file_command(tm_ws_protocol_SEND& c) {
  std::string word;
  if (!c.next_field(word)) {
    c.reply("ERR - not found par");
    return;
  }
  if (web_system_command(c, word)) return;
  if (word == "loc") {
    send_language(c);
  } else if (tm_send_starts_with(word, "loc")) {
    send_named_language(c, word);
  } else if (tm_send_starts_with(word, "json")) {
    send_json(c, word);
  } else if (word == "confs") {
    configuration_copies(c);
  } else if (word == "scheme") {
    folder_operation(c, path_scheme_dir(), ".xml");
  } else if (word == "maps") {
    folder_operation(c, path_maps_dir(), ".map");
  } else if (tm_send_starts_with(word, "logs")) {
    log_names(c);
  } else if (word == "dislist") {
    disturbance_list(c);
  } else if (word == "disdel") {
    disturbance_delete(c);
  } else if (word == "logarhlist") {
    log_archive_list(c);
  } else if (word == "logarhdel") {
    log_archive_delete(c);
  } else if (word == "luascript") {
    script_operation(c);
  } else if (word == "audio") {
    sound_list(c);
  } else {
    c.reply("ERR - UNKNOWN cmd " + word);
  }
}

tm_ws_send_handlers tm_ws_command_handlers() {
  tm_ws_send_handlers handlers;
  handlers.cmd = web_file_command;
  handlers.test = [](tm_ws_protocol_SEND& c) { tm_ws_test_apply(c, 0); };
  handlers.apply = [](tm_ws_protocol_SEND& c) { tm_ws_test_apply(c, 1); };
  handlers.backupdb = [](tm_ws_protocol_SEND& c) { tm_ws_backup_archives(c); };
  handlers.post_conf = tm_ws_post_conf_copy;
  return handlers;
}
