// Whole files written and read by the tests with the C library alone, so that a test of the
// library's own file functions never checks them with themselves. Called from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

}  // namespace tm_test
