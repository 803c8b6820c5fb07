// The configuration components that declare the signals of the system: the signal structure
// "SIGS" (tm_struct), volumes "vol" (tm_vol) that give their contents a common identifier
// prefix, signals "sig" (tm_ref_sig) with their expressions, status classes "sigClass"
// (tm_class_ts) and their alarm levels "sigClPar" (tm_class_par).
//
// Each type lives in its own source file, which registers its element name with the component
// registry at static initialisation. The loader creates them, calls read / read_text while the
// document is parsed, and check in two phases (1 parameters, 2 links); failures raise
// xq_exception_ref_init through the tm_ref checks. The signal buffer owns the components; a
// tm_ref_sig is at the same time the buffer's signal (its tm_sig part).
//
// Code outside this library reaches these classes only through the type queries of tm_ref,
// their virtual operations and the inline members below.
//
// Threads: read and check run on the loading thread under the configuration lock; afterwards
// the signal part belongs to the signal buffer's locks, the rest is read-only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/tm_ref.h"
#include "signals/tm_sig.h"
#include "foundation/xq_ptr.h"

// ---- "SIGS" ------------------------------------------------------------------------------------

class tm_struct : public tm_ref {
public:
  explicit tm_struct(tm_ref* parent);
  static const char* element_name() { return "SIGS"; }

  // "calct" (real), "tbaddev" (integer, 300), "logrnm" (integer).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: calct x 1000 (truncated) within 1 .. 10 000 000, tbaddev 0 .. 100000, logrnm 0 .. 3;
  // then the cycle period (microseconds) and the bad-device time go to the buffer.
  void check(int phase, tm_buff* buff) override;
  const char* type_name() const override { return element_name(); }

  // calct x 1000 truncated, saturated to the 64-bit range (0 for a value that is not a number).
  int64_t calct_us() const;

  double calct = 0.0;  // milliseconds
  int32_t tbaddev = 300;
  int32_t logrnm = 0;
};

// ---- Variables: volumes and signals ----------------------------------------------------------

class tm_var : public tm_ref {
public:
  explicit tm_var(tm_ref* parent) : tm_ref(parent) {}

  tm_var* as_var() override { return this; }
  // Phase 1: when "nm" begins with ".", that character is replaced by the parent's display name
  // (a parent is required: "refCheckParent").
  void check(int phase, tm_buff* buff) override;
  // "(" + identifier + ")" + the name (after the replacement above) or the type's display name.
  std::string display_name() override;

  // The identifier as configured, and after check_identifier the full one.
  virtual std::string& identifier() = 0;

  // The name as the variable shows it: "nm" after the relative-name replacement; null when "nm"
  // is missing or empty.
  const std::string* shown_name() const { return shown_ ? shown_.get() : nm() ? &*nm() : nullptr; }

  // The identifier rules, run by the signal check on every active variable after "SIGS", outer
  // ones first: not empty ("refCheckParIf" for "var"), no "_" anywhere, no ":" first or last;
  // then, when the parent's container is a variable with a non-empty identifier, the identifier
  // becomes that identifier + "_" + its own. Raises xq_exception_ref_init.
  void check_identifier() {
    std::string& id = identifier();
    check_par_set(id, "var");
    if (id.find('_') != std::string::npos)
      raise_error(std::string("Недопустимый символ ") + "_" + " в идентификаторе '" + id + "'");
    if (id.front() == ':' || id.back() == ':')
      raise_error(std::string("Символ '") + ":" + "' в идентификаторе '" + id +
                  "' не должен быть первым или последним");
    if (parent() == nullptr) return;
    tm_ref* up = parent()->container();
    tm_var* outer = up != nullptr ? up->as_var() : nullptr;
    if (outer == nullptr) return;
    const std::string& prefix = outer->identifier();
    if (!prefix.empty()) id = prefix + "_" + id;
  }

private:
  xqKIT::xq_opt_text shown_;  // only for a name that begins with "."
};

// Element "vol".
class tm_vol : public tm_var {
public:
  explicit tm_vol(tm_ref* parent) : tm_var(parent) {}
  static const char* element_name() { return "vol"; }

  // "var" and "varvols" (kept only when not empty).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  tm_vol* as_vol() override { return this; }
  const char* type_name() const override { return element_name(); }
  std::string& identifier() override { return var_; }

  // The identifier prefixes, separated by ",", that relative names inside the volume try.
  const std::optional<std::string>& varvols() const { return varvols_; }

private:
  std::string var_;
  std::optional<std::string> varvols_;
};

// Element "sig": a component and the buffer's signal at once.
class tm_ref_sig : public tm_var, public tm_sig {
public:
  explicit tm_ref_sig(tm_ref* parent);
  // A large configuration holds its signals by the hundred thousand for its whole life: they
  // come from a pool of equal blocks, without the allocator's header on each.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
  static const char* element_name() { return "sig"; }

  // "var", "res", "old", "sigcmd", "sigtp", "sigpr", "lim", "gr", "db", "un", "cl", "vlmem",
  // "msrc". "old" stays in seconds in timeout_ns until the phase 1 check turns it into ns.
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The text of the child element "exp": comments removed, split at ";" into the expressions.
  void read_text(xqKIT::xq_xml_attrs& element) override;
  tm_sig* as_sig() override { return this; }
  tm_ref_sig* as_ref_sig() override { return this; }
  // Phase 1: the variable check; "old" 0 .. 86400 (then kept in nanoseconds), "sigtp" 0 .. 2,
  // "sigpr" 1 .. 9 for kind 2 (else set to 0), "gr" 0 .. 4. Phase 2: the class named by "cl"
  // must be registered with the buffer and is linked to the signal.
  void check(int phase, tm_buff* buff) override;
  const char* type_name() const override { return element_name(); }
  std::string& identifier() override { return ident; }

  // The tm_sig part.
  void text(std::string& out) const override;
  const std::string& description() const override;
  const std::string* reserve_name() const override { return res_.get(); }
  bool has_flag(uint32_t mask) const override { return (flags() & mask) != 0; }
  void set_flag(bool on, uint32_t mask) override {
    set_flags(on ? (flags() | mask) : (flags() & ~mask));
  }
  const std::string* unit() const override { return unit_; }
  i_buff_component* component() override { return this; }

  const xqKIT::xq_opt_text& class_name() const { return cl_; }

private:
  xqKIT::xq_opt_text res_;
  xqKIT::xq_opt_text cl_;
  const std::string* unit_ = nullptr;  // stored once for the process (intern_unit_text)
  // "sigtp", "sigpr" and "gr" as configured, for the range checks, where the record's byte may
  // have wrapped: held at the ends of the 8-bit range, they stay inside or outside the checked
  // ranges (0 .. 2, 1 .. 9, 0 .. 4) as the configured numbers are.
  int8_t sigtp_read_ = 0;
  int8_t sigpr_read_ = 0;
  int8_t gr_read_ = 0;
  bool old_converted_ = false;
};

// Splits an expression text as the element "exp" holds it: CR becomes LF, block comments
// ("/*" up to the next "*/"; an unclosed one stays) and line comments ("//" up to and with the
// next LF, or to the end) are removed, the text is split at ";", each piece has CR and LF
// turned into blanks and blanks trimmed at both ends, empty pieces are dropped.
std::vector<std::string> split_expression_text(const std::string& text);

// ---- Status classes ----------------------------------------------------------------------------

class tm_class_par;

// Element "sigClass".
class tm_class_ts : public tm_ref {
public:
  explicit tm_class_ts(tm_ref* parent);
  static const char* element_name() { return "sigClass"; }

  // The twelve texts "clnm", "cltp", "cltxt0" ... "cltxtQf".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  tm_class_ts* as_class_ts() override { return this; }
  // Phase 1: "clnm" required and made of allowed characters, "cltp", "cltxt0", "cltxt1"
  // required, the name registered with the buffer (a duplicate fails). Phase 2: the parameter
  // text is closed with "]" and the levels of the parameters must be unique.
  void check(int phase, tm_buff* buff) override;
  const char* type_name() const override { return element_name(); }
  // clnm + " - " + the tm_ref display name.
  std::string display_name() override;

  // Called by a "sigClPar" child while it is read: one JSON object into the parameter text,
  // the child filed under its level.
  void add_parameter(int level, const std::string& json_object, tm_class_par* par);

  // The record the buffer's class registry and the signals point at.
  tm_sig_class record;

private:
  std::multimap<int, tm_class_par*> levels_;
};

// Element "sigClPar": one alarm level of its parent class.
class tm_class_par : public tm_ref {
public:
  explicit tm_class_par(tm_ref* parent) : tm_ref(parent) {}
  static const char* element_name() { return "sigClPar"; }

  // "clvl", "clack", "clbeep", "clbeeprep", "clbeeppause" into the parent class.
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the parent must be a "sigClass".
  void check(int phase, tm_buff* buff) override;
  const char* type_name() const override { return element_name(); }
};
