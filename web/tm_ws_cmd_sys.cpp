// The web commands that reach beyond the web server's own files: the signal engine (text query,
// limits, "sys.cfg", program backup), the application (restart, database reset), the system
// tools and scripts (ntpq, the system script, the update, the diagnostic archive), the
// sessions and passwords, the database location and the disturbance folder's cleaner.
//
// Everything runs on the "tm_send" worker, holding no connection mutex (the calls below log).
// Every outside text that reaches a command line is one quoted shell word.
#include "web/tm_ws_cmd.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/tm_dir_cleaner.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_log.h"
#include "foundation/xq_process.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_component.h"
#include "signals/tm_engine.h"
#include "web/tm_diag_archive.h"
#include "web/tm_sys_start.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"
#include "web/tm_ws_data_text.h"
#include "web/tm_ws_sessions.h"
#include "web/tm_ws_text.h"
#include "web/tm_ws_update.h"

using namespace xqKIT;

namespace {

// Rights of the commands.
constexpr int k_right_limits = 2;          // limit values are signals: setting them is a set
constexpr int k_right_sys_cfg = 11;        // "sys.cfg" and the system parameters
constexpr int k_right_other_sessions = 13; // as for another user's password
constexpr int k_right_system = 15;         // restarts, tools, updates
constexpr int k_right_db_location = 20;
constexpr int k_right_settings = 10;       // "all.cfg"
constexpr int k_right_log_archive = 25;
constexpr int k_right_db_reset = 26;

// What "ntpq" keeps of the captured output.
constexpr size_t k_capture_max = 10000;

using command_fn = void (*)(tm_ws_protocol_SEND&);

tm_buff* buffer_of(const tm_ws_protocol_SEND& c) {
  return c.base != nullptr && c.base->owner != nullptr ? c.base->owner->buff() : nullptr;
}

i_restart* application_of(const tm_ws_protocol_SEND& c) {
  return c.base != nullptr && c.base->owner != nullptr ? c.base->owner->owner() : nullptr;
}

// The web server's log, or the program's main log without one.
xq_log& log_of(const tm_ws_protocol_SEND& c) {
  return c.base != nullptr && c.base->log != nullptr ? *c.base->log : xq_log_main();
}

// A server without a signal buffer has no engine to ask.
bool need_buffer(tm_ws_protocol_SEND& c, const std::string& word) {
  if (buffer_of(c) != nullptr) return true;
  c.reply("ERR - not supported " + word);
  return false;
}

// ---- Signal engine ---------------------------------------------------------------------------
void cmd_exp(tm_ws_protocol_SEND& c) {
  const std::string text = c.rest();
  tm_buff* buff = buffer_of(c);
  std::string out;
  if (buff == nullptr || text.empty() || !buff->text_query(text, out) || out.empty()) {
    c.reply("ERR - not found expr");
    return;
  }
  c.reply(out);
}

void cmd_sysconf(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_sys_cfg)) return;
  if (!need_buffer(c, "sysconf")) return;
  buffer_of(c)->engine().load_sys_cfg();
  c.reply("OK");
}

void cmd_lim(tm_ws_protocol_SEND& c) {
  std::string what;
  if (!c.next_field(what)) {
    c.reply("ERR - not found lim");
    return;
  }
  if (what == "set") {
    // The limits are signals of their own: setting them is setting values.
    if (!c.check_right(k_right_limits)) return;
    if (!need_buffer(c, "lim")) return;
    std::string text = c.rest();
    for (size_t at = text.find(";;"); at != std::string::npos; at = text.find(";;", at + 2))
      text.replace(at, 2, "\r\n");
    // A text naming a signal without limits sets nothing: it is not answered "OK", nor with
    // the text of a missing field.
    c.reply(buffer_of(c)->set_limits_text(text) ? "OK" : "ERR - не удалось установить уставки");
    return;
  }
  if (!need_buffer(c, "lim")) return;
  std::string out;
  buffer_of(c)->get_limits_text(c.rest(), out);
  c.reply(out);
}

void cmd_backup_server(tm_ws_protocol_SEND& c) {
  tm_buff* buff = buffer_of(c);
  if (buff != nullptr && buff->backup_server() == 1) {
    c.reply(std::string());
    return;
  }
  c.reply("ERR - Не удалось создать архив ПО.");
}

// ---- Sessions and passwords ------------------------------------------------------------------
// Never answered, whatever the id: an answer that differed for a live session of another user
// and for an unknown id would tell the caller which ids are live.
void cmd_logout(tm_ws_protocol_SEND& c) {
  const std::string id = c.rest();
  std::string owner;
  if (!tm_ws_sessions::instance().user_of(id, owner)) return;  // nothing to end
  // Only the caller's own user's sessions, unless the caller may act for other users.
  const bool for_others = tm_users_buff::instance().has_right(c.user, k_right_other_sessions) == 1;
  if (owner != c.user && !for_others) return;
  tm_ws_sessions::instance().close(id, "logout");
}

void cmd_setpass(tm_ws_protocol_SEND& c) {
  std::string message;
  int32_t hold_ms = 0;
  const int done =
      tm_users_buff::instance().change_password(c.rest(), c.user, message, &hold_ms);
  const std::string answer = done == 1 ? std::string("OK") : message;
  if (hold_ms <= 0) {
    c.reply(answer);
    return;
  }
  // The answer is held back on the worker's rounds, not by sleeping: the other connections of
  // the worker go on meanwhile.
  const int64_t due = xq_tick() + int64_t{hold_ms} * 1000000;
  auto answered = std::make_shared<bool>(false);
  c.continue_with([answer, due, answered](tm_ws_protocol_SEND& s) {
    if (*answered || xq_tick() < due) return;
    *answered = true;
    s.reply(answer);
    s.set_status(-1);
  });
}

// ---- Application and web server ----------------------------------------------------------------
void cmd_reboot(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_system)) return;
  i_restart* app = application_of(c);
  if (app != nullptr) app->restart();
}

void cmd_restart(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_system)) return;
  if (c.base != nullptr && c.base->owner != nullptr) c.base->owner->restart_async();
}

void cmd_dbdel(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_db_reset)) return;
  c.reply("OK");
  i_restart* app = application_of(c);
  if (app == nullptr) return;
  app->request_db_reset();
  app->restart();
}

// ---- System tools and scripts ----------------------------------------------------------------
// "ntpq -p" with its output captured in a file of the temporary folder. The file is made here,
// owner-only and exclusively (never one that exists already, nor through a link placed under its
// name), before the shell's redirection writes into it; its first bytes are the answer.
void cmd_ntpq(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_system)) return;
  const std::string stem = path_temp_dir() + dt_frm("systest%H%M%S%V", xq_time_ms());
  std::string path;
  int fd = -1;
  int error = 0;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    path = stem + (i == 0 ? std::string() : "_" + std::to_string(i)) + ".log";
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    error = errno;
    if (fd < 0 && error != EEXIST) break;
  }
  if (fd < 0) {
    errno = error;
    c.reply("ERR - " + xq_svr_locmes().file_write_err(path));
    return;
  }
  const std::string command =
      xq_tool_command(xq_tool::ntpq, {"-p"}) + " > " + xq_shell_quote(path) + " 2>&1";
  std::string failure;
  const int status = tm_ws_run_command(command, log_of(c), failure);
  std::string text;
  char chunk[4096];
  while (text.size() < k_capture_max) {
    const size_t want = std::min(sizeof chunk, k_capture_max - text.size());
    const ssize_t n = ::pread(fd, chunk, want, static_cast<off_t>(text.size()));
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  ::unlink(path.c_str());
  if (status < 0 && text.empty()) {
    c.reply("ERR - " + failure);
    return;
  }
  if (text.size() >= k_capture_max) tm_ws_drop_cut_sequence(text);
  c.reply(text);
}

void cmd_setsys(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_sys_cfg)) return;
  const std::string arguments = c.rest();
  // The shell would end the words at a NUL byte and run the script with other arguments than
  // those sent.
  if (arguments.find('\0') != std::string::npos) {
    log_of(c).war("setsys refused: a NUL byte in the arguments of " + c.user);
    return;
  }
  tm_sys_start(arguments);
}

void cmd_dbpartget(tm_ws_protocol_SEND& c) {
  std::string device;
  std::string partition;
  db_partition_params(device, partition);
  std::string out = "{\"dev\":";
  tm_data_json_string(out, device);
  out += ",\"part\":";
  tm_data_json_string(out, partition);
  out += "}";
  c.reply(out);
}

void cmd_dbpart(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_db_location)) return;
  const std::string folder = path_db_root();
  const bool folder_exists = xq_dir_exists(folder);
  if (c.rest() == "test") {
    c.reply(folder_exists ? "OK" : "NO");
    return;
  }
  if (folder_exists) {
    c.reply("ERR - " + xq_svr_locmes().format("wsDBuse",
                                              "disk DB is used, because exists folder: %tm_db%",
                                              "%tm_db%", folder.c_str(), nullptr));
    return;
  }
  std::string device;
  std::string partition;
  db_partition_params(device, partition);
  if (!device.empty() && xq_file_exists(device)) {
    tm_sys_start("DBPART DBMOUNT");
    c.reply("OK");
    return;
  }
  c.reply("ERR - not found drive " + device);
}

void cmd_update(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_system)) return;
  const std::string name = c.rest();
  if (name.empty()) {
    c.reply("ERR - not found file name");
    return;
  }
  tm_ws_update(c, name);
}

void cmd_confdis(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_settings)) return;
  if (dis_cleaner_reload_limits()) {
    c.reply("OK");
    return;
  }
  // The default limits could delete records the installation keeps: the cleaner keeps its own.
  const std::string path = path_all_cfg();
  log_of(c).war("disturbance folder limits kept: could not read " + path);
  c.reply("ERR - " + xq_svr_locmes().text(".FileReadErr", "could not read file") + ": " + path);
}

void cmd_logarh(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_log_archive)) return;
  std::string out;
  if (make_diag_archive(out)) {
    c.reply(out);
    return;
  }
  c.reply("ERR - Не удалось создать архив лог-фалов. Подробности в " +
          xq_path_part(path_logarh_log(), ppNAME_EXT));
}

const std::map<std::string, command_fn>& commands() {
  static const std::map<std::string, command_fn>* table = new std::map<std::string, command_fn>{
      {"exp", &cmd_exp},
      {"sysconf", &cmd_sysconf},
      {"lim", &cmd_lim},
      {"logout", &cmd_logout},
      {"ntpq", &cmd_ntpq},
      {"setpass", &cmd_setpass},
      {"reboot", &cmd_reboot},
      {"restart", &cmd_restart},
      {"setsys", &cmd_setsys},
      {"dbpartget", &cmd_dbpartget},
      {"dbpart", &cmd_dbpart},
      {"update", &cmd_update},
      {"confdis", &cmd_confdis},
      {"logarh", &cmd_logarh},
      {"BACKserver", &cmd_backup_server},
      {"dbdel", &cmd_dbdel},
  };
  return *table;
}

}  // namespace

bool web_system_command(tm_ws_protocol_SEND& c, const std::string& word) {
  const auto it = commands().find(word);
  if (it == commands().end()) return false;
  it->second(c);
  return true;
}
