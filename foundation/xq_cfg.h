// Settings files of key=value lines ("all.cfg", "sys.cfg", "users.cfg" and smaller ones), the
// line parser they share with key=value texts held in memory, and a file replacement that never
// leaves a half-written file behind.
//
// An xq_cfg is a snapshot: the constructor reads the whole file, getters and setters work on the
// copy in memory, and save() writes the file back only when something changed. The object holds
// no lock and keeps no file open; one thread uses it at a time, and two objects on one file are
// independent copies (the later save wins). Texts are bytes, stored as the caller passes them.
//
// Keys and values that cannot be written back as one line and read again are refused by the
// setters (a CR or LF anywhere, an "=" in the key, a key whose first byte is "#", which would be
// read as a comment): the setter returns false and nothing changes, so outside text can never
// add lines to a settings file and no stored key is silently lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace xqKIT {

// Ordered text-to-text map (keys in ascending byte order) whose lookup never inserts.
class xq_str_map : public std::map<std::string, std::string> {
public:
  // The stored value, or a reference to an empty text owned by the map when the key is absent.
  // Valid until the entry is erased or the map is destroyed.
  const std::string& value(const std::string& key) const {
    const auto it = find(key);
    return it == end() ? empty_ : it->second;
  }

private:
  std::string empty_;
};

// Parses key=value lines into map without clearing it first:
//  - lines end at every CR and every LF; empty lines vanish;
//  - a line whose first byte is "#" is a comment;
//  - the key is everything before the first "=", the value everything after it; a line without
//    "=" is a key with an empty value; nothing is trimmed;
//  - a repeated key keeps its first non-empty value: a later line replaces the value only while
//    it is empty (this also holds against entries already in the map).
// The whole text is parsed, NUL bytes included (they are ordinary bytes of a key or value).
void xq_cfg_parse(const std::string& text, xq_str_map& map);

// Decimal (strtoull base 10); only when that gives 0, hexadecimal (base 16, "0x" accepted):
// "10" -> 10, "0x10" -> 16, "A" -> 10, "1A" -> 1, "" -> 0.
uint64_t xq_strtoull(const std::string& text);

// Replaces the file at path with the bytes so that a reader or a power cut sees either the old
// or the new content, never a mix: the data go into a new file in the same folder, are forced
// onto the device, and that file is renamed over the path (a symbolic link is followed, so the
// file it points to is the one replaced). An existing file's permission bits are kept; a new
// file gets 0666 less the umask. Returns 1 on success; on failure errno is set, the old file is
// untouched and no temporary file is left, and the result is 0 when the new file could not be
// created, -1 when writing, syncing or renaming it failed. Used by every writer of settings files.
int xq_file_replace(const std::string& path, const void* data, size_t len);
// The same, but the new file, once it is on the device, replaces the old one only when
// may_replace (called right before the rename; none means yes) returns true. Otherwise the new
// file is removed, the old one is left as it is, and the result is 2. For callers that must
// not replace a file another process may have changed since they read it.
int xq_file_replace_if(const std::string& path, const void* data, size_t len,
                       const std::function<bool()>& may_replace);

class xq_cfg {
public:
  // name: a text without "/" names a file in the program's folder (xq_exe_dir()); a text with
  // "/" is used as given; none means the program's path with its extension replaced by ".cfg".
  // A missing or empty file gives empty settings. A file that exists but cannot be read (cannot
  // be opened, or reads nothing) also gives empty settings, but read_failed() is then true and
  // save() refuses to write, so defaults never overwrite settings that could not be read.
  explicit xq_cfg(const char* name = nullptr);
  explicit xq_cfg(const std::string& name) : xq_cfg(name.c_str()) {}
  virtual ~xq_cfg() = default;  // does not save
  xq_cfg(const xq_cfg&) = delete;
  xq_cfg& operator=(const xq_cfg&) = delete;

  // Writes all entries as "key=value" LF lines in ascending key order through xq_file_replace,
  // only when something changed. 1 when nothing changed or the write succeeded (the changed flag
  // is then cleared); 0 when the write failed or the file could not be read at construction
  // (the flag stays set, so a later save tries again). Logs nothing.
  int save();

  // The stored value or an empty text; creates no entry.
  const std::string& value(const std::string& key) const { return values_.value(key); }

  // A non-empty stored value; otherwise the default, first stored with set_str when store is
  // set. A stored empty value counts as missing. Returned by value: the default may be a
  // temporary of the caller.
  std::string get_str(const std::string& key, const std::string& def, bool store);
  // atoi of a non-empty value (decimal only: "0x10" gives 0, "12abc" gives 12); otherwise the
  // default, first stored with set_int when store is set.
  int get_int(const std::string& key, int def, bool store);
  // atof of a non-empty value; otherwise the default, first stored with set_double when store
  // is set.
  double get_double(const std::string& key, double def, bool store);

  // Inserts or overwrites; marks the object changed when the key is new or the value differs
  // byte for byte. false (and nothing changes) when the key starts with "#" or holds "=", CR or
  // LF, or the value holds CR or LF; true otherwise.
  bool set_str(const std::string& key, const std::string& value);
  // set_str with "%d".
  bool set_int(const std::string& key, int value);
  // set_str with at least one digit after the point: 3 -> "3.0", 0.25 -> "0.25".
  bool set_double(const std::string& key, double value);
  // Erases the key and marks the object changed, also when the key was absent.
  void remove(const std::string& key);

  const std::string& file_name() const { return file_name_; }
  // Whether something changed since construction or the last successful save.
  bool changed() const { return changed_; }
  // Whether an existing file could not be read at construction (see the constructor).
  bool read_failed() const { return read_failed_; }
private:
  static bool storable(const std::string& key, const std::string& value);

  std::string file_name_;
  xq_str_map values_;
  bool changed_ = false;
  bool read_failed_ = false;
};

}  // namespace xqKIT
