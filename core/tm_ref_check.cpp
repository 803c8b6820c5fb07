// The check operations every component offers (tm_ref.h): forming the messages from the two
// localised tables and raising them with the component's suffix.
#include <string>

#include "core/tm_ref.h"
#include "core/tm_registry.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_str.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

std::string server_text(const char* key) { return xq_svr_locstr().get(key); }

void fill(std::string& text, const char* placeholder, const std::string& value) {
  xq_locstr::replace(text, placeholder, value);
}

}  // namespace

// The result may still hold other placeholders, which the caller fills. Filling "%xml_par%" first
// leaves "%xml_par_nm%" intact, because the closing percent sign is part of the match.
std::string tm_ref::par_text(const char* message_key, const std::string& key) {
  std::string text = server_text(message_key);
  fill(text, "%xml_par%", key);
  fill(text, "%xml_par_nm%", param_display_name(key));
  return text;
}

// ---- Forming and raising ---------------------------------------------------------------------
std::string tm_ref::error_prefix(int flag) {
  // Any flag value other than 1 gives the suffix form below.
  if (flag == 1) return "'" + type_display_name() + "' (" + path_text() + ") : ";
  return " : '" + type_display_name() + "' (" + path_text() + ")";
}

// A null text is treated as empty, so the exception then carries only the component's type and
// path.
void tm_ref::raise_error_text(const char* text, uint8_t flag) {
  raise_error(text != nullptr ? std::string(text) : std::string(), flag);
}

void tm_ref::raise_error(const std::string& message, uint8_t flag) {
  // The flag travels with the exception but does not choose the text form: the suffix form is
  // appended even when flag is 1.
  throw xq_exception_ref_init(message + error_prefix(0), flag);
}

void tm_ref::raise_error_if_null(const void* pointer, const char* text) {
  if (pointer == nullptr) raise_error_text(text, 1);
}

// The exception names both components. For message M raised by B against an earlier A, the text is
// M, a line break, B's suffix, a line break, then A's suffix, which raise_error adds because it
// runs on earlier. The pointer must therefore not be null.
void tm_ref::raise_conflict(tm_ref* earlier, const std::string& message, uint8_t flag) {
  earlier->raise_error(message + "\r\n" + error_prefix(0) + "\r\n", flag);
}

// ---- Structure checks ----------------------------------------------------------------------
tm_ref* tm_ref::require_parent() {
  if (parent() == nullptr) raise_error(server_text("refCheckParent"), 1);
  // Reached only with a parent, since raise_error does not return; callers may use the result
  // without a null test.
  return parent();
}

tm_ref* tm_ref::require_container() {
  // require_parent runs first, so the call on the parent cannot meet a null pointer. A null
  // container arises, for example, when the parent is a folder at the top of the tree.
  tm_ref* container = require_parent()->container();
  if (container == nullptr) raise_error(server_text("refCheckParentReal"), 1);
  return container;
}

void tm_ref::raise_wrong_parent(const void* pointer, const std::string& parent_type_text) {
  if (pointer != nullptr) return;
  raise_error(xq_svr_locmes().format("refCheckParentTp", "Parent must be '%parent_type%'",
                                     "%parent_type%", parent_type_text.c_str(), nullptr),
              1);
}

void tm_ref::check_parent_type(const void* pointer, const std::string& type_name) {
  // The display name is looked up before the pointer is tested, so the lookup also takes place
  // when the check passes.
  raise_wrong_parent(pointer, component_display_name(type_name));
}

void tm_ref::check_child_type(bool present, const std::string& child_type_name) {
  if (present) return;
  const std::string child = component_display_name(child_type_name);
  raise_error(xq_svr_locmes().format("refCheckChildTp", "must have a child component '%child_type%'",
                                     "%child_type%", child.c_str(), nullptr),
              1);
}

void tm_ref::check_child_one(bool repeated, const std::string& child_type_name) {
  // The caller detects the duplicate, usually while going through its children; this method only
  // turns the finding into an exception.
  if (!repeated) return;
  const std::string child = component_display_name(child_type_name);
  raise_error(xq_svr_locmes().format("refCheckChildOne", "must have only one '%child_type%'",
                                     "%child_type%", child.c_str(), nullptr),
              1);
}

void tm_ref::raise_check_one(const std::string& text) {
  std::string message = server_text("refCheckOne");
  fill(message, "%type_par%", text);
  raise_error(message, 0);
}

void tm_ref::raise_que_already(const std::string& text, uint8_t flag) {
  raise_error(xq_svr_locmes().format("queAlready", "%comp% is already in the configuration",
                                     "%comp%", text.c_str(), nullptr),
              flag);
}

void tm_ref::raise_que_repeat(const std::string& value, const std::string& key, uint8_t flag) {
  // The display name is held in a local so that its character pointer stays valid throughout the
  // format call.
  const std::string display = param_display_name(key);
  raise_error(xq_svr_locmes().format("queRepeat",
                                     "Parameter '%PAR%'. Repeat value '%VL%'. Must be unique",
                                     "%VL%", value.c_str(), "%PAR%", display.c_str(), nullptr),
              flag);
}

// ---- Parameter checks ----------------------------------------------------------------------
void tm_ref::check_par_int(int value, int min, int max, const std::string& key, uint8_t flag) {
  // Both bounds are allowed values: with 1 to 10, the values 1 and 10 pass while 0 and 11 raise.
  // If min exceeds max, no value passes.
  if (value >= min && value <= max) return;
  std::string message = par_text("refCheckParInt", key);
  fill(message, "%min_vl%", std::to_string(min));
  fill(message, "%max_vl%", std::to_string(max));
  raise_error(message, flag);
}

void tm_ref::check_par_ms(uint32_t value_ms, double min_s, double max_s, const std::string& key) {
  // The comparison is made in milliseconds with both bounds included. Bounds of 0.5 and 2 seconds
  // accept 500 to 2000, so 2001 raises.
  if (value_ms >= seconds_to_ms(min_s) && value_ms <= seconds_to_ms(max_s)) return;
  std::string message = par_text("refCheckParInt", key);
  // The cast drops the fraction, so a lower bound of 0.5 seconds appears as 0 in the message
  // although 500 ms is what was compared.
  fill(message, "%min_vl%", std::to_string(static_cast<int64_t>(min_s)));
  fill(message, "%max_vl%", std::to_string(static_cast<int64_t>(max_s)));
  raise_error(message, 0);
}

void tm_ref::check_par_int_set(int value, std::initializer_list<int> allowed,
                               const std::string& key, uint8_t flag) {
  std::string set;
  // The list text is built while searching, and a match returns at once and discards it. For value
  // 3 and allowed 1, 2, 5 the loop runs to its end and leaves "1, 2, 5" for the message. An empty
  // list rejects every value.
  for (int v : allowed) {
    if (v == value) return;
    if (!set.empty()) set += ", ";
    set += std::to_string(v);
  }
  std::string message = par_text("refCheckParIntSet", key);
  fill(message, "%vl_set%", set);
  raise_error(message, flag);
}

void tm_ref::raise_par(const char* message_key, const std::string& key, uint8_t flag) {
  raise_error(par_text(message_key, key), flag);
}

// Here a true condition is the error; check_par_if takes the opposite sense and raises on false,
// so swapping the two inverts a check.
void tm_ref::raise_par_if(bool condition, const std::string& key, uint8_t flag) {
  if (condition) raise_par("refCheckParIf", key, flag);
}

void tm_ref::check_par_if(bool condition, const std::string& key, uint8_t flag) {
  if (!condition) raise_par("refCheckParIf", key, flag);
}

const std::string& tm_ref::check_par_set(const std::string& text, const std::string& key,
                                         uint8_t flag) {
  if (text.empty()) raise_par("refCheckParIf", key, flag);
  // This is the caller's own object, not a copy, so the reference lasts only as long as the
  // argument does.
  return text;
}

void tm_ref::check_par_str_size(const std::string& text, int min, int max, const std::string& key,
                                uint8_t flag) {
  // The signed 64-bit length keeps the comparison with the int bounds signed; against an unsigned
  // size a negative min would turn into a huge number. Bytes are counted, so a non-ASCII letter in
  // UTF-8 takes two or more of the allowed length.
  const int64_t length = static_cast<int64_t>(text.size());
  if (length >= min && length <= max) return;
  std::string message = par_text("refCheckParStrSz", key);
  fill(message, "%szmin%", std::to_string(min));
  fill(message, "%szmax%", std::to_string(max));
  raise_error(message, flag);
}

void tm_ref::raise_sig_msg(const char* message_key, const std::string& name,
                           const std::string& key, uint8_t flag) {
  std::string message = par_text(message_key, key);
  // The signal name goes in last, so text in it that looks like one of the key placeholders is
  // left as it is.
  fill(message, "%sig_var%", name);
  raise_error(message, flag);
}

// ---- The base check ------------------------------------------------------------------------
void tm_ref::check(int phase, tm_buff* buff) {
  (void)buff;
  // Names need testing only once, so phase 2 passes straight through.
  if (phase != 1) return;
  // A component without a name passes, as the name is optional at this level.
  if (!nm_ || !xqKIT::xq_has_any(*nm_, ";#")) return;
  const std::string& nm = *nm_;
  // For the name "a;b" the message starts with the display name of "nm", then "=a;b. ", the server
  // text and " (;#)"; raise_error then adds type and path, where the same name may appear again.
  raise_error(param_display_name("nm") + "=" + nm + ". " + server_text("refCheckNmCh") + " (;#)",
              0);
}
