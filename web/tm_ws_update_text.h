// Texts of the program update and of the archive backup: the update package's name and version
// checks with their refusal texts, the answer to a package that fails its integrity test, and
// the pieces of a backup target and its file lines. Pure functions, no state: any thread may
// call them.
#pragma once

#include <cstdint>
#include <string>

// The fixed parts of an update package name: "tm_vrox_RUT9XX_" version [suffix] ".tar.gz".
constexpr const char* k_update_name_prefix = "tm_vrox_RUT9XX_";
constexpr const char* k_update_name_ext = ".tar.gz";
// The longest suffix the name may carry between the version and ".tar.gz".
constexpr size_t k_update_max_suffix = 100;

// What the name gives when read as prefix, a decimal number (blanks and a sign allowed in front,
// as a C scan of "%d" takes it), up to k_update_max_suffix characters other than "." (the
// suffix), then ".". version_read/suffix_read tell how far the reading got; fits is true only
// when the name equals the one rebuilt from the version and suffix read (prefix, the version in
// decimal, the suffix, ".tar.gz"). A number outside 32 bits is not read (it would not rebuild
// the same name in any case). A name holding "/" or a NUL byte never fits: a package is a file
// directly inside the temporary folder.
struct tm_update_name {
  bool version_read = false;
  bool suffix_read = false;
  bool fits = false;
  int32_t version = 0;
  std::string suffix;
};
tm_update_name tm_update_parse_name(const std::string& name);

// The package name of a version with a suffix: prefix, version, suffix, ".tar.gz".
std::string tm_update_package_name(int32_t version, const std::string& suffix);

// The refusal of a name that does not fit: "ERR - Файл обновления должен иметь имя: ", the name
// for the base version without suffix, " или ", the name for the base version with the suffix
// read, ". Загружен файл: " and the name.
std::string tm_update_name_error(int32_t base_version, const std::string& suffix,
                                 const std::string& name);
// The refusal of an older version: "ERR - Версия обновления должна быть больше ", the base
// version, ". Загружен файл: " and the name.
std::string tm_update_version_error(int32_t base_version, const std::string& name);
// The name and version checks together: the empty text when the package may be installed
// (an equal version passes), else the refusal text.
std::string tm_update_check_name(const std::string& name, int32_t base_version);
// The answer to a package that failed its integrity test: "Ошибка: ", the reason,
// ". Загружен файл: " and the name.
std::string tm_update_integrity_error(const std::string& reason, const std::string& name);
// What the integrity test printed, as a reason: its first 1024 bytes, with three changes that
// go beyond taking the bytes as they are. Byte runs that are not UTF-8 are taken as CP1251 (a
// message in the system's locale must not break the text frame that carries it); NUL bytes
// become blanks; and, as a choice of this system rather than a need, the line ends (CR, LF) at
// its start and end are removed, so that gzip's closing line feed does not stand inside the
// answer before ". Загружен файл: ".
std::string tm_update_test_output(const std::string& output);
// The copy of a text for a log line: every control character (bytes below 0x20, and 0x7f)
// becomes "?", so that a name from a request cannot start lines of its own in the log.
std::string tm_update_log_text(const std::string& text);

// ---- Backup ------------------------------------------------------------------------------------
// A backup target as the payload names it: a folder ("/" appended when missing); when it does
// not start with "/", its text before the first "/" is a disk label and the rest the folder on
// that disk. False (nothing set) for an empty target or one holding a ".." component or a NUL
// byte.
struct tm_backup_target {
  std::string label;   // empty: the folder is a path of this system
  std::string folder;  // ends with "/"; on a disk: relative to its mount point ("" for its root)
};
bool tm_backup_parse_target(const std::string& payload, tm_backup_target& target);

// The line of the n-th file (from 1) of a backup: "MES ", n, ". ", the shown name, "#".
std::string tm_backup_file_line(int64_t n, const std::string& shown);
// The part of an archive file's path that the backup keeps: the last two folder components and
// the file name ("db/ts/ts.sqlite" of "/x/db/ts/ts.sqlite"); fewer when the path has fewer.
std::string tm_backup_kept_path(const std::string& file);
// Trailing CR and LF removed (a device as findfs prints it).
std::string tm_backup_trim_line_end(const std::string& text);
