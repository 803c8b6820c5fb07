// Texts of the command sub-protocol "tm_send": the frame of a command, the "#"-ended fields of
// its payload, the names a request may give, and the cleaning of a log tail before it is shown
// live. Pure functions, no state: any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// How far a frame has arrived. A frame is: session id, "*", command word, "$", the payload
// length in decimal, "#", the payload.
enum class tm_send_frame_state {
  waiting_header,   // the word or the length is not complete yet
  waiting_payload,  // word and length read; fewer payload bytes than announced so far
  complete,         // at least the announced number of payload bytes is there
  invalid,          // no valid frame can follow: the connection closes
};

struct tm_send_frame {
  tm_send_frame_state state = tm_send_frame_state::waiting_header;
  std::string word;
  int64_t length = 0;      // the announced payload length (0..k_send_max_length)
  size_t payload_pos = 0;  // index of the first payload byte (just behind the "#")
  size_t arrived = 0;      // payload bytes present
};

// The longest announced length the frame accepts at all (what a length field may hold; the
// caller bounds payloads further).
constexpr int64_t k_send_max_length = INT64_C(0x3FFFFFFFFFFFFFFF);
// The most bytes between the "*" and the "#" ending the length: a header longer than that is
// not a command.
constexpr size_t k_send_max_header = 256;

// Reads the frame in text from pos (just behind the "*" of the session id). The word runs to
// the first "$" after pos; the length from that "$" to the first "#" of the whole text. Invalid:
// a "#" before that "$" (or before pos), a length that is empty, negative, not decimal or above
// k_send_max_length, a header above k_send_max_header bytes.
tm_send_frame tm_send_parse_frame(const std::string& text, size_t pos);


// The field from pos up to the next "#" before end (end clamped to the text's size): field set,
// pos moved behind the "#" and true; false (nothing moved) when no "#" follows before end.
bool tm_send_next_field(const std::string& text, size_t& pos, size_t end, std::string& field);

// True when a name from a request names no parent folder (none of its "/"-separated components
// is "..") and holds no NUL byte (a path ends at the first NUL for the file functions, so the
// name checked would not be the file opened).
bool tm_send_name_safe(const std::string& name);
// A name that stays one file name directly inside its folder: not empty, no "/", and safe as
// above.
bool tm_send_plain_name(const std::string& name);
// Whether text begins with prefix.
bool tm_send_starts_with(const std::string& text, const char* prefix);

// A tail cut from the end of a log file as the live view shows it: NUL bytes become "#"; when
// the first line (up to the first LF) is not valid UTF-8 it is dropped, up to that LF (the cut
// went through a character); byte runs that are not UTF-8 are converted from CP1251. A tail
// without any LF gives the empty text (nothing is sent).
std::string tm_send_clean_log_tail(const std::string& tail);

// The backup progress figure: done files of count are copied already; remaining and total are
// the pages of the file being copied (remaining taken within 0..total). The percentage
// done*100/count + (total-remaining)*100/total/count, in integer arithmetic (done taken at most
// count, the result at most 100); -1 when count or total is 0 or below, count is above 2^40, or done is below 0 (no
// figure to show).
int64_t tm_send_backup_percent(int64_t done, int64_t count, int remaining, int total);
