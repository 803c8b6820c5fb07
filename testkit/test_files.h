// Whole files written and read by the tests with the C library alone, so that a test of the
// library's own file functions never checks them with themselves; folder listings, shell
// scripts the tests place as stubs, and the count of open descriptors. Called from the test
// thread.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace tm_test {

// Writes the bytes as the whole file (a failure fails the test).
inline void put_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wbe");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size()) << path;
  std::fclose(f);
}

// The file's bytes into out (emptied first); false when it cannot be opened.
inline bool read_file_into(const std::string& path, std::string& out) {
  out.clear();
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return false;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

// The file's bytes; "<missing>" when it cannot be opened (for comparing whole files).
inline std::string get_file(const std::string& path) {
  std::string out;
  return read_file_into(path, out) ? out : "<missing>";
}

// The file's bytes; empty when it cannot be opened (for looking into logs).
inline std::string read_file(const std::string& path) {
  std::string out;
  read_file_into(path, out);
  return out;
}

// The names in a folder (without "." and ".."); false when it cannot be read. A 32-bit program
// built without 64-bit file offsets gets EOVERFLOW here from a 64-bit host's folder offsets:
// callers then skip the check rather than fail.
inline bool list_dir(const std::string& dir, std::vector<std::string>& out) {
  out.clear();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  errno = 0;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  const bool ok = errno == 0;
  closedir(d);
  return ok;
}

// Writes an executable shell script: "#!/bin/sh", a line feed and body (a failure fails the
// test).
inline void write_script(const std::string& path, const std::string& body) {
  put_file(path, "#!/bin/sh\n" + body);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

// The descriptors the process has open now, the listing's own one included (so two counts
// compare alike); -1 when /proc/self/fd cannot be read.
inline int open_descriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace tm_test
