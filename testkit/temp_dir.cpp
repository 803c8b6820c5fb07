/*
 * Makes a uniquely named folder and later deletes it from the bottom up.
 */
#include "testkit/temp_dir.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tm_test {

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/tm_test_XXXXXX";
  // mkdtemp overwrites the X's in place, so pattern then holds the real name.
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  path_ = pattern + "/";
}

temp_dir::~temp_dir() { remove_tree(path_); }

namespace {
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  std::remove(path);
  // Zero keeps nftw walking even after a failed remove.
  return 0;
}
}  // namespace

void remove_tree(const std::string& path) {
  // FTW_DEPTH visits contents before their folder, which must be empty to be removed.
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace tm_test
