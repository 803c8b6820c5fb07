// The HTTP side of the web server (which files are served to whom, from which folders, with
// which headers) and the websocket login "tm_login". Everything here runs on the server thread.
#include <cstring>
#include <set>

#include <sys/stat.h>
#include <vector>

#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_time.h"
#include "foundation/xq_utf8.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"
#include "web/tm_ws_sessions.h"

using namespace xqKIT;

namespace {

const std::set<std::string>& public_files() {
  static const std::set<std::string> files = {
      "/favicon.ico", "/icon.svg",        "/logo.svg", "/loc/brand_RU.json",
      "/login.html",  "/xq/xq_hash.js",   "/sock.js",  "/xq/xq_utils.js"};
  return files;
}

std::string html_root() {
  std::string root = path_html_dir();
  xq_path_strip_sep(root);
  return root;
}

bool starts(const std::string& text, const char* head) { return text.compare(0, std::strlen(head), head) == 0; }

// A path component ".." anywhere.
bool has_parent_step(const std::string& path) {
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (path.compare(at, end - at, "..") == 0 && end - at == 2) return true;
    at = end + 1;
  }
  return false;
}

// Removes the version suffix (from the last "," on); true when there was one.
bool cut_suffix(std::string& path) {
  const size_t comma = path.rfind(',');
  if (comma == std::string::npos) return false;
  path.erase(comma);
  return true;
}

std::string last_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The data-area word of a /$/area/ URI (the character after "$" is not examined).
bool area(const std::string& uri, const char* word, std::string& name) {
  const size_t n = std::strlen(word);
  if (uri.size() < 3 + n || uri.compare(3, n, word) != 0) return false;
  name = uri.substr(3 + n);
  return true;
}

bool login_form(const std::string& uri) {
  return starts(uri, "/$conf") || starts(uri, "/$client");
}

std::string session_user(const std::string& id) {
  std::string user;
  if (!tm_ws_sessions::instance().user_of(id, user)) user.clear();
  return user;
}

struct http_request {
  lws* wsi;
  tm_ws* ws;
  tm_ws_pending_slot* slot;
  std::string conn;
  xq_log* log;
  std::string uri;  // as logged
};

int not_found(const http_request& r) {
  if (r.log) r.log->err(r.conn + "ошибка GET: не найден файл " + r.uri);
  return -1;
}

bool regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Extra headers as lws_serve_http_file takes them. Over TLS the client may have chosen HTTP/2,
// whose headers are encoded: there every "Name: value" line is added through the library (with
// the name in lower case, as HTTP/2 wants it); plain HTTP takes the text as it is.
std::string header_block(const http_request& r, const std::string& text) {
  if (!r.ws || !r.ws->tls() || text.empty()) return text;
  unsigned char buf[2048];
  unsigned char* p = buf;
  unsigned char* const end = buf + sizeof buf;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find("\r\n", at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    at = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon + 1);
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const size_t v = line.find_first_not_of(' ', colon + 1);
    const std::string value = v == std::string::npos ? std::string() : line.substr(v);
    if (lws_add_http_header_by_name(r.wsi, reinterpret_cast<const unsigned char*>(name.c_str()),
                                    reinterpret_cast<const unsigned char*>(value.c_str()),
                                    static_cast<int>(value.size()), &p, end))
      return std::string();
  }
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(p - buf));
}

int serve(const http_request& r, const std::string& file, bool cached, bool temporary) {
  // Only files: a folder (or a device) is never handed to the library.
  if (!regular_file(file)) return not_found(r);
  const std::string mime = tm_ws_mime_type(file);
  if (temporary && r.ws) {
    if (r.slot->serial) r.ws->remove_pending(r.slot->serial);
    r.slot->serial = r.ws->add_pending(0, file);
  }
  static const std::string no_store = "Cache-Control: no-store\r\n";
  const std::string headers = header_block(r, temporary ? no_store
                                              : cached && r.ws ? r.ws->cache_headers() : std::string());
  const int n = lws_serve_http_file(r.wsi, file.c_str(), mime.c_str(),
                                    headers.empty() ? nullptr : headers.c_str(),
                                    static_cast<int>(headers.size()));
  const std::string tail = r.uri + ", r=" + std::to_string(n);
  if (n < 0) {
    if (r.log) r.log->err(r.conn + "ошибка GET " + tail);
    return -1;
  }
  if (n > 0) {
    if (r.log) r.log->mes(r.conn + tail);
    if (lws_http_transaction_completed(r.wsi)) {
      if (r.log) r.log->mes(r.conn + "transaction_completed " + tail);
      return -1;
    }
  }
  return 0;
}

std::string header_value(lws* wsi, lws_token_indexes token) {
  const int n = lws_hdr_total_length(wsi, token);
  if (n <= 0) return std::string();
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  if (lws_hdr_copy(wsi, buf.data(), n + 1, token) < 0) return std::string();
  return std::string(buf.data());
}

// Every fragment of a header, joined by "&".
std::string fragments(lws* wsi, lws_token_indexes token) {
  std::string out;
  std::vector<char> buf(static_cast<size_t>(lws_hdr_total_length(wsi, token)) + 16);
  for (int i = 0; i < 64; ++i) {
    const int n = lws_hdr_copy_fragment(wsi, buf.data(), static_cast<int>(buf.size()), token, i);
    if (n < 0) break;
    if (i > 0) out += "&";
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}


// Login by URI: /$ page & user=password. Serves the page that stores the cookie and moves on.
int login_by_uri(http_request& r, const std::string& decoded) {
  const size_t amp = decoded.rfind('&');
  if (amp == std::string::npos || amp + 1 >= decoded.size()) return -1;
  const std::string page = decoded.substr(2, amp - 2);
  if (!tm_ws_page_name_ok(page)) {
    if (r.log) r.log->err(r.conn + "ошибка GET: не найден файл " + r.uri);
    return -1;
  }
  std::string user, password, hash;
  if (!tm_users_buff::parse_first_pair(decoded.substr(amp + 1), user, password)) return -1;
  if (!tm_users_buff::instance().check_plain_password(user, password, hash)) {
    // Refused without an answer, but not before the refusal delay: the library closes the
    // connection when this time-out runs out; nothing waits on this thread.
    const int secs = (tm_users_buff::k_refusal_delay_ms + 999) / 1000;
    lws_set_timeout(r.wsi, PENDING_TIMEOUT_HTTP_CONTENT, secs);
    return 0;
  }
  std::string id;
  try {
    id = tm_ws_new_session(r.wsi, user, hash);
  } catch (...) {
    return -1;
  }
  const std::string file = path_local_dir() + tm_ws_session_file_name(id);
  std::string cookie = "conf_sess=" + id + "; path=/; SameSite=Strict";
  if (r.ws && r.ws->tls()) cookie += "; Secure";
  const std::string text = "<!DOCTYPE html><html><script>document.cookie=" +
                           tm_ws_script_string(cookie) + ";window.location=" +
                           tm_ws_script_string(page) + ";</script></html>";
  if (xq_file_write_str(file, text, false) != 1) {
    // the file is named after the session id: the log names it by the id's digest
    if (r.log) r.log->err("не удалось создать " + path_local_dir() + " (" + tm_ws_session_digest(id) + ")");
  }
  return serve(r, file, false, true);
}

// A login reply as a log may show it: the session id only by its digest.
std::string loggable_reply(const std::string& reply) {
  if (!starts(reply, "conf_sess=")) return reply;
  const size_t end = reply.find(';');
  return "conf_sess=" + tm_ws_session_digest(reply.substr(10, end - 10)) + reply.substr(end);
}

}  // namespace

std::string tm_ws_new_session(lws* wsi, const std::string& user, const std::string& hash) {
  int port = 0;
  const std::string peer = tm_ws_peer(wsi, &port) + ":" + std::to_string(port);
  return tm_ws_sessions::instance().open(user, hash, peer);
}

void tm_ws_utf8_name_fallback(const std::string& path) {
  if (xq_file_exists(path)) return;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<char> buf(name.size() + 1);
  const int n = xq_utf8_to_cp1251(name.c_str(), buf.data());
  const std::string old_name(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
  if (old_name.empty() || old_name == name) return;
  const std::string old_path = folder + old_name;
  if (xq_file_exists(old_path)) std::rename(old_path.c_str(), path.c_str());
}

int tm_ws_http_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  tm_ws_pending_slot* slot = static_cast<tm_ws_pending_slot*>(user);
  tm_ws* ws = wsi ? static_cast<tm_ws*>(lws_context_user(lws_get_context(wsi))) : nullptr;
  switch (reason) {
    case LWS_CALLBACK_HTTP:
      break;
    case LWS_CALLBACK_HTTP_FILE_COMPLETION: {
      int port = 0;
      const std::string peer = tm_ws_peer(wsi, &port);
      if (tm_ws_log()) tm_ws_log()->mes("http:" + peer + ":" + std::to_string(port) + " :стоп");
      // The file went out whole: the connection is made ready for the next request of a kept
      // alive connection (without this the library hands that request over with the headers
      // of the first one). A connection that cannot be kept is closed.
      return lws_http_transaction_completed(wsi) ? -1 : 0;
    }
    case LWS_CALLBACK_CLOSED_HTTP:
    // A kept-alive connection that goes on to its next request drops this request's data
    // first: the temporary file of the request is released then, as at a close.
    case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
      if (slot && slot->serial && ws) {
        ws->remove_pending(slot->serial);
        slot->serial = 0;
      }
      return 0;
    default:
      return 0;
  }
  if (!slot || !in) return -1;
  http_request r;
  r.wsi = wsi;
  r.ws = ws;
  r.slot = slot;
  r.log = tm_ws_log();
  int port = 0;
  const std::string peer = tm_ws_peer(wsi, &port);
  r.conn = "http:" + peer + ":" + std::to_string(port) + " :";
  // The library keeps the pieces of the URI between "&" as fragments of one header: the text as
  // the client sent it is put back.
  std::string uri = fragments(wsi, WSI_TOKEN_GET_URI);
  if (uri.empty()) uri.assign(static_cast<const char*>(in), strnlen(static_cast<const char*>(in), len));
  r.uri = uri;
  if (login_form(uri)) {
    const size_t amp = uri.rfind('&');
    if (amp != std::string::npos) r.uri = uri.substr(0, amp);
  }
  if (r.log) r.log->mes(r.conn + "GET " + r.uri);
  if (uri == "/") uri = "/login.html";

  const std::string id = tm_ws_parse_cookies(header_value(wsi, WSI_TOKEN_HTTP_COOKIE))["conf_sess"];
  const bool session = !id.empty() && tm_ws_sessions::instance().touch(id);
  const std::string who = session ? session_user(id) : std::string();
  const bool data_area = uri.size() > 1 && uri[1] == '$';
  if (!session) {
    if (public_files().count(uri)) {
    } else if (!data_area && uri.find(".html") != std::string::npos) {
      uri = "/login.html";
    } else if (data_area && login_form(uri) && uri.find(".html") != std::string::npos) {
    } else {
      return -1;
    }
  }
  // The library has decoded the percent escapes of the path already; decoding again would let
  // "%252E" through as ".". The checks below are on the text as it is used.
  std::string path = uri;
  if (path.find('\0') != std::string::npos || has_parent_step(path)) return not_found(r);

  if (!data_area) {
    const bool cached = cut_suffix(path);
    if (has_parent_step(path)) return not_found(r);  // "/..,1"
    if (path.find("conf.html") != std::string::npos &&
        !tm_users_buff::instance().has_right(who, 21))
      path = "/login.html";
    else if (path.find("client.html") != std::string::npos &&
             !tm_users_buff::instance().has_right(who, 22))
      path = "/login.html";
    return serve(r, html_root() + path, cached, false);
  }
  if (login_form(path)) return login_by_uri(r, path);
  auto right = [&](int n) { return tm_users_buff::instance().has_right(who, n) != 0; };
  std::string name;
  if (starts(path, "/$img/")) {
    name = path.substr(6);
    const bool cached = cut_suffix(name);
    if (has_parent_step(name)) return not_found(r);
    return serve(r, path_img_dir() + name, cached, false);
  }
  if (area(path, "dis/", name)) {
    if (!right(17)) return not_found(r);
    tm_ws_utf8_name_fallback(path_dis_dir() + name);
    return serve(r, path_dis_dir() + name, false, false);
  }
  if (area(path, "conf/", name)) {
    if (!right(21)) return not_found(r);
    if (name == "conf.xml") return serve(r, path_conf_xml(), false, false);
    if (name == "pats.xml") return serve(r, path_pats_xml(), false, false);
    return serve(r, path_confs_dir() + name, false, false);
  }
  if (area(path, "scheme/", name)) {
    const bool cached = cut_suffix(name);
    if (has_parent_step(name)) return not_found(r);
    tm_ws_utf8_name_fallback(path_scheme_dir() + name);
    return serve(r, path_scheme_dir() + name, cached, false);
  }
  if (area(path, "local", name)) {
    return serve(r, path_local_dir() + tm_ws_session_file_name(id), false, true);
  }
  if (area(path, "logs/", name)) {
    if (!right(21) || name.empty() || name.find('/') != std::string::npos) return not_found(r);
    std::string log_name = name;
    if (log_name.size() > 4 && log_name.compare(log_name.size() - 4, 4, ".log") == 0)
      log_name.erase(log_name.size() - 4);
    std::string source = path_log_file(log_name, true);
    if (!xq_file_exists(source)) source = path_log_file(log_name, false);
    if (!xq_file_exists(source)) return not_found(r);
    const std::string copy = path_local_dir() + last_component(source) + "." + tm_ws_session_file_name(id);
    if (xq_file_copy(source, copy) <= 0) return not_found(r);
    return serve(r, copy, false, true);
  }
  if (area(path, "logarh/", name)) {
    if (!right(25)) return not_found(r);
    return serve(r, path_logarh_dir() + name, false, false);
  }
  if (starts(path, "/$schimg")) {
    name = path;
    const bool cached = cut_suffix(name);
    if (has_parent_step(name)) return not_found(r);
    return serve(r, path_scheme_dir() + last_component(name), cached, false);
  }
  if (area(path, "luascript/", name)) {
    return serve(r, path_luascript_dir() + last_component(name) + ".lua", false, false);
  }
  if (starts(path, "/$audio/")) {
    name = path.substr(8);
    const bool cached = cut_suffix(name);
    if (has_parent_step(name)) return not_found(r);
    if (!name.empty() && name[0] == '_') return serve(r, path_audio_dir() + name, cached, false);
    return serve(r, path_audiouser_dir() + name, cached, false);
  }
  return not_found(r);
}

// ---- Login -----------------------------------------------------------------------------------
int tm_ws_login_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  tm_ws_pending_slot* slot = static_cast<tm_ws_pending_slot*>(user);
  tm_ws* ws = static_cast<tm_ws*>(lws_context_user(lws_get_context(wsi)));
  if (!slot || !ws) return reason == LWS_CALLBACK_RECEIVE ? -1 : 0;
  switch (reason) {
    case LWS_CALLBACK_RECEIVE: {
      if (slot->serial) return 0;  // one message, one reply
      // The message may come in fragments (and the library may cut a frame): gather them.
      if (!slot->gathered) slot->gathered = new std::string();
      if (len > k_ws_max_login_message - slot->gathered->size()) {
        if (tm_ws_log()) tm_ws_log()->err("tm_login: message above " + std::to_string(k_ws_max_login_message) + " bytes");
        return -1;
      }
      if (in) slot->gathered->append(static_cast<const char*>(in), len);
      if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) > 0) return 0;
      std::string text;
      text.swap(*slot->gathered);
      std::string name, hash;
      int client = 0;
      const int parsed = tm_users_buff::parse_login(text, name, hash, client);
      tm_users_buff& users = tm_users_buff::instance();
      std::string stored = hash;
      const bool accepted = parsed && users.check_password(name, stored);
      std::string message, id;
      if (accepted) {
        const int needed = client ? 22 : 21;
        if (!users.has_right(name, needed)) {
          message = "У пользователя '" + name + "' нет прав открыть " +
                    (client ? "RO-zevodu" : "DI-rorivodidodi") + ".";
        } else {
          try {
            id = tm_ws_new_session(wsi, name, stored);
          } catch (...) {
            message = "Неверное имя пользователя или пароль.";
          }
        }
      } else {
        message = "Неверное имя пользователя или пароль.";
      }
      std::string reply;
      if (!id.empty()) reply += "conf_sess=" + id + ";";
      // A name that holds a separator of the reply would add fields of its own: not echoed.
      if (!name.empty() && name.find_first_of(";=") == std::string::npos) reply += "user=" + name + ";";
      if (!message.empty()) reply += "loginmess=" + message + ";";
      slot->serial = ws->add_pending(1, reply, accepted ? 0 : tm_users_buff::k_refusal_delay_ms);
      if (!slot->serial) return -1;  // too many refusals wait already: closed unanswered
      lws_callback_on_writable(wsi);
      return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      tm_ws_pending record;
      if (!ws->find_pending(slot->serial, record)) return slot->serial ? -1 : 0;
      if (xq_tick() / 1000000 < record.due_ms) return 0;  // the refusal is not due yet
      std::vector<unsigned char> area(LWS_PRE + record.text.size());
      std::memcpy(area.data() + LWS_PRE, record.text.data(), record.text.size());
      const int n = lws_write(wsi, area.data() + LWS_PRE, record.text.size(), LWS_WRITE_TEXT);
      if (n < static_cast<int>(record.text.size()) && tm_ws_log())
        tm_ws_log()->err("ошибка передачи " + loggable_reply(record.text));
      ws->remove_pending(slot->serial);
      slot->serial = 0;
      return -1;
    }
    case LWS_CALLBACK_CLOSED:
      if (slot->serial) {
        ws->remove_pending(slot->serial);
        slot->serial = 0;
      }
      delete slot->gathered;
      slot->gathered = nullptr;
      return 0;
    default:
      return 0;
  }
}
