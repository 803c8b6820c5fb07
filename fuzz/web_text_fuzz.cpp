// Fuzz target of the web server's pure texts (web/tm_ws_text.h). The first byte chooses what
// the rest of the input is fed to (its value modulo 6, so the digits "0".."5" choose too):
//   0  an HTTP request's texts: the cookie header and the URL decoder, the MIME type, the
//      script string and the login page check of the same bytes;
//   1  the login message and the first key=value pair;
//   2  the first message of a websocket connection (the session id before "*");
//   3  the stored session list "sess", with the user and the file name of every id;
//   4  the frame cut and the character count (the next two bytes give the frame limit);
//   5  the request as a log shows it.
// Beyond memory and undefined-behaviour errors it aborts when a result breaks what the web
// server relies on: no cut past the end and every cut moving on, nothing but safe bytes in file
// names and script strings, a log text bounded and without control bytes, parsers that leave
// their outputs alone when they find nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "web/tm_ws_text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

void http_texts(const std::string& text) {
  for (const auto& cookie : tm_ws_parse_cookies(text)) {
    check(!cookie.first.empty());
    check(cookie.first.find(';') == std::string::npos);
    check(cookie.first.find('=') == std::string::npos);
    check(!is_blank(cookie.first.front()) && !is_blank(cookie.first.back()));
    check(cookie.second.find(';') == std::string::npos);
  }
  const std::string decoded = tm_ws_url_decode(text);
  check(decoded.size() <= text.size());
  if (text.find('%') == std::string::npos) check(decoded == text);

  (void)tm_ws_mime_type(text);
  (void)tm_ws_mime_type(decoded);

  // A script string holds no byte that could end the string or the script: only the safe
  // bytes and \xHH escapes between its quotes.
  const std::string script = tm_ws_script_string(text);
  check(script.size() >= 2 && script.front() == '\'' && script.back() == '\'');
  for (size_t i = 1; i + 1 < script.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(script[i]);
    if (c == '\\') {
      check(i + 3 < script.size() && script[i + 1] == 'x');
      i += 3;
      continue;
    }
    check(c != '\'' && c != '"' && c != '<' && c != '>' && !is_control(c) && c < 0x80);
  }

  if (tm_ws_page_name_ok(text)) {
    check(text.size() > 5 && text.compare(text.size() - 5, 5, ".html") == 0);
    check(text[0] != '.');
    check(text.find_first_of("/\\'\"<>:%& ") == std::string::npos);
  }
}

void login_texts(const std::string& text) {
  std::string user = "\x01keep", hash = "\x01keep";
  int client = -12345;
  const int login = tm_users_parse_login(text, user, hash, client);
  check(login == 0 || login == 1);
  if (login == 0) check(user == "\x01keep" && hash == "\x01keep" && client == -12345);
  std::string key = "\x01keep", value = "\x01keep";
  const int first = tm_users_parse_first_pair(text, key, value);
  check(first == login);  // both read the same key=value lines
  if (first == 0) check(key == "\x01keep" && value == "\x01keep");
  if (first == 1) check(key.find_first_of("\r\n") == std::string::npos);
}

void first_message(const std::string& text) {
  std::string id = "\x01unset";
  size_t rest = 12345;
  const int form = tm_ws_first_message(text, id, rest);
  const size_t star = text.find('*');
  switch (form) {
    case 1:
      check(star != std::string::npos && id == text.substr(0, star) && rest == star + 1);
      check(rest <= text.size());
      break;
    case 0:
      check(star == std::string::npos && text.size() < 81 && text.find('#') == std::string::npos);
      check(id == "\x01unset" && rest == 12345);
      break;
    case -1:
      check(star == std::string::npos && (text.size() >= 81 || text.find('#') != std::string::npos));
      check(id == "\x01unset" && rest == 12345);
      break;
    default:
      check(false);
  }
}

void file_name_of(const std::string& id) {
  const std::string name = tm_ws_session_file_name(id);
  check(!name.empty() && name.size() <= 200);
  check(name != "." && name != "..");
  for (const char ch : name) {
    const bool safe = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    check(safe);
  }
}

void stored_sessions(const std::string& text) {
  const std::vector<std::string> ids = tm_ws_sess_ids(text);
  size_t bytes = 0;
  for (const std::string& id : ids) {
    check(!id.empty());
    check(id.find("\r\n") == std::string::npos);
    bytes += id.size() + 2;
    const std::string user = tm_ws_session_id_user(id);
    const size_t sep = id.rfind('_');
    if (sep == std::string::npos) {
      check(user.empty());
    } else {
      check(user.size() == sep && id.compare(0, sep, user) == 0);
    }
    file_name_of(id);
    check(tm_ws_session_digest(id).size() == 8);
  }
  check(bytes <= text.size() + 2);
  file_name_of(text);
}

void frames(const std::string& input) {
  if (input.size() < 2) return;
  const size_t max = static_cast<size_t>(static_cast<unsigned char>(input[0])) * 256 +
                     static_cast<unsigned char>(input[1]);
  std::string rest = input.substr(2);
  const size_t whole = tm_ws_char_count(rest);
  check(whole <= rest.size());
  if (max == 0) {
    check(tm_ws_piece_length(rest, 0) == 0);
    return;
  }
  size_t counted = 0;
  std::string joined;
  const std::string text = rest;
  while (!rest.empty()) {
    const size_t n = tm_ws_piece_length(rest, max);
    check(n > 0 && n <= max && n <= rest.size());
    const std::string piece = rest.substr(0, n);
    counted += tm_ws_char_count(piece);
    joined += piece;
    rest.erase(0, n);
  }
  check(joined == text);
  check(counted == whole);
}

void loggable(const std::string& text) {
  const std::string shown = tm_ws_loggable_request(text);
  // "[" length "] ", the digest and "*" when there is an id, at most 40 bytes of the text.
  check(shown.size() <= 1 + 20 + 2 + 9 + 40);
  const std::string head = "[" + std::to_string(text.size()) + "] ";
  check(shown.compare(0, head.size(), head) == 0);
  for (const char c : shown) check(!is_control(static_cast<unsigned char>(c)));
  // What stands before a "*" is a session id: it shows only by its digest.
  const size_t star = text.find('*');
  if (star != std::string::npos) {
    check(shown.compare(head.size(), 9, tm_ws_session_digest(text.substr(0, star)) + "*") == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      http_texts(text);
      break;
    case 1:
      login_texts(text);
      break;
    case 2:
      first_message(text);
      loggable(text);
      break;
    case 3:
      stored_sessions(text);
      break;
    case 4:
      frames(text);
      break;
    default:
      loggable(text);
      break;
  }
  return 0;
}
