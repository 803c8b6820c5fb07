// The texts of the web server that need neither the network library nor any store: how an
// output is cut into frames and counted, how a request is shown in a log, the cookies and URLs
// of an HTTP request, the MIME types and login pages, the login message, the first message of a
// websocket connection, and the session ids (their digest, their file names, the user they
// name, the stored list of them).
//
// Every function here works on the bytes it is given and never reads past them; none keeps
// state, none logs. The web server, its session table and its users store call them, and so do
// the tests and the fuzz target of this library.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// ---- Frames ----------------------------------------------------------------------------------

// How many bytes of text, at most max, go into one frame: the whole text when it fits; max
// when the last byte of those max is ASCII; else the piece ends just before the lead byte of
// the character that last byte belongs to (max again when there is no lead byte: not UTF-8).
size_t tm_ws_piece_length(const std::string& text, size_t max);

// Drops a UTF-8 character that a cut at the end of text left incomplete: when the last bytes
// are a lead byte followed by fewer continuation bytes than it announces, text ends before that
// lead byte. Anything else (an ASCII or whole last character, bytes that are no UTF-8 at all)
// stays as it is. For texts read up to a byte limit, so that the limit alone never makes them
// invalid.
void tm_ws_drop_cut_sequence(std::string& text);

// The number of UTF-8 characters of text (continuation bytes are not counted).
size_t tm_ws_char_count(const std::string& text);

// ---- Requests in logs ------------------------------------------------------------------------

// A received text as a log may show it: its length, then at most its first 40 bytes, with what
// stands before a "*" (a session id) replaced by the id's digest and control bytes as "?".
std::string tm_ws_loggable_request(const std::string& request);

// ---- The first message of a websocket connection ---------------------------------------------

// The first message is the session id, "*", then the request. With the text gathered so far:
// 1 when it holds the "*" (id := the text before it, rest := the position after it); 0 while
// more may come (no "*" yet, under 81 bytes and no "#"); -1 when it cannot be the protocol
// (no "*" in 81 bytes or more, or a "#" before any "*"). id and rest are set only for 1.
int tm_ws_first_message(const std::string& request, std::string& id, size_t& rest);

// ---- HTTP ------------------------------------------------------------------------------------

// The cookies of a "Cookie" header: name=value pieces split at ";", names without the blanks
// around them, values as they are (a piece without "=" has an empty value; a piece without a
// name is skipped; a later piece of the same name wins).
std::map<std::string, std::string> tm_ws_parse_cookies(const std::string& header);
// Percent escapes "%HH" (either case) become their byte; a "%" that does not start a complete
// escape is kept as it is.
std::string tm_ws_url_decode(const std::string& text);
// The MIME type of a file name by its extension; empty when unknown.
std::string tm_ws_mime_type(const std::string& path);
// A text as a single-quoted script string: every byte that is not a letter, digit or one of
// "_-.: =;/" is written as \xHH (bytes of UTF-8 texts included), so nothing ends the string or
// the script.
std::string tm_ws_script_string(const std::string& text);
// The page a login by URI leads to when it is a plain page name ending ".html".
bool tm_ws_page_name_ok(const std::string& page);

// ---- Login texts -----------------------------------------------------------------------------

// The login message as key=value lines: user, hash and client ("client" decimal as atoi reads
// it, clamped to the int range; 0 when missing). 1 when the text gave at least one key, else 0
// (outputs untouched).
int tm_users_parse_login(const std::string& text, std::string& user, std::string& hash,
                         int& client);
// The first key (in key order) and its value of the text read as key=value lines; 0 when
// there is none (outputs untouched).
int tm_users_parse_first_pair(const std::string& text, std::string& key, std::string& value);

// ---- Session ids -----------------------------------------------------------------------------

// The text a session id is named by in logs: the first 8 hexadecimal digits of its SHA-256.
std::string tm_ws_session_digest(const std::string& id);

// The name of a file made for a session, safe to put in a folder: letters, digits and "_" of
// the id are kept, every other byte ("-" included) becomes "-" and two upper-case hex digits,
// so the name never holds "/" or "." and different ids give different names; the empty id
// gives "-". A name that would pass 200 bytes (a long user name in Cyrillic) is "-S" and the
// SHA-256 of the id in hex instead. Used for the session's file in the local folder.
std::string tm_ws_session_file_name(const std::string& id);

// The user an id names when no record says otherwise: the text before its last "_", so that a
// user name with "_" in it stays whole; empty when there is none.
std::string tm_ws_session_id_user(const std::string& id);

// The ids of a stored session list ("sess": every id followed by "\r\n"), split at "\r\n", in
// the order they stand; empty pieces are left out (a last id without "\r\n" counts).
std::vector<std::string> tm_ws_sess_ids(const std::string& text);
