// Looking into texts the code under test wrote: how often a part occurs, and the lines of a log
// file without their time stamps. Called from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "testkit/test_files.h"

namespace tm_test {

// How often part occurs in text, overlapping occurrences counted.
inline size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The lines of a log file (every line begins with a line feed and a 21-character time stamp),
// each without its line feed and time stamp, so starting with the tag (" | MES | ..."). A text
// that does not begin with a line feed fails the test: the lines would be cut wrongly. An absent
// file has no lines.
inline std::vector<std::string> log_lines(const std::string& path) {
  const std::string text = read_file(path);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    EXPECT_EQ(text[at], '\n') << path << " at " << at;
    size_t next = text.find('\n', at + 1);
    if (next == std::string::npos) next = text.size();
    const std::string line = text.substr(at + 1, next - at - 1);
    out.push_back(line.size() > 21 ? line.substr(21) : line);
    at = next;
  }
  return out;
}

}  // namespace tm_test
