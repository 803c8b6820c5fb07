// The server texts and messages a test program compares against: written into a temporary
// folder and loaded into the process-wide tables, once, from a test environment's SetUp. The
// wording is each test's own (the text files are data of the installation).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testkit/temp_dir.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"

namespace tm_test {

// Loads cfg_text as the server texts ("svr_RU.cfg") and, when json_text is not empty, as the
// messages ("svr_RU.json"), both for "RU", from files in dir; a failure fails the test.
inline void load_server_texts(const temp_dir& dir, const std::string& cfg_text,
                              const std::string& json_text = std::string()) {
  const std::string cfg = dir.file("svr_RU.cfg");
  ASSERT_EQ(xqKIT::xq_file_write_str(cfg, cfg_text, false), 1) << cfg;
  ASSERT_EQ(xqKIT::xq_svr_locstr().load("RU", cfg), 1);
  if (json_text.empty()) return;
  const std::string json = dir.file("svr_RU.json");
  ASSERT_EQ(xqKIT::xq_file_write_str(json, json_text, false), 1) << json;
  std::string errors;
  ASSERT_EQ(xqKIT::xq_svr_locmes().load_json("RU", json, errors), 1) << errors;
}

// Loads cfg_text as the server texts for its lifetime and then loads back the texts it found,
// language code included, so a test of missing texts leaves the texts of its program's test
// environment to the tests that run after it. The texts found are written back as lines that
// read as the same table: a text with line feeds as its continuation lines.
class scoped_server_texts {
public:
  explicit scoped_server_texts(const std::string& cfg_text)
      : saved_(xqKIT::xq_svr_locstr().table()), lang_(xqKIT::xq_svr_locstr().lang()) {
    load(cfg_text);
  }
  ~scoped_server_texts() {
    // The comment line keeps the file non-empty, so the load also restores the language code.
    std::string text = "# restored\n";
    for (const auto& entry : saved_) {
      std::string value = entry.second;
      for (size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + 2))
        value.insert(at + 1, "\\");
      text += entry.first + "=" + value + "\n";
    }
    load(text);
  }
  scoped_server_texts(const scoped_server_texts&) = delete;
  scoped_server_texts& operator=(const scoped_server_texts&) = delete;

private:
  void load(const std::string& text) {
    const std::string cfg = dir_.file("svr_" + lang_ + ".cfg");
    EXPECT_EQ(xqKIT::xq_file_write_str(cfg, text, false), 1) << cfg;
    EXPECT_EQ(xqKIT::xq_svr_locstr().load(lang_.c_str(), cfg), 1) << cfg;
  }

  temp_dir dir_;
  const xqKIT::xq_str_map saved_;
  const std::string lang_;
};

}  // namespace tm_test
