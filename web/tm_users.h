// The users store: the one process-wide register of the people who may use the browser
// interface, their groups and rights (from "users.xml") and their password hashes (from
// "users.cfg").
//
// Passwords: the browser sends the client hash, SHA-256 hex of (password + user name);
// "users.cfg" keeps, under the user name, SHA-256 hex of SHA-256 hex of (client hash + user
// name). Stored values are compared in constant time and never written to a log or a message.
// "users.cfg" keeps its key=value form (xq_cfg reads it) but is always written owner-only
// (0600), whole and atomically (a synced temporary file renamed over the old one).
//
// Refusal delays: no operation here sleeps. A refused login costs the caller
// k_refusal_delay_ms and a password change k_setpass_delay_ms (k_refusal_delay_ms when the old
// password was wrong); the web server holds the answer back for that long itself, without
// holding any lock of this store.
//
// Threads: web workers, the login callback and the command thread use the store at the same
// time. The users lock (recursive) guards the users and every read-modify-write of
// "users.cfg"; every public operation takes it for as long as it reads or replaces them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "foundation/xq_cfg.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_xml.h"
#include "web/tm_ws_text.h"

// One active user of "users.xml".
class tm_user {
public:
  tm_user() = default;
  virtual ~tm_user() = default;

  // The texts f, i, o and the rights text joined by ":", then every right of the set in
  // ascending order, each followed by ":" (f a, i b, o c, r "1,5", rights {5, 13}:
  // "a:b:c:1,5:5:13:").
  std::string line() const;

  std::string name;        // attribute "n"
  std::string f, i, o;     // attributes "f", "i", "o": kept and compared, not interpreted
  std::string rights_text; // attribute "r": kept and compared, it grants nothing
  std::set<int> rights;    // the union of the rights of the user's groups
};

using tm_user_map = std::map<std::string, std::unique_ptr<tm_user>>;

// The reader of "users.xml" (root "MAIN", version 1). During one parse it collects the active
// users (a = 1) into the given map, the group text of each user and the rights of each group;
// apply_groups() then gives every user the union of the rights of its groups.
//
// A root of another version stops the parse (the reader throws inside it); version_error()
// then holds the text the store throws. Users with a name that is unsafe as a key of
// "users.cfg" or as a folder name ("=", CR, LF, another control character or "/" in it, an
// empty name, "." or "..") are skipped with an error line in the main log naming the file and
// the rule (never the name itself, which may hold line breaks).
class tm_xml_users : public xqKIT::xq_xml_client {
public:
  // users: filled by the parse (not cleared first); file: the name used in log lines.
  tm_xml_users(tm_user_map& users, std::string file);
  virtual ~tm_xml_users() = default;

  int element_start(xqKIT::xq_xml_attrs& record) override;

  // Adds to every collected user the rights of every existing group named in its "g"
  // (split at ",").
  void apply_groups();

  const std::string& version_error() const { return version_error_; }

  // Decimal rights separated by ","; reading stops at the first value below 1 (so an empty or
  // zero value ends the list) or one that is not a number within int range.
  static std::set<int> parse_rights(const std::string& text);
  // Empty when the name may be loaded; else the rule it breaks (a text for the log).
  static std::string name_fault(const std::string& name);

private:
  tm_user_map& users_;
  std::string file_;
  std::map<std::string, std::string> user_groups_;      // user name -> text of "g"
  std::map<std::string, std::set<int>> group_rights_;   // group name -> rights
  std::string version_error_;
};

class tm_users_buff {
public:
  // What the caller holds back a refused login (and a password change with a wrong old
  // password) before answering.
  static constexpr int32_t k_refusal_delay_ms = 1000;
  // What the caller holds back every other answer of a password change.
  static constexpr int32_t k_setpass_delay_ms = 500;
  // The right to set another user's password.
  static constexpr int k_right_setpass_other = 13;
  // The key of "all.cfg" holding the initial password of "admin" (used when the default
  // "users.xml" is written), and its default.
  static constexpr const char* k_init_pass_key = "HTTP_INIT_PASS";
  static constexpr const char* k_init_pass_default = "admin";

  // The process-wide store, built on first use (loading "users.xml" without clean-up) and
  // never destroyed, so threads still running at exit never meet a destroyed lock.
  static tm_users_buff& instance();

  // A store of its own over the installation's paths, loaded once without clean-up (the
  // process uses instance(); tests build their own). A "users.xml" of another version is
  // logged as an error and leaves the store empty.
  tm_users_buff();
  virtual ~tm_users_buff() = default;
  tm_users_buff(const tm_users_buff&) = delete;
  tm_users_buff& operator=(const tm_users_buff&) = delete;

  // When name is a loaded user, hash (the client hash) is replaced by the value "users.cfg"
  // would hold for it and the result is 1 when the file (read now) holds exactly that value.
  // Otherwise (unknown user, no entry, mismatch) 0; an unknown user leaves hash unchanged.
  // The caller keeps the replaced text, and holds a refusal back k_refusal_delay_ms.
  int check_password(const std::string& name, std::string& hash);
  // hash := SHA-256 hex of (password + name), then check_password(name, hash).
  int check_plain_password(const std::string& name, const std::string& password,
                           std::string& hash);
  // Stores the value for the client hash under name in "users.cfg". 1 on success; 0 when the
  // name cannot be a key of the file (see name_fault, or a leading "#"), "users.cfg" exists
  // but cannot be read, or it cannot be written.
  int set_password(const std::string& name, const std::string& hash);
  // The web command "setpass". request: key=value lines ("#old" = the acting user's old
  // client hash, then user name = new client hash). 1 on success, else 0 with message.
  // hold_ms (when given) receives how long the caller holds the answer back.
  int change_password(const std::string& request, const std::string& acting_user,
                      std::string& message, int32_t* hold_ms = nullptr);
  // 1 when name is "admin", or a loaded user whose rights hold right; else 0.
  int has_right(const std::string& name, int right);

  // The login message as key=value lines: user, hash and client ("client" decimal, 0 when
  // missing). 1 when the text gave at least one key, else 0 (outputs untouched). The reading
  // itself is tm_users_parse_login (web/tm_ws_text.h).
  static int parse_login(const std::string& text, std::string& user, std::string& hash,
                         int& client);
  // The first key (in key order) and its value of the text read as key=value lines; 0 when
  // there is none (tm_users_parse_first_pair).
  static int parse_first_pair(const std::string& text, std::string& key, std::string& value);

  // Writes the default "users.xml" (synced) and sets the password of "admin" from the initial
  // password (all.cfg HTTP_INIT_PASS). 1 when the file was written; otherwise an error line in
  // the main log and 0.
  int write_default();
  // Reloads "users.xml" (the default is written when it is missing). With clean_up, every key
  // of "users.cfg" that is not a loaded user is removed. 1 when the file was read. Throws
  // xq_exception for a file of another version (the store is then empty).
  int load(bool clean_up);
  // Loads with clean-up and lists, joined by ",", in name order, the users that are gone or
  // whose line or stored password differs from what the last completed load saw (new users
  // are not listed), so a password changed since then, in the file or by set_password, is
  // listed. Result: the load's result.
  int reload_changed(std::string& changed);

  // The names of the loaded users, in order (for the web server's lists and for tests).
  std::set<std::string> user_names();

  // The default "users.xml", byte for byte.
  static const std::string& default_users_xml();
  // The value "users.cfg" holds for a client hash of user name:
  // SHA-256 hex of SHA-256 hex of (hash + name).
  static std::string stored_hash(const std::string& name, const std::string& hash);
  // Whether a text is a client hash: exactly 64 lower-case hexadecimal digits.
  static bool is_client_hash(const std::string& text);
  // Compares two texts in time that depends only on their lengths.
  static bool same_secret(const std::string& a, const std::string& b);

private:
  int load_locked(bool clean_up);
  // Reads "users.cfg" into map; false when it exists but cannot be read.
  static bool read_users_cfg(xqKIT::xq_str_map& map);
  // Writes map as "users.cfg" (key=value LF lines in key order), owner-only and atomically.
  static bool write_users_cfg(const xqKIT::xq_str_map& map);
  // name -> user line + stored value of every loaded user, for reload_changed.
  std::map<std::string, std::string> snapshot();

  xqKIT::xq_mutex lock_;  // the users lock
  tm_user_map users_;
  std::map<std::string, std::string> seen_;  // snapshot() at the end of the last load
};
