// The texts of the live data sub-protocol "tm_data" that need no engine: how a value, its
// status and a text are written into a reply, and how the client's requests are read.
//
// The request reader walks the JSON objects the client sent and reports what they ask for
// through a handler, so the connection (and the fuzz target) decide what to do with it. An
// object cut by the end of the text is not an error: the reader says where it began, and the
// connection keeps that tail until the rest arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- Values and status letters ---------------------------------------------------------------

// A value as a reply writes it: NaN or an infinite value the JSON string "NaN" (quotes
// included); a measurement (type 1 or 2) rounded half away from zero to its precision (0..9,
// outside values are brought into that range) and written with that many decimals; any other
// value with six decimals less its trailing zeros and a trailing point. A zero never shows a
// minus sign.
std::string tm_data_value_text(double value, int type, int precision);
// The same text appended to out.
void tm_data_append_value(std::string& out, double value, int type, int precision);

// Appends the value as printf's "%.<decimals>f" writes it, byte for byte (the exact binary
// value rounded to that many decimals, ties to even). Decimals 0..9 of a value whose scaled
// whole number fits 64 bits are written without printf; anything else goes through it.
void tm_data_append_fixed(std::string& out, double value, int decimals);

// The status letters of a status word: letter i of "vpcdhnofrbs" for each of the bits 0..10
// that is set, in bit order; the other bits have no letter.
std::string tm_data_status_letters(uint32_t status);
void tm_data_append_status_letters(std::string& out, uint32_t status);
// The status bits of the letters of the same table; other characters are ignored.
uint32_t tm_data_status_bits(const std::string& letters);

// ---- JSON texts ------------------------------------------------------------------------------

// The length of the valid UTF-8 sequence that starts at text[pos] (1 for ASCII); 0 when the
// byte there starts none (a stray continuation byte, an overlong form, a surrogate, a code
// point past U+10FFFF, a sequence cut by the end) or pos is past the end.
size_t tm_data_utf8_length(const std::string& text, size_t pos);

// Appends the text as a JSON string (in double quotes): quote, backslash and every control
// character escaped; valid UTF-8 sequences as they are, every other byte as \u00XX (the
// character of that code), so the result is valid UTF-8 whatever bytes the text holds.
void tm_data_json_string(std::string& out, const std::string& text);
std::string tm_data_json_string(const std::string& text);

// The number of a value text of a "set" element (leading blanks allowed, the rest after the
// number ignored, an empty text 0). False when the text holds no finite number.
bool tm_data_value_number(const std::string& text, double& out);

// ---- Requests ------------------------------------------------------------------------------

// What the client's objects ask for, in the order they come.
class tm_data_request_handler {
public:
  virtual ~tm_data_request_handler() = default;
  // Key "OK": the client is ready for the next reply.
  virtual void on_ok() {}
  // One text of the "cvit" array.
  virtual void on_cvit(const std::string& ident) { (void)ident; }
  // "vls" of a "set" object begins.
  virtual void on_set_begin() {}
  // One element [name, value, status letters] of "vls" (missing parts empty), with the
  // command letters of "cmd" read so far in the same object.
  virtual void on_set_element(const std::string& cmd, const std::string& name,
                              const std::string& value, const std::string& status) {
    (void)cmd;
    (void)name;
    (void)value;
    (void)status;
  }
  // The "set" object ended (not called when it was malformed).
  virtual void on_set_end() {}
  // One name of a "VRs" array, then the end of that array.
  virtual void on_watch(const std::string& name) { (void)name; }
  virtual void on_watch_end() {}
};

// What a read of the request text did.
struct tm_data_read_result {
  int objects = 0;        // complete objects handled
  size_t kept_from = 0;   // the unread tail begins here (text size: nothing to keep)
  bool malformed = false; // an object was malformed: the rest of the text is dropped
  std::string error;      // then the reader's message with its position
};

// The most objects handled in one read; the text behind them is dropped.
constexpr int k_data_max_objects = 50;
// Longer names and values are cut to these sizes.
constexpr int k_data_name_size = 50;
constexpr int k_data_value_size = 1024;

// How far the search for the end of a kept object got: the next round goes on from there
// instead of scanning a large kept tail from its start again.
struct tm_data_scan {
  size_t pos = 0;       // from the start of the kept tail; 0: nothing scanned yet
  int depth = 0;        // braces open at pos
  bool quoted = false;  // pos is inside a quoted text
};

// Reads up to max_objects JSON objects from the text and reports them to the handler. The
// text before an object's "{" is passed over. An object the text ends in gives kept_from at
// its "{" (the connection keeps that tail for the next round). A malformed object ends the read
// with its message. Never reads past the text.
// With scan: when scan->pos is not 0 the text is a kept tail (from its "{") with bytes behind
// it, and the search for its end goes on where the last read stopped; on return scan holds the
// search state of a kept tail (relative to kept_from), or is reset when nothing is kept.
tm_data_read_result tm_data_read_requests(const std::string& text, tm_data_request_handler& h,
                                          int max_objects = k_data_max_objects,
                                          tm_data_scan* scan = nullptr);
