#include "web/tm_ws_conf.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "core/tm_config_load.h"
#include "signals/tm_buff.h"
#include "web/tm_ws.h"
#include "web/tm_ws_conf_text.h"
#include "web/tm_ws_send.h"

using namespace xqKIT;

std::string tm_ws_list_conf_copies(std::vector<std::string>& list) {
  list.clear();
  const std::string folder = path_confs_dir();
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string f = e->d_name;
      if (!tm_conf_copy_listed(f)) continue;
      // Copies are files; a folder of a matching name is nobody's copy.
      struct stat st;
      if (::stat((folder + f).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      names.push_back(f);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  if (names.size() > k_conf_max_listed) names.resize(k_conf_max_listed);
  list.reserve(names.size());
  for (const std::string& f : names) list.push_back(folder + f);
  return folder;
}

int tm_ws_save_conf_copy(const char* text, size_t length) {
  std::vector<std::string> copies;
  const std::string folder = tm_ws_list_conf_copies(copies);
  int max_back = k_conf_max_back_default;
  {
    xq_cfg all(path_all_cfg());
    max_back = all.get_int("CONF_MAX_BACK", k_conf_max_back_default, false);
  }
  const size_t removed = tm_conf_copies_to_remove(copies.size(), max_back);
  for (size_t i = 0; i < removed; ++i) ::unlink(copies[i].c_str());
  copies.erase(copies.begin(), copies.begin() + static_cast<std::ptrdiff_t>(removed));
  const int64_t number = tm_conf_next_number(copies.empty() ? std::string() : copies.back());
  const std::string path = folder + tm_conf_copy_name(number);
  // Written beside and renamed into place: a copy is there whole or not at all.
  if (text == nullptr && length > 0) length = 0;
  if (!xq_file_write_atomic(path, std::string(text == nullptr ? "" : text, length), 0644)) {
    xq_log_main().err("Не удалось сохранить файл " + path);
    return 0;
  }
  return 1;
}

void tm_ws_post_conf_copy(tm_ws_protocol_SEND& c) {
  size_t from;
  {
    xq_mutex_guard guard(c.mutex);
    from = c.parse_pos;
  }
  const size_t n = from <= c.request.size() ? c.request.size() - from : 0;
  const int written = tm_ws_save_conf_copy(n > 0 ? c.request.data() + from : "", n);
  c.reply(written == 1 ? "OK" : "ERR");
}

namespace {

// Sets the status -1 (close after the output) unless the connection is closing already; a
// dropped output (-2) stays dropped.
void close_after_output(tm_ws_protocol_SEND& c) {
  xq_mutex_guard guard(c.mutex);
  if (c.status == 0) c.status = -1;
}

// The connection as the viewer of the check log. The check runs on the connection's worker,
// which does not take its rounds meanwhile, so every line goes straight into the output and the
// server thread is woken to send it: the client sees the check as it goes.
//
// Unlike the "log" live view, this viewer takes the connection mutex inside the check log's
// lock. That is safe because only the check writes the check log, on this connection's worker,
// and the check never holds this connection's mutex while it writes (nothing else holds it
// longer than a buffer move, and nobody who holds it waits for the check log).
//
// A client that does not read keeps at most k_max_log_tail bytes waiting: past that the
// connection is dropped (status -2) and nothing more is appended, as with the "log" live view.
class check_log_view : public i_log_view {
public:
  explicit check_log_view(tm_ws_protocol_SEND& c) : c_(c) {}
  void line(const std::string& text) override {
    {
      xq_mutex_guard guard(c_.mutex);
      if (c_.status != 0) return;
      if (c_.output.text.size() + text.size() >
          static_cast<size_t>(tm_ws_protocol_SEND::k_max_log_tail)) {
        c_.status = -2;
        return;
      }
      c_.output.shrink_step();
      c_.output.text += text;
    }
    if (c_.base != nullptr && c_.base->owner != nullptr) c_.base->owner->wake_writers();
  }
  void closed() override { close_after_output(c_); }

private:
  tm_ws_protocol_SEND& c_;
};

// One line into the check log and the main log.
void both_err(xq_log& check, const std::string& text) {
  check.err(text);
  xq_log_main().err(text);
}
void both_mes(xq_log& check, const std::string& text) {
  check.mes(text);
  xq_log_main().mes(text);
}

// The permission bits a replaced file keeps; fallback for a file that is not there.
mode_t kept_mode(const std::string& path, mode_t fallback) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return fallback;
}

// The apply after a successful check: the owner's consent, conf.xml replaced, conf_back.xml
// made its copy, the restart.
void apply_configuration(tm_ws_protocol_SEND& c, xq_log& check, const std::string& text) {
  const xq_locmes& messages = xq_svr_locmes();
  both_mes(check, messages.text("confApply", "Configuration apply"));
  i_restart* application =
      c.base != nullptr && c.base->owner != nullptr ? c.base->owner->owner() : nullptr;
  if (application != nullptr) {
    std::string refusal;
    if (application->standby_refusal(refusal) == 0) {
      both_err(check, messages.text("confApplyErr", "Failed to apply") + ": " + refusal + ".");
      return;
    }
  }
  const std::string conf = path_conf_xml();
  const std::string back = path_conf_back_xml();
  // Written beside and renamed over: a crash or a full disk leaves the running conf.xml whole.
  if (!xq_file_write_atomic(conf, text, kept_mode(conf, 0644))) {
    // The running configuration stays; a restart would only run it again.
    both_err(check, messages.file_write_err(conf));
    return;
  }
  // The copy is made from the same bytes the same way, so conf_back.xml is never half written.
  if (!xq_file_write_atomic(back, text, kept_mode(back, kept_mode(conf, 0644))))
    both_err(check, messages.file_copy_err(conf, back));
  if (application != nullptr) application->restart();
}

}  // namespace

void tm_ws_test_apply(tm_ws_protocol_SEND& c, int apply) {
  if (!c.check_right(apply != 0 ? 7 : 8)) {
    c.set_status(-1);
    return;
  }
  const std::string text = c.rest();

  // The check log: the user's name (made a plain file name) and the time, in the volatile log
  // folder, while the check runs.
  const std::string path = path_logs_dir(true) +
                           tm_conf_check_log_file(c.user, dt_frm("%y%m%d%H_%M%S%V", xq_time_ms()));
  // Destroyed in reverse order on every way out, a throw included: the log closes first (telling
  // the view), then its file is deleted, then the view goes.
  check_log_view view(c);
  const xq_temp_file check_file(path);
  xq_log check;
  if (check.open(path, 1000000, 0)) xq_log_view_attach(check.file_name(), &view);

  if (check_config(check, text, false) != 1) {
    both_err(check, "Ошибка инициализации.");
  } else {
    both_mes(check, "OK.");
    if (apply != 0) apply_configuration(c, check, text);
  }

  c.request = check.file_name();
  // Closing tells the view (status -1); the connection closes once the lines have gone. The file
  // goes with check_file.
  check.close();
  close_after_output(c);
}
