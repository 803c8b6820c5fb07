#include "web/tm_ws_send.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <utility>

#include "foundation/tm_paths.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_str.h"
#include "foundation/xq_sys.h"
#include "web/tm_users.h"
#include "web/tm_ws_send_text.h"

using namespace xqKIT;

namespace {

std::mutex& handlers_lock() {
  static std::mutex* lock = new std::mutex();  // lives until the process ends
  return *lock;
}
tm_ws_send_handlers& handlers_store() {
  static tm_ws_send_handlers* h = new tm_ws_send_handlers();
  return *h;
}

}  // namespace

std::string tm_ws_protocol_SEND::rest() {
  size_t pos;
  {
    xq_mutex_guard guard(mutex);
    pos = parse_pos;
  }
  return pos < request.size() ? request.substr(pos) : std::string();
}

void tm_ws_send_set_handlers(const tm_ws_send_handlers& handlers) {
  std::lock_guard<std::mutex> guard(handlers_lock());
  handlers_store() = handlers;
}

tm_ws_send_handlers tm_ws_send_get_handlers() {
  std::lock_guard<std::mutex> guard(handlers_lock());
  return handlers_store();
}

tm_ws_protocol_SEND::tm_ws_protocol_SEND(tm_ws_base* owner_base, const std::string& connection_name)
    : tm_ws_protocol(owner_base, connection_name),
      current_(&tm_ws_protocol_SEND::on_command) {}

tm_ws_protocol_SEND::~tm_ws_protocol_SEND() {
  drop_part();
  bool attached;
  {
    std::lock_guard<std::mutex> guard(view_lock_);
    attached = view_attached_ && !view_closed_;
    view_attached_ = false;
  }
  // Without any lock of this connection held: detaching waits for a line in progress.
  if (attached) xq_log_view_detach(request, this);
}

void tm_ws_protocol_SEND::run() {
  if (step_) {
    step_(*this);
    return;
  }
  (this->*current_)();
}

void tm_ws_protocol_SEND::set_session(const std::string& id) { session_ = id; }

// ---- Helpers for the handlers ------------------------------------------------------------------
bool tm_ws_protocol_SEND::next_field(std::string& field) {
  size_t pos = parse_pos;
  if (!tm_send_next_field(request, pos, request.size(), field)) return false;
  // Fields are words, names and numbers: a NUL byte in one is refused, since a name compared
  // as a whole text would name another file once the file functions stop at the NUL.
  if (field.find('\0') != std::string::npos) {
    field.clear();
    return false;
  }
  xq_mutex_guard guard(mutex);
  parse_pos = pos;
  return true;
}

void tm_ws_protocol_SEND::answer_raw(const std::string& text, bool close) {
  xq_mutex_guard guard(mutex);
  output.shrink_step();
  output.text += text;
  if (close && status == 0) status = -1;
}

void tm_ws_protocol_SEND::set_status(int value) {
  xq_mutex_guard guard(mutex);
  status = value;
}

void tm_ws_protocol_SEND::continue_with(std::function<void(tm_ws_protocol_SEND&)> step) {
  step_ = std::move(step);
}

void tm_ws_protocol_SEND::set_progress_counter(int64_t done, int64_t count) {
  xq_mutex_guard guard(mutex);
  progress_done_ = done;
  progress_count_ = count;
}

bool tm_ws_protocol_SEND::viewing() {
  std::lock_guard<std::mutex> guard(view_lock_);
  return view_attached_ && !view_closed_;
}

void tm_ws_protocol_SEND::unsupported(const std::string& word) {
  answer_raw("ERR - not supported " + word, true);
}

void tm_ws_protocol_SEND::notify(const std::string& tag, const std::string& text) {
  if (base && base->owner) base->owner->notify(tag, text);
}

// ---- Command handler ---------------------------------------------------------------------------
void tm_ws_protocol_SEND::on_command() {
  {
    xq_mutex_guard guard(mutex);
    if (status != 0 || !input || input->text.empty()) return;
    request += input->text;
    input->clear();
    input->shrink_step();
  }
  if (user.empty() && !check_session(request)) return;

  // The header is read again from behind the "*" at every round: the parse position moves into
  // the payload once the header has been read.
  const tm_send_frame frame = tm_send_parse_frame(request, request.find('*') + 1);
  if (frame.state == tm_send_frame_state::waiting_header) return;
  if (frame.state == tm_send_frame_state::invalid) {
    set_status(-1);
    return;
  }
  if (frame.word != "file" && frame.length > k_max_payload) {
    // Nothing but an upload is that large: the connection closes before it is received.
    set_status(-2);
    base->log->err(name + "bigRequest sz=" + std::to_string(frame.length));
    return;
  }
  {
    xq_mutex_guard guard(mutex);
    parse_pos = frame.payload_pos;
  }
  if (frame.word == "file") {
    // An upload starts as soon as its name is there, also when all its bytes came with it;
    // only an announcement no longer than the name and its "#" is no upload.
    const size_t hash = request.find('#', frame.payload_pos);
    if (hash != std::string::npos &&
        frame.length > static_cast<int64_t>(hash - frame.payload_pos) + 1) {
      start_upload(frame);
      return;
    }
    if (frame.state == tm_send_frame_state::waiting_payload) {
      // The name is not complete yet; a name is short.
      if (hash == std::string::npos && frame.arrived > 1024) answer_raw("ERR", true);
      return;
    }
  } else if (frame.state == tm_send_frame_state::waiting_payload) {
    return;
  }
  // Bytes behind the announced payload belong to no command.
  request.resize(frame.payload_pos + static_cast<size_t>(frame.length));
  length = frame.length;
  const tm_ws_send_handlers handlers = tm_ws_send_get_handlers();
  if (frame.word == "send") {
    dispatch_send();
    if (!step_) {
      request.clear();
      set_status(-1);
    }
  } else if (frame.word == "log") {
    start_log();
  } else if ((frame.word == "test" && handlers.test) || (frame.word == "apply" && handlers.apply) ||
             (frame.word == "backupdb" && handlers.backupdb)) {
    // The command runs once: what comes afterwards is its own step's (continue_with) or nobody's.
    current_ = &tm_ws_protocol_SEND::on_done;
    if (frame.word == "test")
      handlers.test(*this);
    else if (frame.word == "apply")
      handlers.apply(*this);
    else
      handlers.backupdb(*this);
  } else {
    unsupported(frame.word);
  }
}

void tm_ws_protocol_SEND::dispatch_send() {
  std::string field;
  if (!next_field(field)) return;  // no selector: nothing to answer
  if (tm_send_starts_with(field, "cmd")) {
    const tm_ws_send_handlers handlers = tm_ws_send_get_handlers();
    if (handlers.cmd)
      handlers.cmd(*this);
    else
      reply("ERR - not supported cmd");
  } else if (tm_send_starts_with(field, "get")) {
    get_config_file();
  } else if (tm_send_starts_with(field, "post")) {
    save_config_file();
  } else {
    reply("ERR - UNKNOWN send");
  }
}

// ---- get ---------------------------------------------------------------------------------------
void tm_ws_protocol_SEND::get_config_file() {
  std::string name;
  if (!next_field(name)) {
    reply("ERR - UNKNOWN get");
    return;
  }
  std::string path;
  std::string shown = name;  // the name the "not found" answer gives
  int right = k_right_read_config;
  bool users_xml = false;
  if (name == "conf.xml") {
    path = path_conf_xml();
    if (!xq_file_exists(path)) path = path_conf_back_xml();
  } else if (name == "conf_back.xml") {
    path = path_conf_back_xml();
  } else if (name == "pats.xml") {
    path = path_pats_xml();
  } else if (name == "pats_base.xml") {
    path = path_pats_base_xml();
  } else if (name == "users.xml") {
    path = path_users_xml();
    users_xml = true;
  } else if (name == "all.cfg") {
    path = path_all_cfg();
  } else if (name == "sys.cfg") {
    path = path_sys_cfg();
  } else if (name == "CFG") {
    std::string file;
    if (!next_field(file)) {
      reply("ERR - not found CFG");
      return;
    }
    shown = file;
    if (!tm_send_plain_name(file)) {
      reply("ERR - not found " + shown);
      return;
    }
    path = conf_xml_dir() + file;
    // The private key of the server's certificate is never handed out.
    if (path == path_tls_key()) {
      reply("ERR - not found " + shown);
      return;
    }
    if (path == path_users_cfg() || path == path_users_xml()) right = k_right_users;
  } else {
    reply("ERR - UNKNOWN get");
    return;
  }
  if (!check_right(right)) return;
  if (users_xml && !xq_file_exists(path)) tm_users_buff::instance().write_default();
  int64_t offset = 0;
  std::string field;
  if (next_field(field) && !xq_parse_decimal(field, k_send_max_length, offset)) offset = 0;
  if (!send_file(path, offset)) reply("ERR - not found " + shown);
}

// ---- post --------------------------------------------------------------------------------------
int tm_ws_protocol_SEND::save_to(const std::string& path, int right, bool make_dirs) {
  if (!check_right(right)) return 0;
  if (make_dirs) xq_dir_force(xq_path_parent(path));
  return save_text(path, right, rest());
}

void tm_ws_protocol_SEND::users_file_written() {
  std::string changed;
  try {
    tm_users_buff::instance().reload_changed(changed);
  } catch (const std::exception& e) {
    base->log->err(name + e.what());
    return;
  }
  if (changed.empty()) return;
  notify("(USR)", changed);
  tm_ws::users_changed(changed);
}

void tm_ws_protocol_SEND::save_config_file() {
  std::string target;
  if (!next_field(target)) {
    reply("ERR");
    return;
  }
  if (target == "conf.xml") {
    if (!check_right(9)) return;
    const tm_ws_send_handlers handlers = tm_ws_send_get_handlers();
    if (handlers.post_conf)
      handlers.post_conf(*this);
    else
      reply("ERR - not supported conf.xml");
  } else if (target == "pats.xml") {
    save_to(path_pats_xml(), 9, false);
  } else if (target == "all.cfg") {
    save_to(path_all_cfg(), 10, false);
  } else if (target == "sys.cfg") {
    save_to(path_sys_cfg(), 11, false);
  } else if (target == "users.xml") {
    if (save_to(path_users_xml(), k_right_users, false) == 1) users_file_written();
  } else if (target == "scheme" || target == "maps") {
    std::string file;
    if (!next_field(file) || file.empty() || !tm_send_name_safe(file)) {
      reply("ERR");
      return;
    }
    const bool scheme = target == "scheme";
    const std::string path =
        scheme ? path_scheme_dir() + file + ".xml" : path_maps_dir() + file + ".map";
    if (save_to(path, 16, true) == 1) notify(scheme ? "(SCH)" : "(MAP)", file);
  } else if (target == "local") {
    if (!tm_send_plain_name(session_)) {
      reply("ERR");
      return;
    }
    save_to(path_local_dir() + session_, 9, false);
  } else if (target == "luauser") {
    std::string file;
    if (!next_field(file) || file.empty() || !tm_send_name_safe(file)) {
      reply("ERR");
      return;
    }
    if (!check_right(27)) return;
    if (tm_send_starts_with(file, "tms")) {
      reply("ERR - 'tms' scripts read only");
      return;
    }
    save_to(path_luauser_script(file), 27, false);
  } else if (target == "CFG") {
    std::string file;
    if (!next_field(file) || !tm_send_plain_name(file)) {
      reply("ERR");
      return;
    }
    const std::string path = conf_xml_dir() + file;
    // A file the server itself reads from this folder needs the right that file's own command
    // needs, so that "CFG" is no way around it.
    int right = 9;
    bool users = false;
    if (path == path_tls_key() || path == path_tls_cert() || path == path_all_cfg()) {
      right = 10;
    } else if (path == path_sys_cfg()) {
      right = 11;
    } else if (path == path_conf_xml() || path == path_conf_back_xml()) {
      right = 7;
    } else if (path == path_users_cfg() || path == path_users_xml()) {
      right = k_right_users;
      users = true;
    }
    const int saved = save_to(path, right, false);
    if (saved == 0) return;
    if (saved == 1 && users) users_file_written();
    notify("(CFG)", file);
  } else {
    reply("ERR - not found " + target);
  }
}

// ---- Upload --------------------------------------------------------------------------------------
void tm_ws_protocol_SEND::start_upload(const tm_send_frame& frame) {
  const size_t hash = request.find('#', frame.payload_pos);
  if (!check_right(k_right_upload)) {
    set_status(-1);
    return;
  }
  const std::string file = request.substr(frame.payload_pos, hash - frame.payload_pos);
  if (!tm_send_plain_name(file)) {
    answer_raw("ERR", true);
    return;
  }
  const int64_t size = frame.length - static_cast<int64_t>(file.size()) - 1;
  const std::string folder = path_temp_dir();
  uint64_t free_bytes = 0;
  if (!xq_disk_free(folder, free_bytes)) free_bytes = 0;
  const uint64_t room = free_bytes > k_upload_reserve ? free_bytes - k_upload_reserve : 0;
  if (size < 0 || static_cast<uint64_t>(size) > room) {
    answer_raw("ERR", true);
    return;
  }
  const std::string path = folder + file;
  // The bytes go into "<name>.part" (emptied first: an earlier part is not extended); it
  // replaces a file of that name once complete. Bytes that came behind the name already are
  // the file's first bytes.
  std::string first = request.substr(hash + 1);
  if (static_cast<int64_t>(first.size()) > size) first.resize(static_cast<size_t>(size));
  upload_ = path;
  part_ = path + ".part";
  if (xq_file_write(part_, first.data(), static_cast<int>(first.size()), true) != 1) {
    const std::string reason = xq_errno_text();
    drop_part();
    answer_raw("ERR - error write file" + reason, true);
    return;
  }
  request = path;
  length = size - static_cast<int64_t>(first.size());
  current_ = &tm_ws_protocol_SEND::on_receive;
  answer_raw("OK", false);
}

void tm_ws_protocol_SEND::on_done() {
  xq_mutex_guard guard(mutex);
  if (input) input->clear();
  output.shrink_step();
}

void tm_ws_protocol_SEND::on_receive() {
  std::string data;
  {
    xq_mutex_guard guard(mutex);
    if (status != 0) return;
    if (input && !input->text.empty()) {
      data = input->text;
      input->clear();
      input->shrink_step();
    }
  }
  if (!data.empty() && length > 0) {
    // Nothing beyond the announced length is written.
    const size_t n = static_cast<int64_t>(data.size()) > length ? static_cast<size_t>(length) : data.size();
    if (xq_file_append(part_, data.data(), static_cast<int>(n), true) != 1) {
      const std::string reason = xq_errno_text();
      drop_part();
      xq_mutex_guard guard(mutex);
      output.text = "ERR - error write file" + reason;
      status = -1;
      return;
    }
    length -= static_cast<int64_t>(n);
  }
  if (length > 0) return;
  {
    // "END" goes as a message of its own, after "OK" has gone.
    xq_mutex_guard guard(mutex);
    if (!output.text.empty()) return;
  }
  std::string answer = "END";
  if (!part_.empty()) {
    if (::rename(part_.c_str(), upload_.c_str()) == 0) {
      xq_file_sync_folder(upload_);
      part_.clear();
    } else {
      answer = "ERR - error write file" + xq_errno_text();
      drop_part();
    }
  }
  xq_mutex_guard guard(mutex);
  output.text = answer;
  status = -1;
}

void tm_ws_protocol_SEND::drop_part() {
  if (part_.empty()) return;
  // unlink, not remove: a folder standing in the part file's place is not this upload's.
  ::unlink(part_.c_str());
  part_.clear();
}

// ---- Live log ------------------------------------------------------------------------------------
void tm_ws_protocol_SEND::start_log() {
  if (!check_right(k_right_read_config)) {
    set_status(-1);
    return;
  }
  const std::string payload = request.substr(parse_pos);
  const size_t eq = payload.rfind('=');
  int64_t count = 0;
  const std::string log_name = eq == std::string::npos ? std::string() : payload.substr(0, eq);
  if (eq == std::string::npos || !tm_send_plain_name(log_name) ||
      !xq_parse_decimal(payload.substr(eq + 1), k_send_max_length, count)) {
    set_status(-1);
    return;
  }
  if (count > k_max_log_tail) count = k_max_log_tail;

  // The log of that name in the persistent or the volatile folder: an open log or a file; the
  // newer of two, the persistent one when both are as new.
  const std::string kept = path_logs_dir(false) + log_name;
  const std::string temporary = path_logs_dir(true) + log_name;
  auto counts = [](const std::string& p) { return xq_log_find(p) != nullptr || xq_file_exists(p); };
  std::string path;
  if (counts(kept)) path = kept;
  if (counts(temporary) && (path.empty() || xq_file_mtime(temporary) > xq_file_mtime(kept)))
    path = temporary;
  if (path.empty()) {
    set_status(-1);
    return;
  }

  std::string tail;
  const int size = xq_file_size(path);
  const int64_t n = size > 0 ? (count < size ? count : size) : 0;
  if (n > 0) {
    bool allocated = true;
    try {
      tail.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      allocated = false;
    }
    if (!allocated) {
      base->log->err("память не выделена: чтение файла " + log_name);
      tail.clear();
    } else {
      const int got = xq_file_read_at(path, &tail[0], static_cast<int>(n), -static_cast<long>(n), SEEK_END);
      tail.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
  }
  const std::string shown = tm_send_clean_log_tail(tail);
  tail_bytes_ = shown.size();
  tail_chars_ = tm_ws_char_count(shown);
  {
    xq_mutex_guard guard(mutex);
    input.reset();  // the view takes no more input
    output.shrink_step();
    output.text += shown;
  }
  request = path;
  current_ = &tm_ws_protocol_SEND::on_drain;
  // No lock of this connection is held here: attaching takes the log's lock.
  const bool attached = xq_log_view_attach(path, this);
  std::lock_guard<std::mutex> guard(view_lock_);
  view_attached_ = attached;
}

void tm_ws_protocol_SEND::line(const std::string& text) {
  std::lock_guard<std::mutex> guard(view_lock_);
  if (view_overflow_ || view_closed_) return;
  if (view_pending_.size() + text.size() > static_cast<size_t>(k_max_log_tail)) {
    view_overflow_ = true;
    std::string().swap(view_pending_);
    return;
  }
  view_pending_ += text;
}

void tm_ws_protocol_SEND::closed() {
  std::lock_guard<std::mutex> guard(view_lock_);
  view_closed_ = true;
}

void tm_ws_protocol_SEND::take_view() {
  std::string lines;
  bool log_closed;
  bool overflow;
  {
    std::lock_guard<std::mutex> guard(view_lock_);
    lines.swap(view_pending_);
    log_closed = view_closed_;
    overflow = view_overflow_;
  }
  xq_mutex_guard guard(mutex);
  if (status != 0) return;
  if (!lines.empty()) {
    output.shrink_step();
    output.text += lines;
  }
  // A reader that does not keep up is dropped, as the archive lists drop one: no more than a
  // full tail's worth of live lines waits, besides the tail itself while that is being sent.
  // Characters are counted only when the bytes could pass.
  const size_t bound = static_cast<size_t>(k_max_log_tail);
  if (overflow || (output.text.size() > tail_bytes_ + bound &&
                   tm_ws_char_count(output.text) > tail_chars_ + bound)) {
    status = -2;
    return;
  }
  if (log_closed) status = -1;
}

void tm_ws_protocol_SEND::on_drain() {
  take_view();
  xq_mutex_guard guard(mutex);
  if (!output.text.empty()) return;
  // The tail has gone: its memory goes back, and only live lines wait from now on.
  std::string().swap(output.text);
  tail_bytes_ = 0;
  tail_chars_ = 0;
  current_ = &tm_ws_protocol_SEND::on_idle;
}

void tm_ws_protocol_SEND::on_idle() {
  take_view();
  xq_mutex_guard guard(mutex);
  output.shrink_step();
}

// ---- Archive backup progress ---------------------------------------------------------------------
void tm_ws_protocol_SEND::progress(int remaining, int total) {
  xq_mutex_guard guard(mutex);
  const int64_t percent = tm_send_backup_percent(progress_done_, progress_count_, remaining, total);
  if (percent < 0) return;
  output.shrink_step();
  output.text += "%%%" + std::to_string(percent) + "#";
}
