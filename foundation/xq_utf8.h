// UTF-8 and Windows-1251 texts: conversion between the two, well-formedness tests, character
// counts and the repair of texts that mix both encodings.
//
// The system keeps its texts in UTF-8; devices and older files may deliver Russian text in the
// single-byte code page Windows-1251. Sources are NUL-terminated texts owned by the caller;
// destination buffers are the caller's, sized as each function says. Nothing keeps state, so
// every function may be called from any thread.
#pragma once

#include <string>

namespace xqKIT {

// Windows-1251 to UTF-8 into dst: ASCII bytes are copied, the others become their two or three
// UTF-8 bytes, the undefined byte 0x98 is dropped. A character is converted only while fewer
// than size - 3 bytes have been written, so the result and its terminating zero always fit.
// Returns the length written (size 0 writes nothing; a size below 4 gives the empty text).
int xq_cp1251_to_utf8(const char* src, char* dst, int size);
// Replaces result by the conversion of the whole source (empty source: empty result).
void codepage_to_utf8(const std::string& src, std::string& result);

// UTF-8 to Windows-1251 into dst: ASCII bytes are copied, every well-formed sequence of a
// character of the code page gives its byte, other sequences and stray bytes are dropped.
// dst must hold at least strlen(src) + 1 bytes. Returns the length written.
int xq_utf8_to_cp1251(const char* src, char* dst);

// Number of characters counted by lead bytes (below 0x80 one byte, 0xC0-0xDF two, 0xE0-0xEF
// three, 0xF0-0xF7 four); -1 at any other lead byte and for a last sequence cut short by the
// terminating zero (never read past it); -1 for null.
int xq_utf8_length(const char* text);

// 1 when the text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF) made only of tab, line feed, carriage return, 0x20-0x7F and multi-byte
// characters; 0 otherwise and for null. The empty text is well-formed.
int xq_utf8_valid(const char* text);
int xq_is_utf8(const char* text);

// Walks the text sequence by sequence (the lead-byte forms of xq_utf8_length, each followed by
// its continuation bytes) and returns the position just behind the lead byte of the first
// malformed sequence, or the position of the terminating zero when there is none; null for
// null.
const char* xq_utf8_next(const char* text);

// Appends to result a well-formed UTF-8 version of the text: well-formed runs are copied, and
// runs of bytes that do not form UTF-8 are converted from Windows-1251. Null appends nothing.
void xq_utf8_repair(const char* text, std::string& result);

}  // namespace xqKIT
