// Small helpers every component uses while it reads its attributes and formats values.
// Stateless apart from the shared empty text; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/xq_xml.h"

// Reads the attribute as text: a non-empty value is stored into text (created when absent); an
// empty or missing value leaves text absent.
void read_attr_opt_string(xqKIT::xq_xml_attrs& attrs, std::optional<std::string>& text,
                          const char* key);
// Replaces the owned C text (xq_cbuf_set) with a copy of the attribute's value; null when the
// value is empty or missing.
void read_attr_cbuf(xqKIT::xq_xml_attrs& attrs, const char* key, char*& owned);
// Leaves the optional text absent.
void delete_owned_string(std::optional<std::string>& text);
// The text, or the process-wide empty text for a null pointer (valid for the process's life).
const std::string& string_or_empty(const std::string* text);
const std::string& string_or_empty(const std::optional<std::string>& text);
// Puts "_" in front of the text.
void prefix_underscore(std::string& text);
// A value as the web and the protocols show it. NaN and the infinities give "0". decimals below
// 1: the value truncated to a 64-bit integer ("%lld", saturating at the integer range).
// Otherwise the value rounded half away from zero to decimals, "%f" (at most 48 characters),
// then trailing "0" and a trailing "." or "," removed when the text holds a separator:
// (0, 2.7) -> "2", (2, 2.5) -> "2.5", (3, 1.0) -> "1".
std::string format_value(int decimals, double value);

namespace xqKIT {
class xq_log;
}

// Opens a component's own log by its "log" mode (0 none, 1 persistent log folder, 2 volatile
// log folder; the volatile folder also whenever in_volatile is set, which the signal buffer's
// volatile-log flag gives) on path_log_file(name, ...) with a limit of size_kb × 1000 bytes and
// dated copies kept that many days (0: the oldest part is cut instead). Mode 0 leaves the log
// closed and answers false; otherwise xq_log::open's result.
bool component_log_open(xqKIT::xq_log& log, const std::string& name, int mode, int size_kb,
                        bool in_volatile, int32_t days = 0);
class tm_buff;
// The same for a component of the buffer: its volatile-log flag gives in_volatile, and the
// buffer of a configuration test (check mode) opens no component log at all (false), so that a
// test neither creates log files nor writes into the logs of the running components.
bool component_log_open(xqKIT::xq_log& log, const std::string& name, int mode, int size_kb,
                        const tm_buff* buff, int32_t days = 0);
