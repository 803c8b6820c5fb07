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

}  // namespace tm_test
