/*
 * Loads users and their group rights from one file, checks and stores password digests in another,
 * and tells which users a reload changed. A load parses the XML into a temporary map, joins groups
 * to users once the parse is over, and then swaps the map in, so a damaged file yields an empty
 * store rather than half a list. Password operations read the digest file afresh and, when they
 * change it, write it back whole under the same recursive lock, which lets public methods call one
 * another while holding it. A snapshot taken at the end of a load is the baseline for the next
 * comparison.
 */
#include "web/tm_users.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "foundation/tm_paths.h"
#include "foundation/xq_digest.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_str.h"

using namespace xqKIT;

namespace {

const char k_admin[] = "admin";
const char k_users_xml_name[] = "users.xml";

// Answers of "setpass". The first letter of the old-password text is the Latin "C", as the
// browser interface expects it.
const char k_msg_old_wrong[] = "Cтарый пароль неверный.";
const char k_msg_no_rights[] = "Для выполнения нет прав.";
const char k_msg_bad_params[] = "Ошибка параметров.";
const char k_msg_not_saved[] = "Не удалось сохранить пароль.";

// Decimal number of a text as atoi reads it (leading blanks, a sign, digits up to the first
// other byte), without undefined behaviour on overflow.
long long decimal_ll(const std::string& text) {
  return std::strtoll(text.c_str(), nullptr, 10);  // saturates at the long long limits
}

// Whether the attribute's text is exactly the number 1 (blanks around it allowed): "a" and
// "ver" of the users file, which the house reader would take modulo 2^32 or as hex.
bool is_one(const std::string& text) {
  // b and e close in on the text between the blanks: " 1 " ends with b = 1 and e = 2 and passes,
  // while "01", "+1" and an all-blank text fail.
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return e - b == 1 && text[b] == '1';
}

// An attribute text as a log line or message may carry it: control bytes become "?", so a
// file cannot forge further lines.
std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Where char is signed, the bytes of Cyrillic UTF-8 text are negative and would pass for
    // control bytes; the cast keeps them as they are.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// key=value lines as xq_cfg_parse reads them (a line beginning with "#" is a comment), except
// that the key "#old" is kept: the password change carries the old hash under it.
void parse_pairs_keeping_hash_keys(const std::string& text, std::map<std::string, std::string>& map) {
  size_t p = 0;
  const size_t n = text.size();
  while (p < n) {
    if (text[p] == '\r' || text[p] == '\n') {
      ++p;
      continue;
    }
    size_t eol = p;
    size_t eq = std::string::npos;
    while (eol < n && text[eol] != '\r' && text[eol] != '\n') {
      if (eq == std::string::npos && text[eol] == '=') eq = eol;
      ++eol;
    }
    std::string key = eq == std::string::npos ? text.substr(p, eol - p) : text.substr(p, eq - p);
    // Only the exact key "#old" escapes the comment rule; "#older=x" is still skipped as a
    // comment.
    if (!key.empty() && key[0] == '#' && key != "#old") {
      p = eol;
      continue;
    }
    // The first non-empty value of a repeated key wins: "u=", "u=abc", "u=def" leaves "abc". A
    // line without "=" becomes a key with an empty value.
    auto it = map.find(key);
    if (it == map.end()) {
      map.emplace(std::move(key),
                  eq == std::string::npos ? std::string() : text.substr(eq + 1, eol - eq - 1));
    } else if (it->second.empty() && eq != std::string::npos) {
      it->second = text.substr(eq + 1, eol - eq - 1);
    }
    p = eol;
  }
}

// Whether name can be a key of "users.cfg" that xq_cfg reads back.
bool storable_name(const std::string& name) {
  // A leading "#" would turn the stored line into a comment, so the password would be lost at the
  // next read.
  return tm_xml_users::name_fault(name).empty() && name[0] != '#';
}

}  // namespace

// ---- tm_user -----------------------------------------------------------------------------------
std::string tm_user::line() const {
  std::string out = f + ":" + i + ":" + o + ":" + rights_text + ":";
  for (const int r : rights) out += std::to_string(r) + ":";
  return out;
}

// ---- tm_xml_users ------------------------------------------------------------------------------
tm_xml_users::tm_xml_users(tm_user_map& users, std::string file)
    : users_(users), file_(std::move(file)) {}

std::string tm_xml_users::name_fault(const std::string& name) {
  if (name.empty()) return "пустое имя";
  if (name == "." || name == "..") return "имя \".\" или \"..\"";
  for (const char c : name) {
    if (c == '=') return "\"=\" в имени";
    // CR and LF are below 0x20 as well, so this test has to come before the general control-byte
    // test to give its own text.
    if (c == '\r' || c == '\n') return "перевод строки в имени";
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "управляющий символ в имени";
    if (c == '/') return "\"/\" в имени";
  }
  return std::string();
}

// Blanks before a number and other text after it are tolerated, since strtoll reads each item: "1,
// 5x,0,13" gives {1, 5}, because the 0 ends the list before 13 is reached.
std::set<int> tm_xml_users::parse_rights(const std::string& text) {
  std::set<int> out;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    const std::string item =
        text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const long long v = decimal_ll(item);
    // An item too long for long long saturates above INT_MAX and ends the list here, so the cast
    // below cannot change a value.
    if (v < 1 || v > INT_MAX) break;
    out.insert(static_cast<int>(v));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Called by the parser for each element; it only collects. Rights are not resolved here because a
// user may stand before its group in the file, so the join is left to apply_groups().
int tm_xml_users::element_start(xq_xml_attrs& record) {
  if (record.path == "MAIN") {
    if (!is_one(record.get_str("ver"))) {
      version_error_ = std::string("Не поддерживается '") + k_users_xml_name + "' версии '" +
                       printable(record.get_str("ver")) + "'. Поддерживается версия '" + "1" +
                       "'.";
      throw xq_exception(version_error_);  // ends the parse; the store throws it again
    }
  } else if (record.path == "MAIN/group") {
    // A group without a name could only be matched by an empty group name of a user.
    const std::string name = record.get_str("n");
    // A later group of the same name replaces the earlier rights instead of adding to them.
    if (!name.empty()) group_rights_[name] = parse_rights(record.get_str("r"));
  } else if (record.path == "MAIN/user") {
    // An inactive record is dropped before its name is looked at, so it causes no log line and
    // does not remove an active user of the same name read earlier.
    if (!is_one(record.get_str("a"))) return 0;
    std::unique_ptr<tm_user> user(new tm_user());
    user->name = record.get_str("n");
    const std::string fault = name_fault(user->name);
    if (!fault.empty()) {
      xq_log_main().err(file_ + ": пользователь пропущен (позиция " +
                        std::to_string(record.start) + "): " + fault);
      return 0;
    }
    user->f = record.get_str("f");
    user->i = record.get_str("i");
    user->o = record.get_str("o");
    user->rights_text = record.get_str("r");
    user_groups_[user->name] = record.get_str("g");
    const std::string name = user->name;
    // A repeated name replaces the earlier user, and its group text was replaced just above, so
    // the last active record counts as a whole.
    users_[name] = std::move(user);
  }
  return 0;
}

void tm_xml_users::apply_groups() {
  for (auto& entry : users_) {
    const auto groups = user_groups_.find(entry.first);
    if (groups == user_groups_.end()) continue;
    const std::string& text = groups->second;
    size_t pos = 0;
    // For "a,,b" (size 4) the passes start at 0, 2 and 3: "a" is looked up, the empty name is
    // skipped, "b" is looked up, and pos = 5 ends the loop. Names are not trimmed, so "a, b" looks
    // for " b".
    while (pos <= text.size()) {
      size_t comma = text.find(',', pos);
      if (comma == std::string::npos) comma = text.size();
      const auto group = comma > pos ? group_rights_.find(text.substr(pos, comma - pos))
                                     : group_rights_.end();
      if (group != group_rights_.end())
        entry.second->rights.insert(group->second.begin(), group->second.end());
      pos = comma + 1;
    }
  }
}

// ---- tm_users_buff: helpers ------------------------------------------------------------------
const std::string& tm_users_buff::default_users_xml() {
  // Neither element carries rights; "admin" gets them from the name test in has_right().
  static const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<MAIN ver=\"1\" dt=\"\">\r\n"
      "<user a=\"1\" n=\"admin\"></user>\r\n"
      "<group n=\"admin\"></group>\r\n"
      "</MAIN>";
  return text;
}

std::string tm_users_buff::stored_hash(const std::string& name, const std::string& hash) {
  // The name is hashed in again, so a value copied to another user's key does not match there.
  return xq_sha256_hex_std(xq_sha256_hex_std(hash + name));
}

bool tm_users_buff::is_client_hash(const std::string& text) {
  // Upper case is refused because the digits are hashed on as text: the same digest in capitals
  // would lead to a different stored value.
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool tm_users_buff::same_secret(const std::string& a, const std::string& b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  // Starting from the length difference keeps the zero padding below from hiding it: "a" and "a"
  // plus a NUL byte agree in each padded byte, yet 1 ^ 2 = 3 makes them unequal. The loop has no
  // early exit, so timing does not show where texts differ.
  size_t diff = a.size() ^ b.size();
  for (size_t k = 0; k < n; ++k) {
    const unsigned char ca = k < a.size() ? static_cast<unsigned char>(a[k]) : 0;
    const unsigned char cb = k < b.size() ? static_cast<unsigned char>(b[k]) : 0;
    diff |= static_cast<size_t>(ca ^ cb);
  }
  return diff == 0;
}

bool tm_users_buff::read_users_cfg(xq_str_map& map) {
  // A missing or empty file is a valid empty map, which lets the first password create the file.
  // On false a caller must not write the map back, or it would wipe the entries it could not read.
  map.clear();
  const std::string path = path_users_cfg();
  if (!xq_file_exists(path)) return true;
  const int size = xq_file_size(path);
  if (size == 0) return true;
  if (size < 0) return false;  // there but unreadable: its passwords are unknown, not absent
  std::string text;
  if (xq_file_read_str(path, text) <= 0) return false;
  xq_cfg_parse(text, map);
  return true;
}

bool tm_users_buff::write_users_cfg(const xq_str_map& map) {
  std::string text;
  // Nothing is escaped: a key holding "=" or a line break would read back as a different entry,
  // which is why set_password() tests the name first.
  for (const auto& kv : map) text += kv.first + "=" + kv.second + "\n";
  // Owner-only: the file holds password digests.
  return xq_file_write_atomic(path_users_cfg(), text, 0600);
}

// ---- tm_users_buff ---------------------------------------------------------------------------
tm_users_buff& tm_users_buff::instance() {
  static tm_users_buff* store = new tm_users_buff();  // lives until the process ends
  return *store;
}

tm_users_buff::tm_users_buff() {
  try {
    load(false);
  } catch (const xq_exception& e) {
    // The store stays empty (nobody can log in); the server itself goes on.
    xq_log_main().err(e.message());
  }
}

int tm_users_buff::check_password(const std::string& name, std::string& hash) {
  xq_mutex_guard guard(lock_);
  if (users_.find(name) == users_.end()) return 0;
  // From here on hash holds the stored form, even when the check then fails. Passing it in a
  // second time would hash it again and not match.
  hash = stored_hash(name, hash);
  xq_str_map stored;
  if (!read_users_cfg(stored)) return 0;
  const std::string& value = stored.value(name);
  return !value.empty() && same_secret(hash, value) ? 1 : 0;
}

int tm_users_buff::check_plain_password(const std::string& name, const std::string& password,
                                        std::string& hash) {
  hash = xq_sha256_hex_std(password + name);
  return check_password(name, hash);
}

int tm_users_buff::set_password(const std::string& name, const std::string& hash) {
  if (!storable_name(name)) return 0;
  // The lock spans read, change and write; otherwise two simultaneous changes could each write
  // back a copy lacking the other's.
  xq_mutex_guard guard(lock_);
  xq_str_map stored;
  if (!read_users_cfg(stored)) return 0;
  // Neither that name is a loaded user nor that hash has the client form is tested here. An entry
  // without a loaded user goes at the next load with clean-up.
  stored[name] = stored_hash(name, hash);
  return write_users_cfg(stored) ? 1 : 0;
}

int tm_users_buff::change_password(const std::string& request, const std::string& acting_user,
                                   std::string& message, int32_t* hold_ms) {
  // Set first so that each return below carries a delay; only the wrong old password replaces it.
  if (hold_ms != nullptr) *hold_ms = k_setpass_delay_ms;
  std::map<std::string, std::string> pairs;
  parse_pairs_keeping_hash_keys(request, pairs);

  bool old_right = false;
  const auto old = pairs.find("#old");
  if (old != pairs.end()) {
    // A copy, because check_password() overwrites its argument.
    std::string hash = old->second;
    if (check_password(acting_user, hash) != 1) {
      message = k_msg_old_wrong;
      if (hold_ms != nullptr) *hold_ms = k_refusal_delay_ms;
      return 0;
    }
    old_right = true;
    // "#" sorts before letters and digits, so "#old" left in the map would be taken for the user
    // name below, where the first key is used.
    pairs.erase(old);
  }

  xq_mutex_guard guard(lock_);
  // A proven old password covers only the acting user's own entry. When u2 sends "#old", "u1" and
  // "u2", the first key is u1, so the right to set others' passwords is needed. Without "#old",
  // even an own change needs that right.
  const bool own = old_right && !pairs.empty() && pairs.begin()->first == acting_user;
  if (!own && has_right(acting_user, k_right_setpass_other) != 1) {
    message = k_msg_no_rights;
    return 0;
  }
  // Tested after the rights, so someone without them gets the rights message even for an empty
  // request.
  if (pairs.empty()) {
    message = k_msg_bad_params;
    return 0;
  }
  const std::string& name = pairs.begin()->first;
  const std::string& hash = pairs.begin()->second;
  if (!storable_name(name) || !is_client_hash(hash)) {
    message = k_msg_bad_params;
    return 0;
  }
  if (set_password(name, hash) != 1) {
    message = k_msg_not_saved;
    xq_log_main().err("не удалось сохранить " + path_users_cfg());
    return 0;
  }
  message.clear();
  return 1;
}

int tm_users_buff::has_right(const std::string& name, int right) {
  // Answered without a lookup, so it holds even while the store is empty.
  if (name == k_admin) return 1;
  xq_mutex_guard guard(lock_);
  const auto it = users_.find(name);
  return it != users_.end() && it->second->rights.count(right) != 0 ? 1 : 0;
}

int tm_users_buff::parse_login(const std::string& text, std::string& user, std::string& hash,
                               int& client) {
  return tm_users_parse_login(text, user, hash, client);
}

int tm_users_buff::parse_first_pair(const std::string& text, std::string& key,
                                    std::string& value) {
  return tm_users_parse_first_pair(text, key, value);
}

int tm_users_buff::write_default() {
  const std::string path = path_users_xml();
  const std::string& text = default_users_xml();
  if (xq_file_replace(path, text.data(), text.size()) != 1) {
    xq_log_main().err("не удалось создать " + path);
    return 0;
  }
  xq_cfg all(path_all_cfg());
  const std::string password = all.get_str(k_init_pass_key, k_init_pass_default, false);
  // Built as password + name, the form the browser sends. Other entries of the file are kept, and
  // a failure is only logged, as the users file itself has been written by then.
  if (set_password(k_admin, xq_sha256_hex_std(password + k_admin)) != 1)
    xq_log_main().err("не удалось сохранить " + path_users_cfg());
  return 1;
}

int tm_users_buff::load(bool clean_up) {
  xq_mutex_guard guard(lock_);
  return load_locked(clean_up);
}

int tm_users_buff::load_locked(bool clean_up) {
  // Emptied before anything can fail, so each failing path, the exception included, leaves no user
  // loaded.
  users_.clear();
  const std::string path = path_users_xml();
  xq_log_main().mes("load " + path);
  // A file missing for a moment (an upload that deletes before it writes) brings the default
  // file back; the passwords of the other users are then kept, not cleaned up with it.
  const bool made_default = !xq_file_exists(path);
  if (made_default && write_default() != 1) {
    seen_.clear();
    return 0;
  }

  // Read into a map of its own, so that a file damaged half way loads nobody.
  tm_user_map loaded;
  tm_xml_users reader(loaded, path);
  xq_inixml xml(path, 5000, true);
  if (xml.parse("MAIN", &reader) != 1) {
    // The reader's text tells a foreign version from damaged XML, which is only logged.
    if (!reader.version_error().empty()) throw xq_exception(reader.version_error());
    xq_log_main().err("XML: " + xml.error_text());
    // reload_changed() has copied the old baseline by now, so a failed load reports those users
    // once and the next reload does not repeat them.
    seen_.clear();
    return 0;
  }
  reader.apply_groups();
  users_.swap(loaded);

  if (clean_up && !made_default) {
    xq_str_map stored;
    // When the passwords cannot be read, the clean-up is skipped and the file stays untouched.
    if (read_users_cfg(stored)) {
      bool removed = false;
      for (auto it = stored.begin(); it != stored.end();) {
        if (users_.find(it->first) == users_.end()) {
          it = stored.erase(it);
          removed = true;
        } else {
          ++it;
        }
      }
      if (removed && !write_users_cfg(stored))
        xq_log_main().err("не удалось сохранить " + path_users_cfg());
    }
  }
  // Taken after the clean-up and the swap, so the baseline matches what the store and the file now
  // hold.
  seen_ = snapshot();
  return 1;
}

std::map<std::string, std::string> tm_users_buff::snapshot() {
  xq_str_map stored;
  // A failed read leaves the map empty; users are then recorded with an empty stored value, so
  // those who had a password count as changed.
  read_users_cfg(stored);
  std::map<std::string, std::string> out;
  for (const auto& entry : users_) out[entry.first] = entry.second->line() + stored.value(entry.first);
  return out;
}

int tm_users_buff::reload_changed(std::string& changed) {
  xq_mutex_guard guard(lock_);
  // Copied first because the load overwrites seen_. With before {a: x, b: y} and after {a: x, b:
  // z, c: w} the result is "b"; after a failed load all earlier users are listed.
  const std::map<std::string, std::string> before = seen_;
  const int rc = load_locked(true);
  const std::map<std::string, std::string> after = snapshot();
  changed.clear();
  for (const auto& entry : before) {
    const auto now = after.find(entry.first);
    if (now != after.end() && now->second == entry.second) continue;
    if (!changed.empty()) changed += ",";
    changed += entry.first;
  }
  return rc;
}

std::set<std::string> tm_users_buff::user_names() {
  xq_mutex_guard guard(lock_);
  std::set<std::string> out;
  for (const auto& entry : users_) out.insert(entry.first);
  return out;
}
