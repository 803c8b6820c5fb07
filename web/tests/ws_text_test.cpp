// The pure texts of the web server, without a server, a store or a file: cutting an output
// into frames and counting its characters, the request shown in a log, the first message of a
// websocket connection, cookies, URLs, MIME types, script strings and login pages, the login
// message, and session ids (digest, file name, user, the stored list). The big-endian cross
// build runs these too: the digests are checked against known SHA-256 values.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "web/tm_ws_text.h"

namespace {

// ---- Moved unchanged from the server, users and sessions tests --------------------------------

TEST(ws_frames, piece_length_cuts_at_a_character_boundary) {
  const std::string ya = "\xD1\x8F";          // a two-byte character
  const std::string euro = "\xE2\x82\xAC";    // a three-byte character
  std::string ya_run;
  for (int i = 0; i < 2100; ++i) ya_run += ya;
  struct row {
    std::string text;
    size_t expected;
  };
  const std::vector<row> rows = {
      {std::string(5000, 'a'), 4080},
      {std::string(4080, 'a'), 4080},
      {std::string(100, 'a'), 100},
      {std::string(), 0},
      // the last byte of the piece is the second byte of a two-byte character
      {std::string(4078, 'a') + ya + std::string(900, 'b'), 4078},
      // the last byte of the piece is a lead byte
      {std::string(4079, 'a') + ya + std::string(900, 'b'), 4079},
      // the piece ends in the middle of a three-byte character
      {std::string(4078, 'a') + euro + std::string(900, 'b'), 4078},
      {std::string(4077, 'a') + euro + std::string(900, 'b'), 4077},
      {ya_run, 4078},
      // no lead byte at all: not UTF-8, cut at the limit
      {std::string(5000, '\x80'), 4080},
  };
  for (const row& r : rows) {
    const size_t n = tm_ws_piece_length(r.text, 4080);
    EXPECT_EQ(n, r.expected) << "size " << r.text.size();
    if (r.expected < r.text.size() && r.text[0] != '\x80') {
      // what stays starts with a whole character
      EXPECT_NE(static_cast<unsigned char>(r.text[n]) & 0xC0, 0x80);
    }
  }
}

TEST(ws_frames, request_text_in_the_log_is_short_and_hides_the_session_id) {
  const std::string id = "admin_0123456789abcdef0123456789abcdef";
  struct row {
    std::string request, expected;
  };
  const std::vector<row> rows = {
      {"abc#", "[4] abc#"},
      {std::string(81, 'a'), "[81] " + std::string(40, 'a')},
      {id + "*x", "[" + std::to_string(id.size() + 2) + "] " + tm_ws_session_digest(id) + "*x"},
      {"id*pw\r\n\x01x", "[9] " + tm_ws_session_digest("id") + "*pw???x"},
      {"a\x7f" "b", "[3] a?b"},
      {"", "[0] "},
  };
  for (const row& r : rows) EXPECT_EQ(tm_ws_loggable_request(r.request), r.expected) << r.request;
  EXPECT_EQ(tm_ws_loggable_request(id + "*secret").find(id), std::string::npos);
}

TEST(ws_http_helpers, cookies_urls_mime_and_pages) {
  struct cookie_row {
    std::string header;
    std::map<std::string, std::string> expected;
  };
  const std::vector<cookie_row> cookies = {
      {"conf_sess=admin_ab; x=1", {{"conf_sess", "admin_ab"}, {"x", "1"}}},
      {"  a = b ;flag", {{"a", " b "}, {"flag", ""}}},
      {"a=1; a=2", {{"a", "2"}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"", {}},
  };
  for (const auto& r : cookies) EXPECT_EQ(tm_ws_parse_cookies(r.header), r.expected) << r.header;

  struct pair_row {
    std::string in, out;
  };
  const std::vector<pair_row> urls = {
      {"/a%20b", "/a b"},       {"%D1%8F", "\xD1\x8F"}, {"%2e%2E/", "../"},
      {"100%", "100%"},         {"%4", "%4"},           {"%zz", "%zz"},
      {"a%00b", std::string("a\0b", 3)},
  };
  for (const auto& r : urls) EXPECT_EQ(tm_ws_url_decode(r.in), r.out) << r.in;

  const std::vector<pair_row> mimes = {
      {"/x/a.ico", "image/x-icon"},   {"a.svg", "image/svg+xml"}, {"a.gif", "image/gif"},
      {"a.xml", "text/xml"},          {"a.js", "application/javascript"},
      {"a.html", "text/html"},        {"a.css", "text/css"},      {"a.cfg", "text/plain"},
      {"a.dat", "text/plain"},        {"a.log", "text/plain"},    {"a.gz", "application/gzip"},
      {"a.zip", "application/zip"},   {"a.wav", "audio/wav"},     {"a.mp3", "audio/mpeg"},
      {"a.midi", "audio/midi"},       {"a.png", ""},              {"/dir.js/file", ""},
      {"a.tar.gz", "application/gzip"},
  };
  for (const auto& r : mimes) EXPECT_EQ(tm_ws_mime_type(r.in), r.out) << r.in;

  struct page_row {
    std::string page;
    bool ok;
  };
  const std::vector<page_row> pages = {
      {"conf.html", true},          {"client.html", true},       {"my-page_2.html", true},
      {"conf.js", false},           {".html", false},            {"../conf.html", false},
      {"a/conf.html", false},       {"x');alert(1);('.html", false},
      {"javascript:x.html", false}, {"", false},
  };
  for (const auto& r : pages) EXPECT_EQ(tm_ws_page_name_ok(r.page), r.ok) << r.page;

  // nothing in a script string can end it
  const std::string s = tm_ws_script_string("a'b\\c</script>\xD1\x8F");
  EXPECT_EQ(s.front(), '\'');
  EXPECT_EQ(s.back(), '\'');
  EXPECT_EQ(s.substr(1, s.size() - 2).find_first_of("'\\<>\"\n"), s.substr(1, s.size() - 2).find("\\x"));
  EXPECT_EQ(s.find("</script>"), std::string::npos);
}

TEST(users_parse, login_and_first_pair) {
  struct login_row {
    const char* text;
    int expected;
    const char* user;
    const char* hash;
    int client;
  };
  const std::vector<login_row> rows = {
      {"user=bob\nhash=abc\nclient=1", 1, "bob", "abc", 1},
      {"hash=abc\r\nuser=bob", 1, "bob", "abc", 0},
      {"client=99999999999999999999", 1, "", "", 2147483647},
      {"client=-99999999999999999999", 1, "", "", -2147483647 - 1},
      {"client=x", 1, "", "", 0},
      {"", 0, "keep", "keep", 7},
      {"#user=bob\n\n", 0, "keep", "keep", 7},
  };
  for (const login_row& r : rows) {
    std::string user = "keep", hash = "keep";
    int client = 7;
    EXPECT_EQ(tm_users_parse_login(r.text, user, hash, client), r.expected) << r.text;
    EXPECT_EQ(user, r.user) << r.text;
    EXPECT_EQ(hash, r.hash) << r.text;
    EXPECT_EQ(client, r.client) << r.text;
  }

  struct pair_row {
    const char* text;
    int expected;
    const char* key;
    const char* value;
  };
  const std::vector<pair_row> pairs = {
      {"b=2\na=1", 1, "a", "1"},
      {"only", 1, "only", ""},
      {"k=v=w", 1, "k", "v=w"},
      {"", 0, "", ""},
      {"#c=1", 0, "", ""},
  };
  for (const pair_row& r : pairs) {
    std::string key, value;
    EXPECT_EQ(tm_users_parse_first_pair(r.text, key, value), r.expected) << r.text;
    EXPECT_EQ(key, r.key) << r.text;
    EXPECT_EQ(value, r.value) << r.text;
  }
}

TEST(session_file_name, keeps_safe_bytes_and_escapes_the_rest) {
  struct row {
    std::string id, name;
  };
  const std::vector<row> rows = {
      {"admin_0123abcdefABCDEF", "admin_0123abcdefABCDEF"},
      {"../x", "-2E-2E-2Fx"},
      {"..", "-2E-2E"},
      {"a/b", "a-2Fb"},
      {"a-2Fb", "a-2D2Fb"},  // "-" is escaped, so it cannot pass for an escape
      {"a b\\c", "a-20b-5Cc"},
      {std::string("n\0l", 3), "n-00l"},
      {"\xd0\x98", "-D0-98"},
      {"", "-"},
  };
  std::set<std::string> names;
  for (const row& r : rows) {
    const std::string name = tm_ws_session_file_name(r.id);
    EXPECT_EQ(name, r.name) << r.id;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                     "0123456789_-"),
              std::string::npos)
        << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), rows.size());

  // A long user name in Cyrillic would escape past a file name's 255 bytes: it gets the
  // digest form, distinct for distinct ids.
  std::string user;
  for (int i = 0; i < 40; ++i) user += "\xd0\x98";
  const std::string a = tm_ws_session_file_name(user + "_0123456789abcdef0123456789abcdef");
  const std::string b = tm_ws_session_file_name(user + "_0123456789abcdef0123456789abcdee");
  EXPECT_LE(a.size(), 255u);
  EXPECT_EQ(a.compare(0, 2, "-S"), 0) << a;
  EXPECT_NE(a, b);
}

// ---- Frames ----------------------------------------------------------------------------------

TEST(ws_frames, char_count_counts_every_byte_but_continuation_bytes) {
  struct row {
    std::string text;
    size_t expected;
  };
  const std::vector<row> rows = {
      {"", 0},
      {"OK", 2},
      {"\xD1\x8F\xD0\xB1", 2},                       // two two-byte characters
      {"a\xE2\x82\xAC" "b", 3},                      // a three-byte character between ASCII
      {"\xF0\x9F\x98\x80", 1},                       // a four-byte character
      {std::string("a\0b", 3), 3},                   // NUL is a character like any other
      {"\x80\x80\xBF", 0},                           // continuation bytes alone count nothing
      {"\xFF\xFE", 2},                               // bytes that are never UTF-8 count one each
      {"\xD1", 1},                                   // a lead byte cut off its character
  };
  for (const row& r : rows) EXPECT_EQ(tm_ws_char_count(r.text), r.expected) << r.text.size();
}

// A text cut at a byte limit loses only the character the cut went through; whole characters
// and bytes that are no UTF-8 are never touched.
TEST(ws_frames, drop_cut_sequence_drops_only_a_character_cut_at_the_end) {
  struct row {
    std::string text, expected;
  };
  const std::vector<row> rows = {
      {"", ""},
      {"abc", "abc"},
      {"a\xD0\x96", "a\xD0\x96"},                        // a whole two-byte letter
      {"a\xD0", "a"},                                     // its lead byte alone
      {"\xD0", ""},
      {"\xD0\x96\xD0", "\xD0\x96"},
      {"a\xE2\x82\xAC", "a\xE2\x82\xAC"},                // a whole three-byte character
      {"a\xE2\x82", "a"},
      {"a\xE2", "a"},
      {"a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},        // a whole four-byte character
      {"a\xF0\x9F\x98", "a"},
      {"a\xF0\x9F", "a"},
      // no UTF-8: stray continuation bytes, bytes never used, too many continuation bytes
      {"a\x80", "a\x80"},
      {"\x80\x80\x80\x80", "\x80\x80\x80\x80"},
      {"a\xFF", "a\xFF"},
      {"a\xF8\x80", "a\xF8\x80"},
      {"a\xC3\xA9\x80", "a\xC3\xA9\x80"},
      {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80\x80"},
  };
  for (const row& r : rows) {
    std::string text = r.text;
    tm_ws_drop_cut_sequence(text);
    EXPECT_EQ(text, r.expected) << "size " << r.text.size();
  }
}

// For every small limit and every text built of characters of one to four bytes, the cut is
// never longer than the limit or the text, never zero for a text and a limit, and never splits a
// character when the limit can hold one (four bytes).
TEST(ws_frames, piece_length_never_splits_a_character_for_any_small_limit) {
  const std::vector<std::string> chars = {"a", "\xD1\x8F", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::vector<std::string> texts;
  for (const std::string& a : chars)
    for (const std::string& b : chars)
      for (const std::string& c : chars) texts.push_back(a + b + c + a + c);
  for (const std::string& text : texts) {
    for (size_t max = 0; max <= text.size() + 1; ++max) {
      const size_t n = tm_ws_piece_length(text, max);
      SCOPED_TRACE("size " + std::to_string(text.size()) + " max " + std::to_string(max));
      EXPECT_LE(n, max);
      EXPECT_LE(n, text.size());
      if (max > 0) {
        EXPECT_GT(n, 0u);
      }
      if (max >= text.size()) {
        EXPECT_EQ(n, text.size());
      }
      if (max >= 4 && n < text.size()) {
        EXPECT_NE(static_cast<unsigned char>(text[n]) & 0xC0, 0x80) << "cut inside a character";
      }
    }
  }
  // Pieces taken one after the other give the text back whole, in whole characters.
  std::string text;
  for (int i = 0; i < 300; ++i) text += chars[static_cast<size_t>(i) % chars.size()];
  std::string joined;
  std::string rest = text;
  int pieces = 0;
  while (!rest.empty() && pieces < 10000) {
    const size_t n = tm_ws_piece_length(rest, 7);
    ASSERT_GT(n, 0u);
    joined += rest.substr(0, n);
    rest.erase(0, n);
    if (!rest.empty()) {
      EXPECT_NE(static_cast<unsigned char>(rest[0]) & 0xC0, 0x80) << pieces;
    }
    ++pieces;
  }
  EXPECT_EQ(joined, text);
}

// ---- The first message -----------------------------------------------------------------------

TEST(ws_first_message, waits_refuses_or_gives_the_id_and_the_rest) {
  struct row {
    std::string request;
    int expected;
    std::string id;
    size_t rest;
  };
  const std::string id = "admin_0123456789abcdef0123456789abcdef";
  const std::vector<row> rows = {
      {"", 0, "", 0},
      {"admin_01", 0, "", 0},                       // an id still coming
      {std::string(80, 'a'), 0, "", 0},             // 80 bytes without "*": more may come
      {std::string(81, 'a'), -1, "", 0},            // 81 bytes without "*": not the protocol
      {"abc#", -1, "", 0},                          // a frame header before any id
      {id + "*", 1, id, id.size() + 1},
      {id + "*GET#x*y", 1, id, id.size() + 1},      // the first "*" ends the id
      {"*x", 1, "", 1},                             // an empty id is for the table to refuse
      {"a#b*c", 1, "a#b", 4},                       // once "*" is there, "#" is part of the id
      {std::string(200, 'b') + "*", 1, std::string(200, 'b'), 201},
  };
  for (const row& r : rows) {
    std::string got_id = "unset";
    size_t got_rest = 999;
    EXPECT_EQ(tm_ws_first_message(r.request, got_id, got_rest), r.expected) << r.request;
    if (r.expected == 1) {
      EXPECT_EQ(got_id, r.id) << r.request;
      EXPECT_EQ(got_rest, r.rest) << r.request;
    } else {
      EXPECT_EQ(got_id, "unset") << r.request;
      EXPECT_EQ(got_rest, 999u) << r.request;
    }
  }
}

// ---- Session ids -----------------------------------------------------------------------------

// Known SHA-256 values: a digest computed with the wrong byte order (the big-endian target) or a
// wrong padding at a block boundary would differ.
TEST(session_ids, digest_is_the_first_eight_digits_of_the_sha256) {
  struct row {
    std::string id, digest;
  };
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  const std::vector<row> rows = {
      {"abc", "ba7816bf"},
      {"", "e3b0c442"},
      {std::string(1000, 'a'), "41edece4"},
      {all_bytes, "40aff2e9"},
  };
  for (const row& r : rows) EXPECT_EQ(tm_ws_session_digest(r.id), r.digest) << r.id.size();
}

TEST(session_ids, a_long_file_name_is_the_whole_sha256_of_the_id) {
  std::string user;
  for (int i = 0; i < 40; ++i) user += "\xd0\x98";
  EXPECT_EQ(tm_ws_session_file_name(user + "_0123456789abcdef0123456789abcdef"),
            "-S5cb7605e5c6962659dff2074ec4fa6d8db095fa9b8818bbe2c6f8acfee29574b");
  // 200 escaped bytes are still written out; one byte more takes the digest form
  EXPECT_EQ(tm_ws_session_file_name(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(tm_ws_session_file_name(std::string(66, '.') + "ab"), [] {
    std::string n;
    for (int i = 0; i < 66; ++i) n += "-2E";
    return n + "ab";
  }());
  EXPECT_EQ(tm_ws_session_file_name(std::string(67, '.')).compare(0, 2, "-S"), 0);
}

TEST(session_ids, the_user_of_an_id_is_the_text_before_its_last_underscore) {
  struct row {
    std::string id, user;
  };
  const std::vector<row> rows = {
      {"admin_x_" + std::string(32, '0'), "admin_x"},
      {"admin_" + std::string(32, '0'), "admin"},
      {"nouser", ""},
      {"_abc", ""},
      {"a_", "a"},
      {"", ""},
      {"\xd0\x98\xd0\xb2_1", "\xd0\x98\xd0\xb2"},
  };
  for (const row& r : rows) EXPECT_EQ(tm_ws_session_id_user(r.id), r.user) << r.id;
}

TEST(session_ids, the_stored_list_splits_at_crlf_and_skips_empty_lines) {
  struct row {
    std::string text;
    std::vector<std::string> ids;
  };
  const std::vector<row> rows = {
      {"", {}},
      {"\r\n\r\n", {}},
      {"a_1\r\nb_2\r\n", {"a_1", "b_2"}},
      {"b_2\r\nb_2\r\n\r\n\r\na_1", {"b_2", "b_2", "a_1"}},  // file order; a last id without CRLF
      {"x_1\ny_2\r\n", {"x_1\ny_2"}},                       // a lone LF is part of an id
      {"x_1\r", {"x_1\r"}},                                 // so is a lone CR at the end
      {"a\r\r\nb", {"a\r", "b"}},
      {std::string("n\0l\r\n", 5), {std::string("n\0l", 3)}},
  };
  for (const row& r : rows) EXPECT_EQ(tm_ws_sess_ids(r.text), r.ids) << r.text;
}

}  // namespace
