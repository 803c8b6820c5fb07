// The pure texts of the update and the backup: the package name as a C scan of its pattern
// reads it (blanks, signs, leading zeros and numbers beyond 32 bits never rebuild the same
// name), the suffix limit, both refusal texts byte for byte, the integrity answer, and the
// pieces of a backup target and of its file lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/tm_ws_update_text.h"

namespace {

const std::string k_base_name = "tm_vrox_RUT9XX_15801.tar.gz";

TEST(update_text, name_and_version_table) {
  struct row {
    std::string name;
    int32_t base;
    bool fits;
    bool newer;  // passes the version check too
    std::string suffix;
  };
  const std::string s100(100, 'x');
  const std::vector<row> rows = {
      {"tm_vrox_RUT9XX_15801.tar.gz", 15801, true, true, ""},
      {"tm_vrox_RUT9XX_15800.tar.gz", 15801, true, false, ""},
      {"tm_vrox_RUT9XX_15802.tar.gz", 15801, true, true, ""},
      {"tm_vrox_RUT9XX_15801_beta 2.tar.gz", 15801, true, true, "_beta 2"},
      {"tm_vrox_RUT9XX_15801q'x $(echo hi);y.tar.gz", 15801, true, true, "q'x $(echo hi);y"},
      {"tm_vrox_RUT9XX_-5.tar.gz", 15801, true, false, ""},
      {"tm_vrox_RUT9XX_2147483647.tar.gz", 15801, true, true, ""},
      {"tm_vrox_RUT9XX_-2147483648.tar.gz", 15801, true, false, ""},
      {"tm_vrox_RUT9XX_15801" + s100 + ".tar.gz", 15801, true, true, s100},
      // a suffix of 101 characters: the first 100 are read, the name does not rebuild
      {"tm_vrox_RUT9XX_15801" + s100 + "y.tar.gz", 15801, false, false, s100},
      // what "%d" takes but the rebuilt name does not have
      {"tm_vrox_RUT9XX_ 15801.tar.gz", 15801, false, false, ""},
      {"tm_vrox_RUT9XX_+15801.tar.gz", 15801, false, false, ""},
      {"tm_vrox_RUT9XX_015801.tar.gz", 15801, false, false, ""},
      {"tm_vrox_RUT9XX_-0.tar.gz", 15801, false, false, ""},
      // beyond 32 bits: not read at all
      {"tm_vrox_RUT9XX_2147483648.tar.gz", 15801, false, false, ""},
      {"tm_vrox_RUT9XX_99999999999999999999999.tar.gz", 15801, false, false, ""},
      // other endings and prefixes
      {"tm_vrox_RUT9XX_15801.tar", 15801, false, false, ""},
      {"tm_vrox_RUT9XX_15801_x.zip", 15801, false, false, "_x"},
      {"tm_vrox_RUT9XX_15801.tar.gz.tar.gz", 15801, false, false, ""},
      {"tm_vrox_RUT9XX_15801.tar.gz ", 15801, false, false, ""},
      {"tm_vrox_RUT9XX_.tar.gz", 15801, false, false, ""},
      {"tm_vrox_RUT9XX_x15801.tar.gz", 15801, false, false, ""},
      {"TM_vrox_RUT9XX_15801.tar.gz", 15801, false, false, ""},
      {"other.tar.gz", 15801, false, false, ""},
      {"", 15801, false, false, ""},
      // never a file of another folder, never cut by a NUL
      {"tm_vrox_RUT9XX_15801/x.tar.gz", 15801, false, false, "/x"},
      {std::string("tm_vrox_RUT9XX_15801\0x.tar.gz", 29), 15801, false, false,
       std::string("\0x", 2)},
  };
  for (const row& r : rows) {
    const tm_update_name n = tm_update_parse_name(r.name);
    EXPECT_EQ(n.fits, r.fits) << r.name;
    EXPECT_EQ(n.suffix, r.suffix) << r.name;
    const std::string error = tm_update_check_name(r.name, r.base);
    if (!r.fits)
      EXPECT_EQ(error, tm_update_name_error(r.base, r.suffix, r.name)) << r.name;
    else if (!r.newer)
      EXPECT_EQ(error, tm_update_version_error(r.base, r.name)) << r.name;
    else
      EXPECT_EQ(error, "") << r.name;
  }
}

TEST(update_text, refusal_texts_exact) {
  EXPECT_EQ(tm_update_check_name("tm_vrox_RUT9XX_15800.tar.gz", 15801),
            "ERR - Версия обновления должна быть больше 15801. Загружен файл: "
            "tm_vrox_RUT9XX_15800.tar.gz");
  EXPECT_EQ(tm_update_check_name("tm_vrox_RUT9XX_15801_x.zip", 15801),
            "ERR - Файл обновления должен иметь имя: tm_vrox_RUT9XX_15801.tar.gz или "
            "tm_vrox_RUT9XX_15801_x.tar.gz. Загружен файл: tm_vrox_RUT9XX_15801_x.zip");
  EXPECT_EQ(tm_update_check_name("pkg.tgz", 15900),
            "ERR - Файл обновления должен иметь имя: tm_vrox_RUT9XX_15900.tar.gz или "
            "tm_vrox_RUT9XX_15900.tar.gz. Загружен файл: pkg.tgz");
  EXPECT_EQ(tm_update_integrity_error("gzip: x: not in gzip format", k_base_name),
            "Ошибка: gzip: x: not in gzip format. Загружен файл: " + k_base_name);
}

TEST(update_text, test_output_as_reason) {
  struct row {
    std::string output, reason;
  };
  const std::vector<row> rows = {
      {"gzip: a: not in gzip format\n", "gzip: a: not in gzip format"},
      {"\ngzip: a: unexpected end of file\n", "gzip: a: unexpected end of file"},
      {"line 1\r\nline 2\r\n\r\n", "line 1\r\nline 2"},
      {std::string(1500, 'e'), std::string(1024, 'e')},
      // a cut through a character and bytes of another code page still give UTF-8
      {std::string(1023, 'e') + "\xd0\x96", std::string(1023, 'e') + "\xd0\xa0"},
      {"\xcf\xf0\xe8", "\xd0\x9f\xd1\x80\xd0\xb8"},
      {std::string("a\0b", 3), "a b"},
  };
  for (const row& r : rows) EXPECT_EQ(tm_update_test_output(r.output), r.reason) << r.output;
}

// What the update log shows of a name: no byte of it can end the line or start another.
TEST(update_text, log_text_of_a_name) {
  struct row {
    std::string text, logged;
  };
  const std::vector<row> rows = {
      {"tm_vrox_RUT9XX_15801.tar.gz", "tm_vrox_RUT9XX_15801.tar.gz"},
      {"a\nb\rc", "a?b?c"},
      {std::string("\0\x1f \x7f~", 5), "?? ?~"},
      {"\t\x1b[31mred", "??[31mred"},
      // UTF-8 and bytes above 0x7f stay as they are
      {"обновление \x80\xff", "обновление \x80\xff"},
      {"", ""},
  };
  for (const row& r : rows) EXPECT_EQ(tm_update_log_text(r.text), r.logged) << r.text;
}

TEST(update_text, backup_targets) {
  struct row {
    std::string payload;
    bool ok;
    std::string label, folder;
  };
  const std::vector<row> rows = {
      {"/", true, "", "/"},
      {"/mnt/save", true, "", "/mnt/save/"},
      {"/mnt/save/", true, "", "/mnt/save/"},
      {"USB", true, "USB", ""},
      {"USB/", true, "USB", ""},
      {"USB/arch/2026", true, "USB", "arch/2026/"},
      {"my 'disk' $(x);y/arch", true, "my 'disk' $(x);y", "arch/"},
      {"/a/..b/c", true, "", "/a/..b/c/"},
      {"", false, "", ""},
      {"/a/../etc", false, "", ""},
      {"USB/..", false, "", ""},
      {"../x", false, "", ""},
      {std::string("/a\0b", 4), false, "", ""},
  };
  for (const row& r : rows) {
    tm_backup_target t;
    t.label = "unchanged";
    EXPECT_EQ(tm_backup_parse_target(r.payload, t), r.ok) << r.payload;
    if (!r.ok) {
      EXPECT_EQ(t.label, "unchanged") << r.payload;
      continue;
    }
    EXPECT_EQ(t.label, r.label) << r.payload;
    EXPECT_EQ(t.folder, r.folder) << r.payload;
  }
}

TEST(update_text, backup_file_lines) {
  struct row {
    std::string file, kept;
  };
  const std::vector<row> rows = {
      {"/x/db/ts/ts.sqlite", "db/ts/ts.sqlite"},
      {"/a/b/x/db/ti/ti261227060000_long.sqlite", "db/ti/ti261227060000_long.sqlite"},
      {"/ts/ts.sqlite", "ts/ts.sqlite"},
      {"/ts.sqlite", "ts.sqlite"},
      {"ts.sqlite", "ts.sqlite"},
      {"db/ts/ts.sqlite", "db/ts/ts.sqlite"},
  };
  for (const row& r : rows) EXPECT_EQ(tm_backup_kept_path(r.file), r.kept) << r.file;
  EXPECT_EQ(tm_backup_file_line(12, "db/ts/ts.sqlite"), "MES 12. db/ts/ts.sqlite#");
  EXPECT_EQ(tm_backup_trim_line_end("/dev/sda1\r\n"), "/dev/sda1");
  EXPECT_EQ(tm_backup_trim_line_end("/dev/a b\n\n"), "/dev/a b");
  EXPECT_EQ(tm_backup_trim_line_end("\r\n"), "");
}

}  // namespace
