// The pure texts of the configuration copies: the file name of a numbered copy, the number read
// back from a copy's name, the number of the next copy, the bound on how many copies are kept
// ("CONF_MAX_BACK" of "all.cfg") and how many of the oldest copies a save removes first.
//
// A copy is named by its number in at least six decimal digits with leading zeros followed by
// "conf.xml" (000013conf.xml). Pure functions: no file, no lock, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The copies kept when "CONF_MAX_BACK" is absent, and the bounds a stored value is held to.
constexpr int k_conf_max_back_default = 10;
constexpr int k_conf_max_back_min = 10;
constexpr int k_conf_max_back_max = 100;
// The most copies one save removes.
constexpr size_t k_conf_max_removed = 100;
// The most copies a listing takes.
constexpr size_t k_conf_max_listed = 1000;
// The largest number a copy's name is read as; a longer run of digits reads as 0.
constexpr int64_t k_conf_max_number = 999999999999LL;

// "%06" of number followed by "conf.xml"; a negative number counts as 0.
std::string tm_conf_copy_name(int64_t number);
// Whether a file name (no folder part) is one the copies listing takes: it ends with "conf.xml"
// and does not start with "." (the listing's pattern "*conf.xml" passes hidden files over).
bool tm_conf_copy_listed(const std::string& file_name);
// The number of a copy: the leading decimal digits of the path's last component (its name
// without extension read as a number); 0 without digits or above k_conf_max_number.
int64_t tm_conf_copy_number(const std::string& path);
// The number of the copy a save writes: the last remaining copy's number plus 1, or 1 when no
// copy remains (last_path empty). Never above k_conf_max_number + 1.
int64_t tm_conf_next_number(const std::string& last_path);
// "CONF_MAX_BACK" as the save uses it: below 10 counts as 10, above 100 as 100.
int tm_conf_max_back(int value);
// How many of the oldest copies a save removes when count copies exist and max_back are kept:
// while the count is at least max_back one more goes (so that the new copy makes max_back), at
// most k_conf_max_removed.
size_t tm_conf_copies_to_remove(size_t count, int max_back);

// The file name of a configuration check's log: log_file_name of the user's name, "_test_" and
// the time stamp, so that no user name ("../x", "a/b") can place the file outside the volatile
// log folder.
std::string tm_conf_check_log_file(const std::string& user, const std::string& stamp);
