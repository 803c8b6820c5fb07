/*
 * Turns language files into two lookup tables and builds the ready-made texts of file, process and
 * start/stop events from them. At start-up the language code is read first, because both file
 * names are made from it; then each file is created if absent and loaded into its table. Key=value
 * lines go through a parser that writes straight into the server text table, while the messages
 * are pulled member by member from one JSON object. Message lookups all end in one routine that
 * appends to the caller's string, and placeholder filling works on what it has just appended. The
 * lookups read the tables without a lock, so loading must be finished before other threads use
 * them.
 */
#include "foundation/xq_locmes.h"

#include <cerrno>
#include <cstdarg>
#include <vector>

#include "foundation/xq_file.h"
#include "foundation/xq_json.h"
#include "foundation/xq_str.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_utf8.h"

namespace xqKIT {

namespace {

// Names are compared after the cut, so two names that agree in their first 100 bytes count as one
// and the second is reported as a repeat.
constexpr int k_name_size = 100;
constexpr int k_value_size = 2048;

// Stands in front of each std::string built from a C text that may be null, since constructing one
// from a null pointer is undefined.
const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

// Takes the error number as an argument, not from errno, because by now other calls may have
// changed errno.
std::string error_suffix(int err) { return "\n" + xq_strerror(err); }

// The null-ended (placeholder, value) list of a variadic call.
std::vector<const char*> collect_pairs(va_list args) {
  std::vector<const char*> pairs;
  for (;;) {
    const char* p = va_arg(args, const char*);
    // Stored before the test, so the ending null goes into the vector too: the filler gets a bare
    // pointer without a count and needs that end mark. A null in a value's place ends the list as
    // well.
    pairs.push_back(p);
    if (p == nullptr) break;
  }
  return pairs;
}

// An empty folder leaves the name relative to the current directory, and an existing slash is not
// doubled: "loc" and "loc/" both give "loc/curloc".
std::string in_dir(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::string xq_dash_line(const std::string& text) {
  return "--- " + text + " ---------------------------------";
}

std::string xq_banner_line(const std::string& text) {
  return "=== " + text + " =================================";
}

// ---- Server texts -----------------------------------------------------------------------------

void xq_locstr::t_sParser::parse(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // CR and LF each end a line, so "a=1\r\nb=2" yields "a=1", an empty line between CR and LF,
    // which is dropped below, and "b=2".
    const size_t end = text.find_first_of("\r\n", pos);
    const size_t stop = end == std::string::npos ? text.size() : end;
    line_.assign(text, pos, stop - pos);
    // Without a further line end this becomes size + 1, which ends the loop.
    pos = stop + 1;
    if (line_.empty() || line_[0] == '#') continue;
    if (line_[0] == '\\') {
      // The line feed takes the backslash's place, so the handler can append the line as it is:
      // "a=one" followed by "\two" stores "one", a line feed, "two".
      line_[0] = '\n';
      on_continue(line_);
      continue;
    }
    const size_t eq = line_.find('=');
    if (eq == std::string::npos) {
      key_ = line_;
      value_.clear();
    } else {
      key_.assign(line_, 0, eq);
      // Later equals signs belong to the value: "a=b=c" gives key "a" and value "b=c".
      value_.assign(line_, eq + 1, std::string::npos);
    }
    // A damaged value is shown as such where the text appears, instead of as broken bytes.
    if (!xq_is_utf8(value_.c_str())) value_ = key_ + " not UTF-8";
    on_pair(key_, value_);
  }
}

void xq_locstr::t_sParser::on_pair(const std::string&, const std::string&) {}

void xq_locstr::t_sParser::on_continue(const std::string&) {}

void t_par_parser::on_pair(const std::string& key, const std::string& value) {
  const auto it = target_->find(key);
  if (it != target_->end() && !it->second.empty()) return;
  // Either adds the key or reuses its empty slot. Each store sets last_ anew, so continuation
  // lines extend the value just written.
  std::string& slot = (*target_)[key];
  slot = value;
  last_ = &slot;
}

void t_par_parser::on_continue(const std::string& line) {
  // A continuation line that comes before any stored pair has nothing to extend and is dropped.
  if (last_ != nullptr) *last_ += line;
}

int xq_locstr::load(const char* lang, const std::string& path) {
  map_.clear();
  if (!xq_file_exists(path)) return 0;
  const int size = xq_file_size(path);
  if (size < 0) return 0;
  // Must be decided before the read, whose result of 0 or less counts as failure; an empty file is
  // a valid, empty table.
  if (size == 0) return 1;
  std::string text;
  if (xq_file_read_str(path, text) <= 0) return 0;
  t_par_parser parser(map_);
  parser.parse(text);
  lang_ = or_empty(lang);
  return 1;
}

std::string xq_locstr::get(const char* key) const {
  key = or_empty(key);
  // A missing key and an empty text look the same here, and both lead to the bracketed key.
  const std::string& text = map_.value(key);
  if (!text.empty()) return text;
  return std::string("<") + key + ">";
}

bool xq_locstr::has(const char* key) const { return !map_.value(or_empty(key)).empty(); }

void xq_locstr::replace(std::string& text, const std::string& placeholder,
                        const std::string& value) {
  if (placeholder.empty()) return;
  // One replacement per call, and the inserted value is not searched again, so a value that
  // contains the placeholder cannot cause a loop.
  const size_t p = text.find(placeholder);
  if (p != std::string::npos) text.replace(p, placeholder.size(), value);
}

// ---- Messages ---------------------------------------------------------------------------------

int xq_locmes::load_json(const char* lang, const std::string& path, std::string& errors) {
  // Set before anything is read, so the code is kept even when the load returns 0, unlike in
  // xq_locstr::load.
  lang_ = or_empty(lang);
  map_.clear();
  if (!xq_file_exists(path)) return 0;
  std::string text;
  if (xq_file_read_str(path, text) <= 0) return 0;
  // The reader keeps a pointer into text, so text must stay unchanged while it is used. It is
  // declared outside the try block because the handler asks it for the position.
  xq_json_read reader(text.c_str(), k_name_size, k_value_size);
  try {
    reader.obj_begin();
    for (;;) {
      // Also false when the text simply ends; the closing obj_end then throws, so a missing "}" is
      // reported as malformed instead of passing as a complete table.
      if (!reader.has_next()) break;
      reader.next_param();
      const std::string name = reader.param();
      reader.next_value();
      // emplace leaves an existing entry untouched, which makes the first occurrence win; a repeat
      // is reported but does not stop the load.
      if (!map_.emplace(name, reader.value()).second) {
        errors += "\n";
        reader.err_pos(errors);
        errors += " repeat " + name;
      }
    }
    reader.obj_end();
  } catch (const xq_exception_json& e) {
    errors += "\n";
    reader.err_pos(errors);
    errors += e.message();
    return 0;
  }
  return 1;
}

// With ".start" stored as "go" the result is "go", or "<.start>: go" when the key is to be shown;
// if it is missing, the default "start" gives "<.start>: start" either way.
void xq_locmes::add(std::string& out, const char* key, const char* def, bool show_key) const {
  key = or_empty(key);
  const auto it = map_.find(key);
  if (it != map_.end() && !show_key) {
    out += it->second;
    return;
  }
  out += "<";
  out += key;
  out += ">: ";
  out += it != map_.end() ? it->second.c_str() : or_empty(def);
}

std::string xq_locmes::text(const char* key, const char* def) const {
  std::string out;
  add(out, key, def, false);
  return out;
}

void xq_locmes::append_text(std::string& out, const char* key, const char* def) const {
  add(out, key, def, false);
}

std::string xq_locmes::keyed_text(const char* key, const char* def) const {
  std::string out;
  add(out, key, def, true);
  return out;
}

void xq_locmes::append_keyed_text(std::string& out, const char* key, const char* def) const {
  add(out, key, def, true);
}

void xq_locmes::add_filled(std::string& out, const char* key, const char* def, bool show_key,
                           va_list args) const {
  // Taken before the append, so filling begins at this message: with "db: " already in out, start
  // is 4 and a placeholder in those four bytes stays.
  const size_t start = out.size();
  add(out, key, def, show_key);
  // This walk uses up args; it cannot be read a second time, and the caller may only end it.
  const std::vector<const char*> pairs = collect_pairs(args);
  xq_fill_placeholders(start, out, pairs.data());
}

std::string xq_locmes::format(const char* key, const char* def, ...) const {
  std::string out;
  va_list args;
  va_start(args, def);
  add_filled(out, key, def, false, args);
  va_end(args);
  return out;
}

void xq_locmes::append(std::string& out, const char* key, const char* def, ...) const {
  va_list args;
  va_start(args, def);
  add_filled(out, key, def, false, args);
  va_end(args);
}

std::string xq_locmes::format_keyed(const char* key, const char* def, ...) const {
  std::string out;
  va_list args;
  va_start(args, def);
  add_filled(out, key, def, true, args);
  va_end(args);
  return out;
}

void xq_locmes::append_keyed(std::string& out, const char* key, const char* def, ...) const {
  va_list args;
  va_start(args, def);
  add_filled(out, key, def, true, args);
  va_end(args);
}

std::string xq_locmes::with_name(const char* key, const char* def,
                                 const std::string& name) const {
  // Saved first, since the lookups and string building below may allocate and change errno.
  // Callers must likewise call this directly after the failed operation.
  const int err = errno;
  return text(key, def) + ": " + name + error_suffix(err);
}

std::string xq_locmes::file_rename_err(const std::string& old_name,
                                       const std::string& new_name) const {
  const int err = errno;
  return format(".FileRenameErr", "could not rename file: %fn_old% to %fn_new%", "%fn_old%",
                old_name.c_str(), "%fn_new%", new_name.c_str(), nullptr) +
         error_suffix(err);
}

std::string xq_locmes::file_copy_err(const std::string& old_name,
                                     const std::string& new_name) const {
  const int err = errno;
  return format(".FileCopyErr", "could not copy file: %fn_old% to %fn_new%", "%fn_old%",
                old_name.c_str(), "%fn_new%", new_name.c_str(), nullptr) +
         error_suffix(err);
}

std::string xq_locmes::file_read_err(const std::string& name) const {
  return with_name(".FileReadErr", "could not read file", name);
}

std::string xq_locmes::file_write_err(const std::string& name) const {
  return with_name(".FileWriteErr", "could not write to file", name);
}

std::string xq_locmes::file_del_err(const std::string& name) const {
  return with_name(".FileDelErr", "could not delete file", name);
}

std::string xq_locmes::file_find_err(const std::string& name) const {
  return with_name(".FileFindErr", "not found file", name);
}

std::string xq_locmes::dir_find_err(const std::string& name) const {
  return with_name(".DirFindErr", "not found dir", name);
}

std::string xq_locmes::dir_mk_err(const std::string& name) const {
  return with_name(".DirMkErr", "could not create folder", name);
}

std::string xq_locmes::process_open_err(const std::string& command) const {
  const int err = errno;
  return text(".ProcessOpenErr", "failed to start") + ": \n" + command + error_suffix(err);
}

std::string xq_locmes::process_ret(int code, const std::string& command) const {
  return text(".ProcessRet", "return code") + ": " + xq_int_to_str(code) + "\n" + command;
}

std::string xq_locmes::process_close_err(int code) const {
  const int err = errno;
  return text(".ProcessCloseErr", "failed to stop") + ": " + xq_int_to_str(code) +
         error_suffix(err);
}

std::string xq_locmes::file_deleted(const std::string& name) const {
  return text(".MesDelFile", "deleted file") + ": " + name;
}

std::string xq_locmes::start_pause(const std::string& prefix, int seconds) const {
  std::string out = prefix + ": ";
  // Only the pointer enters the argument list, so the text needs a name that lives until append
  // returns.
  const std::string sec = xq_int_to_str(seconds);
  append(out, ".startpause", "start-pause %sec% sec", "%sec%", sec.c_str(), nullptr);
  return out;
}

std::string xq_locmes::start_text() const { return text(".start", "start"); }

std::string xq_locmes::stop_text() const { return text(".stop", "stop"); }

std::string xq_locmes::start_line(const std::string& name) const {
  return name + ": " + xq_dash_line(start_text());
}

std::string xq_locmes::stop_line(const std::string& name) const {
  return name + ": " + xq_dash_line(stop_text());
}

void xq_locmes::append_name_errno(const std::string& name, std::string& out) {
  // errno is read while the arguments are evaluated, before the appends can disturb it.
  append_name_errno(name, out, errno);
}

void xq_locmes::append_name_errno(const std::string& name, std::string& out, int err) {
  out += name;
  out += "\n";
  out += xq_strerror(err);
}

// ---- Process-wide tables and start-up loading ---------------------------------------------------

xq_locstr& xq_svr_locstr() {
  // Built on the first call; C++ guarantees one construction even when several threads arrive
  // together.
  static xq_locstr table;
  return table;
}

xq_locmes& xq_svr_locmes() {
  static xq_locmes table;
  return table;
}

std::string xq_loc_code(const std::string& loc_dir) {
  const std::string path = in_dir(loc_dir, "curloc");
  char buf[5];
  const int n = xq_file_read(path, buf, static_cast<int>(sizeof buf));
  // buf has no terminating NUL, so the length comes from the read; a failed read counts as zero
  // bytes. "EN\r\nabc" is read as "EN\r\na" and cut to "EN" below.
  std::string code(buf, static_cast<size_t>(n > 0 ? n : 0));
  // A code written by hand usually ends with a line end; it is no part of the code and would
  // otherwise end up inside the language file names.
  const size_t end = code.find_first_of("\r\n");
  if (end != std::string::npos) code.erase(end);
  // Also reached when the file begins with a line end. The write's result is not checked, so this
  // run uses "RU" even if the file could not be written.
  if (code.empty()) {
    code = "RU";
    xq_file_write(path, code.data(), static_cast<int>(code.size()), false);
  }
  return code;
}

std::string xq_loc_text_file(const std::string& loc_dir, const std::string& code) {
  return in_dir(loc_dir, "svr_" + code + ".cfg");
}

std::string xq_loc_mes_file(const std::string& loc_dir, const std::string& code) {
  return in_dir(loc_dir, "svr_" + code + ".json");
}

int xq_loc_load_texts(xq_locstr& table, const std::string& loc_dir, const std::string& code) {
  const std::string path = xq_loc_text_file(loc_dir, code);
  // The comment line makes the new file non-empty, so the load parses it, stores the code and
  // returns 1 with an empty table.
  if (!xq_file_exists(path)) xq_file_write_str(path, "# " + code, false);
  return table.load(code.c_str(), path);
}

int xq_loc_load_messages(xq_locmes& table, const std::string& loc_dir, const std::string& code,
                         std::string& errors) {
  const std::string path = xq_loc_mes_file(loc_dir, code);
  // A new empty file makes the load return 0 without adding to errors; lookups then answer with
  // their defaults.
  if (!xq_file_exists(path)) xq_file_write(path, "", 0, false);
  return table.load_json(code.c_str(), path, errors);
}

}  // namespace xqKIT
