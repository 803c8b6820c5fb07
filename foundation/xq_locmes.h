// Localised texts: the two process-wide message tables and the ready-made messages every
// component uses for file, process and start/stop lines.
//
// xq_svr_locstr() holds the server texts (key=value lines of "svr_<code>.cfg": configuration
// check messages, expression errors, names); a key without a text gives "<key>". xq_svr_locmes()
// holds the messages (one JSON object in "svr_<code>.json"); every lookup carries an English
// default, and a missing key gives "<key>: default". So neither table ever answers with an
// empty message, and an untranslated key shows. Both tables are filled once by the start-up
// thread before other threads run (xq_loc_code, xq_loc_load_texts, xq_loc_load_messages) and
// only read afterwards, so they take no locks; every text returned is a new text or a reference
// into a table that stays valid until the table is loaded again.
#pragma once

#include <cstdarg>
#include <map>
#include <string>

#include "foundation/xq_cfg.h"

#define XQ_SENTINEL __attribute__((sentinel))

namespace xqKIT {

// "--- " + text + " " and 33 dashes: the start and stop lines of threads and components.
std::string xq_dash_line(const std::string& text);
// "=== " + text + " " and 33 equals signs: the application's banners in the main log.
std::string xq_banner_line(const std::string& text);

class xq_locstr {
public:
  // Line parser of the server text file. Lines end at CR and LF (empty lines vanish); a line
  // starting with "#" is a comment; a line starting with "\" continues the value stored last
  // (its "\" becomes LF and on_continue gets the whole line); any other line is split at its
  // first "=" (no "=": empty value; nothing trimmed) and on_pair gets key and value, a value
  // that is not well-formed UTF-8 being replaced by the key followed by " not UTF-8".
  class t_sParser {
  public:
    virtual ~t_sParser() = default;
    void parse(const std::string& text);

  protected:
    virtual void on_pair(const std::string& key, const std::string& value);
    virtual void on_continue(const std::string& line);

  private:
    std::string key_;
    std::string value_;
    std::string line_;
  };

  // Clears the table and reads the file. 0 when the file does not exist, its size cannot be
  // taken or it cannot be read; 1 otherwise. An empty file leaves the table empty and the
  // language code unchanged; a non-empty one is parsed and the code stored.
  int load(const char* lang, const std::string& path);
  // The text of the key. A key that is missing or holds the empty text gives "<" key ">", so
  // a message built from it still names what it meant to say (its placeholders are absent, and
  // filling them leaves it as it is). The loader stores the empty text for "key=" and for a
  // line without "=", and lets a later line of the key replace it: an empty text is no text.
  // A null key counts as the empty key. Returned by value: a "<key>" text has no place in the
  // table.
  std::string get(const char* key) const;
  // True when the key holds a non-empty text, that is when get gives the stored text; callers
  // with a text of their own for keys the file does not fill ask this first.
  bool has(const char* key) const;
  // The language code of the last load that read a non-empty file (empty before).
  const std::string& lang() const { return lang_; }
  const xq_str_map& table() const { return map_; }
  // Replaces the first occurrence of placeholder in text by value; an empty placeholder
  // changes nothing.
  static void replace(std::string& text, const std::string& placeholder, const std::string& value);

private:
  xq_str_map map_;
  std::string lang_;
};

// Fills an xq_str_map from server text lines: a key that already holds a non-empty text keeps
// it (the line is ignored); otherwise the value is stored and continuation lines extend it.
class t_par_parser : public xq_locstr::t_sParser {
public:
  explicit t_par_parser(xq_str_map& target) : target_(&target) {}

protected:
  void on_pair(const std::string& key, const std::string& value) override;
  void on_continue(const std::string& line) override;

private:
  std::string* last_ = nullptr;  // the value stored last, extended by continuation lines
  xq_str_map* target_;
};

class xq_locmes {
public:
  // Stores the code and clears the table, then reads the file's JSON object: names of at most
  // 100 bytes, values read as text of at most 2048 bytes (longer ones are cut). The first
  // occurrence of a name wins; every later one appends to errors "\n", the reader's
  // "json: pos %d, row %d, col %d. " (where the read of its value began), " repeat " and the name.
  // 0 when the file does not exist, is empty or cannot be read, and for malformed JSON, which
  // also appends "\n", the reader's position text and its message (members read before stay);
  // 1 otherwise.
  int load_json(const char* lang, const std::string& path, std::string& errors);
  const std::string& lang() const { return lang_; }
  const std::map<std::string, std::string>& table() const { return map_; }

  // Lookups. A present key gives its stored text; with the key shown, or when the key is
  // missing, the text is "<" key ">: " followed by the stored text or the default.
  std::string text(const char* key, const char* def) const;
  void append_text(std::string& out, const char* key, const char* def) const;
  std::string keyed_text(const char* key, const char* def) const;
  void append_keyed_text(std::string& out, const char* key, const char* def) const;
  // The same with a list of (placeholder, value) C-text pairs ended by a null placeholder: each
  // pair in order replaces the first occurrence of its placeholder at or after the start of
  // this message (text that was in out before is never touched); absent placeholders are
  // skipped. Numbers are passed as texts.
  std::string format(const char* key, const char* def, ...) const XQ_SENTINEL;
  void append(std::string& out, const char* key, const char* def, ...) const XQ_SENTINEL;
  std::string format_keyed(const char* key, const char* def, ...) const XQ_SENTINEL;
  void append_keyed(std::string& out, const char* key, const char* def, ...) const XQ_SENTINEL;

  // Ready-made messages. Those with an error suffix take errno when the call begins and end with
  // "\n" and xq_strerror of it.
  // ".FileRenameErr" / ".FileCopyErr" with "%fn_old%" and "%fn_new%" filled, error suffix.
  std::string file_rename_err(const std::string& old_name, const std::string& new_name) const;
  std::string file_copy_err(const std::string& old_name, const std::string& new_name) const;
  // The message, ": ", the name, error suffix.
  std::string file_read_err(const std::string& name) const;
  std::string file_write_err(const std::string& name) const;
  std::string file_del_err(const std::string& name) const;
  std::string file_find_err(const std::string& name) const;
  std::string dir_find_err(const std::string& name) const;
  std::string dir_mk_err(const std::string& name) const;
  // ".ProcessOpenErr": the message, ": ", "\n", the command, error suffix.
  std::string process_open_err(const std::string& command) const;
  // ".ProcessRet": the message, ": ", the code, "\n", the command (no error suffix).
  std::string process_ret(int code, const std::string& command) const;
  // ".ProcessCloseErr": the message, ": ", the code, error suffix.
  std::string process_close_err(int code) const;
  // ".MesDelFile": the message, ": ", the name.
  std::string file_deleted(const std::string& name) const;
  // prefix, ": ", ".startpause" with "%sec%" filled.
  std::string start_pause(const std::string& prefix, int seconds) const;
  std::string start_text() const;
  std::string stop_text() const;
  // name, ": " and the dash line of the start (stop) text.
  std::string start_line(const std::string& name) const;
  std::string stop_line(const std::string& name) const;
  // Appends name, "\n" and xq_strerror of err (of the current errno in the first form).
  static void append_name_errno(const std::string& name, std::string& out);
  static void append_name_errno(const std::string& name, std::string& out, int err);

private:
  void add(std::string& out, const char* key, const char* def, bool show_key) const;
  // add, then the (placeholder, value, ..., nullptr) pairs of args filled into what it appended.
  void add_filled(std::string& out, const char* key, const char* def, bool show_key,
                  va_list args) const;
  std::string with_name(const char* key, const char* def, const std::string& name) const;

  std::map<std::string, std::string> map_;
  std::string lang_;
};

// The process-wide tables, constructed on first use (thread-safe) and destroyed at exit.
xq_locstr& xq_svr_locstr();
xq_locmes& xq_svr_locmes();

// ---- Loading at process start (the start-up thread, in this order) ----------------------------
// The language code: the first 5 bytes at most of "curloc" in the localisation folder, cut at
// the first line end. When that gives nothing (file missing or empty), "RU", which is then
// written as the whole content of "curloc" (no flush to the device).
std::string xq_loc_code(const std::string& loc_dir);
// "svr_" + code + ".cfg" and "svr_" + code + ".json" in the localisation folder.
std::string xq_loc_text_file(const std::string& loc_dir, const std::string& code);
std::string xq_loc_mes_file(const std::string& loc_dir, const std::string& code);
// Creates the server text file with "# " + code (no line end) when it does not exist, then
// loads it into table; xq_locstr::load's result.
int xq_loc_load_texts(xq_locstr& table, const std::string& loc_dir, const std::string& code);
// Creates the messages file empty when it does not exist, then loads it into table;
// xq_locmes::load_json's result (an empty file gives 0), its reports appended to errors.
int xq_loc_load_messages(xq_locmes& table, const std::string& loc_dir, const std::string& code,
                         std::string& errors);

}  // namespace xqKIT
