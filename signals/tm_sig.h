// Value records, signals and update lists of the signal engine.
//
// Every value travels as one muDS record (value, status bits, time). A signal (tm_sig) keeps its
// current, pending and published records; components hand values to the signal buffer as lists
// of tUPD items and take changes back the same way; a component's state value travels as a
// tm_dig with its own update item. The two rules every mover of values relies on (merging an
// update into a record, and whether an update is a change) live here, as plain functions.
//
// Ownership: a tUPD or tm_dig_update names its signal or state record without owning it (the
// signal buffer owns signals, components own their state records); lists are handed between
// threads whole, by splicing. A signal owns its expression texts, parsers, archive marker and
// limit table. Nothing here locks: records are guarded by the buffer's locks (tm_queue.h).
#pragma once

#include <cstdint>
#include <memory>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "signals/tm_component.h"
#include "signals/tm_node_pool.h"
#include "foundation/xq_ptr.h"

// ---- The value record ------------------------------------------------------------------------

// One value with its quality and time. Also the value type of the expression engine.
struct muDS {
  double value = 0.0;
  uint32_t status = 0;
  uint32_t reserved = 0;  // not interpreted by the engine; merging does not copy it
  int64_t time = 0;       // ms since 1970-01-01 UTC
};

// Status bits. The low byte is the IEC 60870-5 quality descriptor (OV, BL, SB, NT, IV) with the
// engine's own bits in the places the standard reserves. The names are the expression constants;
// they live in a namespace because names with a leading "_" are reserved at global scope.
namespace tm_status {
constexpr uint32_t _aOV = 0x1;      // overflow
constexpr uint32_t _aUNC = 0x2;     // undetermined double-point state
constexpr uint32_t _aCALC = 0x4;    // computed by expressions (set by the signal checks)
constexpr uint32_t _aUSE = 0x8;     // used by a component (set on look-up with the mark flag)
constexpr uint32_t _aHAND = 0x10;   // blocked, set by hand
constexpr uint32_t _aBL = 0x10;
constexpr uint32_t _aREPL = 0x20;   // substituted (also while the reserve signal stands in)
constexpr uint32_t _aSB = 0x20;
constexpr uint32_t _aOLD = 0x40;    // not topical (also when the time-out passed)
constexpr uint32_t _aNT = 0x40;
constexpr uint32_t _aBAD = 0x80;    // invalid
constexpr uint32_t _aIV = 0x80;
constexpr uint32_t _aBLOCK = 0x200; // frozen by the operator: not recomputed while set
}  // namespace tm_status

// Bits internal to the engine.
constexpr uint32_t st_forced = 0x100;     // counts as a change; keeps its time when equal
constexpr uint32_t st_direct = 0x400;     // written into the current record without recomputing
constexpr uint32_t st_never = 0x800;      // no value received yet
constexpr uint32_t st_averaged = 0x4000;  // written by the measurements archive as an average
constexpr uint32_t st_release = 0x8000;   // time-only update: releases _aBLOCK, recomputes
// 0x880, the status of a new signal.
constexpr uint32_t st_new_signal = st_never | tm_status::_aBAD;

// The bits that updates bring and that count for a change: 0x1-0x2, 0x10-0x200, bits 16-24.
constexpr uint32_t st_change_mask = 0x1FF03F3;
// The bits a signal's record keeps across merges: _aCALC, _aUSE, st_forced.
constexpr uint32_t st_sticky_mask = 0x10C;

// Replaces what an owning pointer of the house library holds (the old object is freed); the
// pointer type has no reset of its own.
template <class T>
void tm_reset_owned(xqKIT::xq_ptr<T>& p, T* v) {
  if (p.get() == v) return;
  using holder = xqKIT::xq_ptr<T>;
  p.~holder();
  new (&p) holder(v);
}

// ---- Forward declarations --------------------------------------------------------------------

class tm_sig;
class tm_auto_sig_range;
struct tm_sig_class;

// The parsers of one signal's expressions, one per expression text, in text order. Only the
// expression engine knows its parser type; it derives the concrete list from this interface and
// the signal deletes it through the virtual destructor.
class tm_parser_list {
public:
  virtual ~tm_parser_list() = default;
  virtual std::size_t count() const = 0;
  // Evaluates parser i (0 <= i < count()) with the evaluation state of the buffer's expression
  // engine as the caller set it (tm_expr_scope). The caller holds the calculation lock. A failed
  // evaluation throws (any std::exception).
  virtual muDS eval(std::size_t i) = 0;
};

// Six limits of a measurement signal, in the order max, AM, WM, wm, am, min, then a word 0.
struct tm_sig_limits {
  double lim[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  uint32_t zero = 0;
};
constexpr int limit_max = 0, limit_AM = 1, limit_WM = 2, limit_wm = 3, limit_am = 4,
              limit_min = 5;
// The identifier prefix of the limit-value signal of level i (0..5): "_maxv_", "_AMv_", "_WMv_",
// "_wmv_", "_amv_", "_minv_"; the empty text for any other index.
const char* limit_value_suffix(int i);

// Flag bits asked through tm_sig::has_flag.
constexpr uint32_t sig_flag_plugin = 0x8;        // written by a plug-in / load-profile element
constexpr uint32_t sig_flag_cmd_driven = 0x10;   // its expressions use a command signal
constexpr uint32_t sig_flag_vlmem = 0x20;        // value kept in the memory copy
constexpr uint32_t sig_flag_msrc = 0x40;         // several components may write it

// Type codes.
constexpr uint8_t sig_type_event = 0, sig_type_int = 1, sig_type_real = 2;

// The wall-clock time (ms) at which the program started: the time of every new signal's records.
int64_t tm_program_start_ms();

// ---- The signal -----------------------------------------------------------------------------

class tm_sig {
public:
  tm_sig();
  virtual ~tm_sig();
  tm_sig(const tm_sig&) = delete;
  tm_sig& operator=(const tm_sig&) = delete;

  // A display text: empty here; a server signal's description, a configured signal's path.
  virtual void text(std::string& out) const;
  // The description ("nm" for configured signals); an empty text here.
  virtual const std::string& description() const;
  // The identifier of the reserve signal as configured; null when none (and here).
  virtual const std::string* reserve_name() const;
  // The component flag word of a configured signal; other signals have no flags.
  virtual bool has_flag(uint32_t mask) const;
  virtual void set_flag(bool on, uint32_t mask);
  // The unit text, null when the signal has none.
  virtual const std::string* unit() const;
  // The signal as a limit-value signal; null for every other signal.
  virtual tm_auto_sig_range* as_range();
  // The configuration component the signal is part of (a configured signal); null for the
  // signals the server makes.
  virtual i_buff_component* component() { return nullptr; }

  // Whether update u is a change against record r of signal s: values compared by s's type
  // (integer part for 0 and 1, rounded to the precision for 2, always a change otherwise), then
  // equal values change when the status differs under st_change_mask or u has st_forced.
  static bool value_differs(const tm_sig* s, const muDS& u, const muDS& r);

  // The expression texts joined by ";"; empty when the signal has none.
  std::string expression_text() const;

  // ---- The parts only some signals have ---------------------------------------------------
  // Expression texts and their parsers (computed signals), the archive marker, the limit table,
  // the time-out with the last input time, the reserve signal and the status class live in one
  // block made when the first of them is set: most signals of a large configuration have none,
  // and inline they would cost 96 bytes on every signal. A getter of a part the signal does not
  // have answers null or 0.
  std::vector<std::string>* expr_texts() const { return parts_ ? parts_->expr_texts.get() : nullptr; }
  tm_parser_list* parsers() const { return parts_ ? parts_->parsers.get() : nullptr; }
  // The archive marker: not null when the signal is archived.
  const std::string* archive() const { return parts_ ? parts_->archive.get() : nullptr; }
  bool archived() const { return archive() != nullptr; }
  // The archive record for its archive to fill in (the tSIG id text); null when not archived.
  std::string* archive_record() { return parts_ ? parts_->archive.get() : nullptr; }
  tm_sig_limits* limits() const { return parts_ ? parts_->limits.get() : nullptr; }
  // Monotonic ns; 0 = none.
  int64_t timeout_ns() const { return parts_ ? parts_->timeout_ns : 0; }
  // Monotonic; kept only for a signal with a time-out.
  int64_t last_input_ns() const { return parts_ ? parts_->last_input_ns : 0; }
  // The size of the block of parts when the signal has one (0 without), for the footprint
  // figures; what the parts own comes on top.
  size_t parts_bytes() const { return parts_ ? sizeof(t_parts) : 0; }
  // Where the block of parts lies (null without one), for a walk that asks for it ahead.
  const void* parts_address() const { return parts_.get(); }

  // Replace an owned part (the old one is freed; null leaves none). These parts are filled
  // after construction (by the configuration read and the signal checks).
  void set_expr_texts(std::vector<std::string>* texts);
  void set_parsers(tm_parser_list* list);
  void set_archive(std::string* marker);
  void set_limits(tm_sig_limits* table);
  void set_timeout_ns(int64_t ns);
  void set_last_input_ns(int64_t ns);

  // Stands in while this one is bad; not owned.
  tm_sig* reserve() const { return parts_ ? parts_->reserve : nullptr; }
  void set_reserve(tm_sig* sig);
  // The status class; not owned.
  tm_sig_class* sclass() const { return parts_ ? parts_->sclass : nullptr; }
  void set_sclass(tm_sig_class* cls);

  std::string ident;                              // at most 100 characters
  muDS current;                                   // the value as the system sees it
  muDS pending;                                   // newest accepted input / pending value
  muDS published;                                 // last given to the web watchers
  // The engine's dense index of the signal, set when its buffer's engine compiles its tables
  // (tm_calc.h); it lies in what would be padding, so the engine needs no table to find it.
  uint32_t calc_index = UINT32_MAX;
  uint8_t sigcmd : 1;                             // command signal
  uint8_t expr_variable : 1;                      // defined as a variable of its buffer's
                                                  // expressions (tm_expr_prototype)
  uint8_t sigtp = 0;                              // 0 event, 1 integer, 2 real measurement
  int8_t sigpr = 0;                               // decimals of a type-2 signal
  uint8_t gr = 0;                                 // display group 0..4

private:
  struct t_parts {
    std::unique_ptr<std::vector<std::string>> expr_texts;  // null when no expression
    std::unique_ptr<tm_parser_list> parsers;               // one per text; null when none
    std::unique_ptr<std::string> archive;                  // not null when archived
    std::unique_ptr<tm_sig_limits> limits;                 // null without limits
    int64_t last_input_ns = 0;
    int64_t timeout_ns = 0;
    tm_sig* reserve = nullptr;
    tm_sig_class* sclass = nullptr;
  };
  // The block, made when a part is first set.
  t_parts& parts();

  std::unique_ptr<t_parts> parts_;
};

// A status class record: the texts a discrete signal's states are shown with. Configured classes
// ("sigClass") carry one of these; the buffer makes six built-in ones for the limit levels.
struct tm_sig_class {
  virtual ~tm_sig_class() = default;
  std::string id;     // "clnm"
  std::string tp;     // "cltp"
  std::string v0, v1, v00, v11;              // "cltxt0", "cltxt1", "cltxt00", "cltxt11"
  std::string Qb, Qp, Qh, Qn, Qo, Qf;        // "cltxtQb" ... "cltxtQf"
  std::string pars;   // JSON text of the class parameters
};

// A signal made by the server (calendar, system and limit-state signals).
class tm_auto_sig : public tm_sig {
public:
  // No expression, not archived.
  tm_auto_sig(const std::string& ident, const std::string& descr, uint8_t type,
              const std::string* unit);
  // No unit; expr (may be null) becomes the only expression text; archive creates an empty
  // archive marker.
  tm_auto_sig(const std::string& ident, const std::string& descr, uint8_t type, const char* expr,
              bool archive, uint8_t group, tm_sig_class* sclass);
  // As the previous one with a unit and without group and class.
  tm_auto_sig(const std::string& ident, const std::string& descr, uint8_t type, const char* expr,
              const std::string* unit, bool archive);

  void text(std::string& out) const override;
  const std::string& description() const override;
  const std::string* unit() const override;

  std::string descr;
  const std::string* unit_text = nullptr;  // shared through the unit set; not owned
  uint8_t used = 0;                        // a calendar signal is in use
};

// A limit-value signal: carries limit `index` (0 max .. 5 min) of the measurement signal source.
class tm_auto_sig_range : public tm_auto_sig {
public:
  tm_auto_sig_range(const std::string& ident, const std::string& descr, tm_sig* source,
                    int32_t index);
  tm_auto_sig_range* as_range() override;

  tm_sig* source;   // not owned
  int32_t index;
};

// ---- Update items and lists -----------------------------------------------------------------

struct tUPD {
  tm_sig* sig;  // not owned; null items are dropped by the cycle
  muDS val;
};
using tm_upd_list = std::list<tUPD, tm_node_alloc<tUPD>>;

// A component's state value, registered with the buffer under its identifier.
struct tm_dig {
  virtual ~tm_dig() = default;
  std::string ident;       // at most 100 characters
  muDS current;
  muDS published;          // written by the NEWS thread
  tm_sig* sig = nullptr;   // the signal that carries the same value; not owned
};

struct tm_dig_update {
  tm_dig* dig;  // not owned
  muDS val;
};
using tm_dig_list = std::list<tm_dig_update, tm_node_alloc<tm_dig_update>>;

// What a component hands over in one call (tm_queue::put_updates).
struct tm_upd_pack {
  ~tm_upd_pack() {
    digs.clear();
    upds.clear();
  }
  tm_upd_list upds;
  tm_dig_list digs;
};

// A subscriber's pending news, owned by whoever holds it.
using tm_news_ptr = xqKIT::xq_ptr<tm_upd_list>;

// ---- Rules ----------------------------------------------------------------------------------

// Stores update u into record r: value; time (a new time is taken; an equal time moves on by
// 1 ms unless u has st_forced); status = (u AND st_change_mask) OR (r AND st_sticky_mask).
void merge_value(muDS& r, const muDS& u);
// result.status |= operand.status; result.time = the later of the two; the value stays.
void merge_quality(muDS& result, const muDS& operand);
// Invalid hides not topical; a hand-set value counts as substituted.
void normalize_status_basic(muDS& r);
// normalize_status_basic, then a hand-set or substituted value is neither invalid nor old.
void normalize_status(muDS& r);
// Copies value, status and time (not the reserved word).
void copy_value_record(const muDS& from, muDS& to);

// What the apply step of a calculation pass did with one input item; the cycle keeps its working
// sets by it (wait: leave the item and those behind it for the next pass).
enum class tm_apply_result { wait, released, direct, pending, dropped };
// Applies input u to signal s. dirty: s is already to be recomputed in this pass.
// - dirty and a pending time other than u's: wait (one change of a signal per pass);
// - u has st_release: only u's time is used; the pending record loses _aBLOCK and is merged into
//   the current record: released;
// - s is a command signal, or u differs from the pending record (value_differs with the pending
//   record in the place of the update), or u has st_forced: u is copied over the current record
//   when it has st_direct (direct), else over the pending record (pending);
// - else the item is dropped.
tm_apply_result apply_input(tm_sig& s, const muDS& u, bool dirty);

// Appends {sig, copy of r} as the last item of the list.
void push_update(tm_upd_list& list, tm_sig* sig, const muDS& r);
// The same, under the name component code uses.
inline void tupd_push(tm_upd_list& list, tm_sig* sig, const muDS& r) { push_update(list, sig, r); }
// Appends {dig->sig, copy of dig->current} to the value list and {dig, copy} to the state list;
// a state record without a linked signal gives a value item without a signal.
void push_dig_update(tm_upd_pack& pack, tm_dig* dig);
// Appends one state update {holder, copy of the record the holder keeps now}.
void tupd_push_holder(tm_dig_list& list, tm_dig* holder);

