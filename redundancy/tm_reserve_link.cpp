#include "redundancy/tm_reserve_link.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/tm_config_load.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_str.h"
#include "foundation/xq_time.h"
#include "redundancy/tm_reserve_wire.h"
#include "signals/tm_buff.h"
#include "signals/tm_component.h"
#include "signals/tm_locks.h"

using namespace xqKIT;

namespace {

// The version-mismatch flag of the process: one error line per period of mismatch.
std::atomic<bool> g_version_reported{false};

// A receive step that set the next state and wants it run in the same pass.
constexpr int k_next = -3;

constexpr int64_t k_ns_per_ms = 1000000;
constexpr int64_t k_base_reply_ms = 10000;
// An answer and each part of a file give the main this much more time.
constexpr int k_reply_extra_ms = 1000;
// The clock follows the main when the two differ by more than this ...
constexpr int64_t k_correct_above_ms = 5000;
// ... and no correction came from a "tm" less than this many whole seconds earlier.
constexpr int64_t k_correct_gap_s = 120;
// Status bits whose change alone updates a signal on the standby.
constexpr uint32_t k_apply_status_mask = 0x1FF03F3U;
constexpr uint32_t k_status_always_apply = 0x100U;

// A decimal integer with an optional sign; anything else is 0.
int64_t decimal_or_zero(const std::string& text) {
  const bool sign = !text.empty() && (text[0] == '-' || text[0] == '+');
  int64_t n = 0;
  if (!xq_parse_decimal(sign ? text.substr(1) : text, INT64_MAX, n)) return 0;
  return sign && text[0] == '-' ? -n : n;
}

std::string size_error(const std::string& command, const std::string& size) {
  return "Неверный размер сообщения '" + command + "': '" + size + "'";
}

}  // namespace

tm_reserve_files tm_reserve_files::installation() {
  tm_reserve_files f;
  f.conf = path_conf_xml();
  f.conf_back = path_conf_back_xml();
  f.temp_dir = path_temp_dir();
  return f;
}

// ---- tm_reserve -----------------------------------------------------------------------------

tm_reserve::tm_reserve(tm_buff* buff, i_reserve_control* control, bool main_side)
    : xq_buf_parser_dyn(k_recv_size), main_side_(main_side), buff_(buff), control_(control) {
  state_flag = 1;
}

tm_reserve::~tm_reserve() {
  buff_->watchers().remove_watcher(static_cast<const tm_nsub*>(this));
  close_file();
  if (!file_path_.empty()) std::remove(file_path_.c_str());
}

bool tm_reserve::version_mismatch_reported() { return g_version_reported.load(); }
void tm_reserve::version_mismatch_forget() { g_version_reported.store(false); }

uint8_t* tm_reserve::recv_buf() { return recv_data_.data + carried_; }

int tm_reserve::recv_space() { return k_recv_size - carried_; }

xq_log* tm_reserve::dump_log() { return &xq_log_main(); }

// ---- Message building -----------------------------------------------------------------------

void tm_reserve::header_begin(const std::string& command) {
  header_.clear();
  res_header_line(header_, "cmd", command);
}

void tm_reserve::header_add(const std::string& key, const std::string& value) {
  res_header_line(header_, key, value);
}

int tm_reserve::begin_body(int n) {
  res_header_line(header_, "sz", std::to_string(n));
  header_ += "\r\n";
  const int head = static_cast<int>(header_.size());
  uint8_t* out = send_alloc(head + n);
  std::memcpy(out, header_.data(), header_.size());
  header_.clear();
  return head;
}

void tm_reserve::send_command(const std::string& command) {
  header_begin(command);
  begin_body(0);
}

void tm_reserve::send_file(const std::string& command, const std::string& path) {
  header_begin(command);
  header_add("fn", xq_path_part(path, ppNAME_EXT));
  if (!xq_file_exists(path)) throw xq_exception("Не найден файл:\r\n" + path);
  const int size = xq_file_size(path);
  // A file larger than any body the standby takes counts as one without a size.
  if (size < 0 || size > res_body_max) {
    throw xq_exception("Не удалось получить размер файла:\r\n" + path);
  }
  const int at = begin_body(size);
  if (size > 0 && xq_file_read(path, send_data_.data() + at, size) < size) {
    sent();
    throw xq_exception("Не удалось загрузить файл:\r\n" + path);
  }
}

bool tm_reserve::send_data() {
  const int64_t now = xq_tick();
  if (queue_sent_ >= queue_.size() && last_data_ != 0 && now - last_data_ <= 1000 * k_ns_per_ms) {
    return false;
  }
  header_begin("sData");
  header_add("tm", std::to_string(static_cast<long long>(xq_time_ms())));
  // What did not fit stays queued, in its order, for the next message: the queue is emptied
  // once all of it went.
  queue_sent_ += pack_data(queue_, queue_sent_);
  if (queue_sent_ >= queue_.size()) {
    queue_.clear();
    queue_sent_ = 0;
  }
  last_data_ = now;
  return true;
}

namespace {

// The name and precision an item travels with: a state object's own identifier and its linked
// signal's precision for odd kinds, the signal's otherwise.
const std::string& item_name(const tm_watch_item& item, int& precision) {
  if ((item.kind & 1U) != 0) {
    const tm_dig* dig = static_cast<const tm_dig*>(item.object);
    precision = dig->sig != nullptr ? dig->sig->sigpr : 0;
    return dig->ident;
  }
  const tm_sig* sig = static_cast<const tm_sig*>(item.object);
  precision = sig->sigpr;
  return sig->ident;
}

}  // namespace

size_t tm_reserve::pack_data(const tm_watch_list& queue, size_t skip) {
  size_t total = 0;
  size_t count = 0;
  int precision = 0;
  auto first = queue.begin();
  for (size_t i = 0; i < skip && first != queue.end(); ++i) ++first;
  for (auto it = first; it != queue.end(); ++it) {
    const tm_watch_item& item = *it;
    const size_t size = res_entry_size(item_name(item, precision));
    // One entry always goes, however long; the body stays within its bound otherwise.
    if (count > 0 && total + size > res_data_body_max) break;
    total += size;
    ++count;
  }
  const int at = begin_body(static_cast<int>(total));
  uint8_t* out = send_data_.data() + at;
  size_t done = 0;
  for (auto it = first; it != queue.end() && done < count; ++it, ++done) {
    const tm_watch_item& item = *it;
    const std::string& name = item_name(item, precision);
    out += res_entry_put(out, name, item.value.value, item.value.status, item.value.time,
                         precision);
  }
  return count;
}

// ---- Waiting and receive bookkeeping --------------------------------------------------------

void tm_reserve::expect_reply(uint8_t next) {
  after_reply_ = next;
  send_state_ = ss_none;
  waiting_ = true;
  arm_reply_timeout(0);
}

void tm_reserve::wait_reply(int extra_ms) {
  send_state_ = ss_none;
  waiting_ = true;
  arm_reply_timeout(extra_ms);
}

void tm_reserve::arm_reply_timeout(int extra_ms) {
  reply_timeout_ns_ =
      (k_base_reply_ms + static_cast<int64_t>(extra_ms) + send_length_) * k_ns_per_ms;
  sent_at_ = xq_tick();
}

// The n bytes before the end of what the buffer holds now move to its start and wait for the
// next receive.
void tm_reserve::keep_tail(int n) {
  if (n <= 0) {
    carried_ = 0;
    return;
  }
  const int end = body_offset_ + available_;
  std::memmove(recv_data_.data, recv_data_.data + end - n, static_cast<size_t>(n));
  carried_ = n;
}

// The available bytes (at most what the body still lacks) count as used; true while the body
// needs more. At the end of the body the bytes after it are kept for the next message.
bool tm_reserve::consume_body() {
  return consume(remaining_ < available_ ? static_cast<int>(remaining_) : available_);
}

// The first used of the available bytes belong to the body; what is left of them waits for the
// next receive (the rest of a part, or the next message once the body is complete).
bool tm_reserve::consume(int used) {
  remaining_ -= used;
  body_offset_ += used;
  available_ -= used;
  keep_tail(available_);
  if (remaining_ > 0) return true;
  recv_state_ = rs_header;
  if (reset_after_body_) reset_header();
  return false;
}

void tm_reserve::reset_header() {
  reset_after_body_ = true;
  header_map_.clear();
  header_.clear();
}

// ---- The engine -----------------------------------------------------------------------------

void tm_reserve::send_step() {
  switch (send_state_) {
    case ss_ok:
      send_command("sOK");
      wait_reply(k_reply_extra_ms);
      break;
    case ss_data:
      buff_->watchers().take_watch_items(static_cast<const tm_nsub*>(this), queue_);
      if (send_data()) expect_reply(ss_data);
      break;
    case ss_ver:
      header_begin("sVer");
      header_add("ver", data_version_text());
      begin_body(0);
      expect_reply(ss_conf);
      break;
    case ss_conf:
      send_file("sConf", control_->files().conf);
      expect_reply(ss_stop);
      break;
    case ss_stop:
      send_command("sStop");
      // The main works from the moment it orders its standby to stop. The answer is awaited
      // from the end of the switch, which may take a while.
      control_->set_mode(false);
      sent_stop_ = true;
      expect_reply(ss_data);
      break;
    default:
      break;
  }
}

int tm_reserve::process(int n) {
  // 1. What this side sends in this pass.
  send_step();

  // 2. The bytes of this pass: those kept from the last one, then the new ones.
  available_ = carried_ + (n > 0 ? n : 0);
  carried_ = 0;
  body_offset_ = 0;

  // 3. The reply time-out, on passes without input only.
  if (n <= 0 && waiting_ && xq_tick() - sent_at_ > reply_timeout_ns_) {
    std::string line;
    xq_format_safe(line, "истек таймаут ответа (%d сек)",
                   static_cast<int>(reply_timeout_ns_ / (1000 * k_ns_per_ms)));
    xq_log_main().err(line);
    return xq_pass_end;
  }

  // 4. The receive steps, as long as one leads to the next. What they leave to send (the
  // answer, the next message after an "sOK") goes out in this pass, not a wait later.
  const int r = receive_steps(n);
  if (r != xq_pass_end && send_len() == 0) send_step();
  return r;
}

int tm_reserve::receive_steps(int n) {
  for (;;) {
    int r;
    switch (recv_state_) {
      case rs_header:
        r = receive_header();
        break;
      case rs_file_begin:
        r = receive_file_begin();
        break;
      case rs_file:
        r = receive_file(n);
        break;
      case rs_file_done:
        r = receive_file_done();
        break;
      case rs_restart:
        r = receive_restart();
        break;
      case rs_data:
        apply_data();
        // A long body keeps the link alive while its parts arrive, as a file does.
        if (n > 0 && recv_state_ == rs_data) wait_reply(k_reply_extra_ms);
        r = xq_pass_continue;
        break;
      default:
        r = xq_pass_end;
        break;
    }
    if (r != k_next) return r;
  }
}

int tm_reserve::receive_header() {
  // Bytes kept from an earlier pass may hold a whole message, so they are looked at also when
  // nothing new arrived.
  if (available_ <= 0) return xq_pass_continue;
  uint8_t* b = recv_data_.data;
  b[available_] = 0;
  const char* text = reinterpret_cast<const char*>(b);
  const char* end = static_cast<const char*>(
      memmem(text, static_cast<size_t>(available_), res_header_end, 4));
  if (end == nullptr) {
    // A header may come in any number of reads; it must end within the buffer.
    if (available_ >= k_recv_size) {
      throw xq_exception("Заголовок не найден:\r\n" +
                         std::string(text, static_cast<size_t>(available_)));
    }
    keep_tail(available_);
    return xq_pass_continue;
  }
  const int head = static_cast<int>(end - text);
  header_.assign(text, static_cast<size_t>(head));
  body_offset_ = head + 4;
  available_ -= body_offset_;
  res_header_parse(header_, header_map_);
  const std::string& command = header_map_.value("cmd");
  int64_t size = 0;
  if (!res_body_size(header_map_, res_body_max, size)) {
    throw xq_exception(size_error(command, header_map_.value("sz")));
  }
  remaining_ = size;

  // The main speaks "sVer", "sConf", "sStop" and "sData", the standby only "sOK": a command of
  // the wrong side is as unknown as any other.
  const bool from_main = command == "sVer" || command == "sConf" || command == "sStop" ||
                         command == "sData";
  const bool known = main_side_ ? command == "sOK" : from_main;
  if (!known) throw xq_exception("Неизвестная команда '" + command + "'");
  if (size != 0 && command != "sConf" && command != "sData") {
    throw xq_exception(size_error(command, header_map_.value("sz")));
  }

  if (command == "sData") {
    recv_state_ = rs_data;
    return k_next;
  }
  if (command == "sOK") {
    waiting_ = false;
    send_state_ = after_reply_;
    reset_header();
    keep_tail(available_);
    return xq_pass_continue;
  }
  if (command == "sConf") {
    recv_state_ = rs_file_begin;
    after_file_ = rs_file_done;
    file_path_ = control_->files().conf;
    return k_next;
  }
  if (command == "sVer") {
    const std::string own = data_version_text();
    const std::string received = header_map_.value("ver");
    if (received == own) {
      g_version_reported.store(false);
      reset_header();
      keep_tail(available_);
      send_state_ = ss_ok;
      return xq_pass_continue;
    }
    if (!g_version_reported.exchange(true)) {
      xq_log_main().err("разные версии: резервный " + own + ", основной " + received);
    }
    xq_sleep_ms(1000);
    return xq_pass_end;
  }
  // "sStop"
  control_->request_passive();
  reset_header();
  keep_tail(available_);
  send_state_ = ss_ok;
  return xq_pass_continue;
}

int tm_reserve::receive_file_begin() {
  reset_after_body_ = false;
  const std::string& folder = control_->files().temp_dir;
  xq_dir_force(folder);
  file_path_ = folder + xq_path_part(file_path_, ppNAME_EXT);
  close_file();
  std::remove(file_path_.c_str());
  file_ = std::fopen(file_path_.c_str(), "wbe");
  if (file_ == nullptr) throw xq_exception("Не удалось записать в файл " + file_path_);
  recv_state_ = rs_file;
  send_state_ = ss_none;
  wait_reply(k_reply_extra_ms);
  return k_next;
}

int tm_reserve::receive_file(int n) {
  const int take = remaining_ < available_ ? static_cast<int>(remaining_) : available_;
  if (take > 0 &&
      std::fwrite(recv_data_.data + body_offset_, 1, static_cast<size_t>(take), file_) !=
          static_cast<size_t>(take)) {
    throw xq_exception("Не удалось записать в файл " + file_path_);
  }
  const bool more = consume_body();
  if (n > 0) wait_reply(k_reply_extra_ms);
  if (more) return xq_pass_continue;
  recv_state_ = after_file_;
  return k_next;
}

void tm_reserve::close_file() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

bool tm_reserve::replace_file(const std::string& received, const std::string& target) {
  if (xq_file_compare(received, target)) return false;
  std::string data;
  xq_file_read_str(received, data);
  struct stat st;
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (!xq_file_write_atomic(target, data, mode)) {
    throw xq_exception("Не удалось заменить файл " + target);
  }
  return true;
}

int tm_reserve::receive_file_done() {
  after_file_ = 0;
  // The whole file is on the device before it is compared, checked or copied.
  const bool flushed = std::fflush(file_) == 0 && xq_file_sync(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) throw xq_exception("Не удалось записать в файл " + file_path_);

  const tm_reserve_files& files = control_->files();
  const std::string received = file_path_;
  bool changed = false;
  if (!xq_file_compare(received, files.conf) || !xq_file_compare(received, files.conf_back)) {
    // Nothing is replaced before the received configuration has loaded in check mode: a
    // configuration the standby cannot load would leave it unable to start at all.
    if (check_config(xq_log_main(), received, true) != 1) {
      xq_log_main().err("Полученная конфигурация не прошла проверку, оставлена своя: " +
                        files.conf);
    } else {
      replace_file(received, files.conf_back);
      changed = replace_file(received, files.conf);
    }
  }
  std::remove(received.c_str());
  file_path_.clear();
  reset_header();
  if (changed) {
    recv_state_ = rs_restart;
    return k_next;
  }
  recv_state_ = rs_header;
  send_state_ = ss_ok;
  return xq_pass_continue;
}

int tm_reserve::receive_restart() {
  i_restart* application = control_->application();
  if (application != nullptr) application->restart();
  return xq_pass_end;
}

// ---- Data -----------------------------------------------------------------------------------

void tm_reserve::correct_clock() {
  if (buff_->engine().time_source() != 2) return;
  const int64_t tm = decimal_or_zero(header_map_.value("tm"));
  const int64_t d = xq_time_ms() - tm;
  if (d >= -k_correct_above_ms && d <= k_correct_above_ms) return;
  if (tm <= last_correction_ || (tm - last_correction_) / 1000 <= k_correct_gap_s) return;
  // A refused setting is not reported: the warning and the remembered time stay the same.
  xq_time_set_system(tm);
  last_correction_ = tm;
  std::string line;
  xq_format_safe(line, "Коррекция времени от ОСНОВНОГО на %lld мс", static_cast<long long>(d));
  xq_log_main().war(line);
}

bool tm_reserve::node_own(const tm_sig* sig) {
  if (!own_listed_) {
    own_listed_ = true;
    for (const tm_auto_sig* s : buff_->system_sigs()) {
      if (s != nullptr) own_sigs_.push_back(s);
    }
    std::sort(own_sigs_.begin(), own_sigs_.end());
  }
  return std::binary_search(own_sigs_.begin(), own_sigs_.end(), sig);
}

void tm_reserve::apply_data() {
  correct_clock();
  // In wait mode no calculation thread serves the web sessions' snapshots: the data messages
  // set their pace.
  buff_->watchers().serve_snapshots();

  const int take = remaining_ < available_ ? static_cast<int>(remaining_) : available_;
  const uint8_t* p = recv_data_.data + body_offset_;
  int used = 0;
  std::string name;
  // In wait mode no calculation runs; the lock keeps the records whole in the moment between a
  // take-over and the "sStop" that ends it.
  tm_lock_guard calc(buff_->calc_mutex(), tm_lock::calc);
  while (used < take) {
    res_entry e;
    const size_t size = res_entry_get(p + used, static_cast<size_t>(take - used), e);
    if (size == 0) break;
    used += static_cast<int>(size);
    name.assign(e.name, e.name_len);
    const auto dig = buff_->digs().find(name);
    if (dig != buff_->digs().end()) {
      tm_dig* d = dig->second;
      muDS& r = d->current;
      r.value = res_entry_value(e, d->sig != nullptr ? d->sig->sigpr : 0);
      r.status = e.status;
      r.time = e.time;
      continue;
    }
    tm_sig* sig = buff_->find_sig(name);
    if (sig == nullptr || node_own(sig)) continue;
    muDS& r = sig->current;
    const double value = res_entry_value(e, sig->sigpr);
    // NaN on either side counts as a change.
    if (!(value == r.value) || ((e.status ^ r.status) & k_apply_status_mask) != 0 ||
        (r.status & k_status_always_apply) != 0) {
      r.value = value;
      r.status = e.status;
      r.time = e.time;
    }
  }
  if (take == remaining_ && used < take) {
    // The body's last bytes do not make a whole entry.
    throw xq_exception(size_error("sData", header_map_.value("sz")));
  }
  // The entries applied count as used; a partial entry waits for the next receive. The answer
  // goes once the whole body is in.
  if (!consume(used)) send_state_ = ss_ok;
}

// ---- The two sides --------------------------------------------------------------------------

tm_reserve_main::tm_reserve_main(tm_buff* buff, i_reserve_control* control)
    : tm_reserve(buff, control, true) {
  send_state_ = ss_ver;
  control_->set_link_state(2);
  buff_->watchers().request_snapshot(static_cast<const tm_nsub*>(this));
}

tm_reserve_main::~tm_reserve_main() {
  buff_->watchers().remove_watcher(static_cast<const tm_nsub*>(this));
  control_->set_link_state(1);
  if (!sent_stop_) control_->main_link_lost();
}

tm_reserve_res::tm_reserve_res(tm_buff* buff, i_reserve_control* control)
    : tm_reserve(buff, control, false) {}

tm_reserve_res::~tm_reserve_res() { control_->arm_takeover(); }
