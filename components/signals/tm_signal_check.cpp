// The signal check of a configuration load (tm_signal_check.h).
#include "components/signals/tm_signal_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "core/tm_buff_access.h"
#include "signals/tm_auto_sigs.h"
#include "signals/tm_buff.h"
#include "signals/tm_expr_functions.h"
#include "signals/tm_expr_parser.h"
#include "signals/tm_limit_sigs.h"
#include "signals/tm_saved_vals.h"
#include "components/signals/tm_signal_components.h"
#include "foundation/xq_exception_ref_init.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_log.h"
#include "foundation/xq_str.h"
#include "foundation/xq_time.h"

namespace {

constexpr size_t max_ident_size = 100;

// A name an expression uses, with the signal the compiler found it as (null: not known yet,
// the check looks the name up itself).
struct used_name {
  std::string name;
  tm_sig* sig;
};

// The names a signal's expressions use, distinct and in byte order (the order a set of texts
// walks them); a signal uses few, so a sorted vector serves without a node per name. One set
// serves every signal of a check in turn, keeping its room.
class name_set {
public:
  void clear() { names_.clear(); }
  void insert(const std::string& name, tm_sig* sig) {
    auto at = names_.begin();
    while (at != names_.end() && at->name < name) ++at;
    if (at == names_.end() || at->name != name) names_.insert(at, used_name{name, sig});
  }
  size_t count(const std::string& name) const {
    for (const used_name& u : names_)
      if (u.name == name) return 1;
    return 0;
  }
  bool empty() const { return names_.empty(); }
  std::vector<used_name>::const_iterator begin() const { return names_.begin(); }
  std::vector<used_name>::const_iterator end() const { return names_.end(); }

private:
  std::vector<used_name> names_;
};

// The message table's text of a key without placeholders.
std::string message(const char* key, const char* def) {
  return xqKIT::xq_svr_locmes().text(key, def);
}

// The buffer's log, or the main log for a buffer made without one (the loader's own lines fall
// back the same way), so that the lines of a check are never lost.
xqKIT::xq_log& check_log(tm_buff& buff) {
  return buff.log() != nullptr ? *buff.log() : xqKIT::xq_log_main();
}
void log_mes(tm_buff& buff, const std::string& text) { check_log(buff).mes(text); }
void log_err(tm_buff& buff, const std::string& text) { check_log(buff).err(text); }
void log_war(tm_buff& buff, const std::string& text) { check_log(buff).war(text); }

[[noreturn]] void fail(std::string text) { throw xq_exception_ref_init(std::move(text), 0); }

// Asks the processor to fetch two cache lines from there ahead of their use (null: nothing).
void prefetch_block(const void* at) {
#if defined(__GNUC__)
  if (at == nullptr) return;
  __builtin_prefetch(at);
  __builtin_prefetch(static_cast<const char*>(at) + 64);
#else
  (void)at;
#endif
}

// A signal's record (two cache lines).
void prefetch_record(const tm_sig* sig) { prefetch_block(sig); }

// The characters of names for the look-ahead below: bit 1 may begin a name, bit 2 may follow
// in one (letters, "_" and ":" both, digits only the second).
struct name_chars {
  uint8_t of[256] = {};
  constexpr name_chars() {
    for (int c = 'a'; c <= 'z'; ++c) of[c] = 3;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = 3;
    for (int c = '0'; c <= '9'; ++c) of[c] = 2;
    of[static_cast<unsigned char>('_')] = 3;
    of[static_cast<unsigned char>(':')] = 3;
  }
};
constexpr name_chars g_name_chars;
inline uint8_t name_class(char c) { return g_name_chars.of[static_cast<unsigned char>(c)]; }

// Asks for the index places of the first names an expression text uses (a name followed by
// "(" calls a function and is passed over), ahead of the text's compilation: the compiler looks
// each name up in the index, whose table is far larger than the caches. Numbers are passed over
// with the letters of their exponents.
void prefetch_names(const tm_sig_index& index, const std::string& text) {
  constexpr int most = 8;
  const char* p = text.data();
  const char* const end = p + text.size();
  int asked = 0;
  while (p < end && asked < most) {
    const uint8_t k = name_class(*p);
    if (k == 0) {
      ++p;
      continue;
    }
    const char* const first = p;
    while (p < end && name_class(*p) != 0) ++p;
    if (k != 3) continue;
    const char* q = p;
    while (q < end && *q == ' ') ++q;
    if (q != end && *q == '(') continue;
    index.prefetch(std::string_view(first, static_cast<size_t>(p - first)));
    ++asked;
  }
}

std::string sig_text(const tm_sig& sig) {
  std::string out;
  sig.text(out);
  return out;
}

// The prototype of the buffer; a buffer whose load did not make one yet gets it now, in the
// buffer's mode (the loader makes it before the check, tests may not).
tm_expr_prototype& prototype_of(tm_buff& buff) {
  tm_expr_engine& engine = buff.expr_engine();
  if (engine.prototype() != nullptr) return *engine.prototype();
  return define_expr_functions(engine, buff.check_mode(), buff.cycle_period_us / 1000.0);
}

// State of one run of the check.
class signal_check {
public:
  signal_check(tm_buff& buff, bool check_mode) : buff_(buff), check_mode_(check_mode) {}
  bool run();

private:
  bool define_pass(size_t sigs_index);
  // Asks for the index place of the identifier the component's signal will be entered under.
  void prefetch_identifier(tm_ref* c, std::string& scratch) const;
  void parse_pass();
  void check_signal(tm_sig& sig, int64_t now);
  void parse_text(tm_sig& sig, size_t n, size_t count, tm_expr_list& list,
                  name_set& used);
  bool resolve_relative(tm_sig& sig, const std::string& token, std::string& out);
  const std::vector<std::string>& prefixes_of(tm_vol& vol);
  void check_uses(tm_sig& sig, const name_set& used);

  tm_buff& buff_;
  bool check_mode_;
  int logrnm_ = 0;
  int errors_ = 0;
  // Whether the prototype finds its signals in this buffer's index: the signals its compiler
  // hands over are then the ones the names stand for here.
  bool shared_index_ = false;
  name_set used_;                  // of the signal being checked
  std::vector<std::string> names_;  // the names one compiled text uses
  std::vector<tm_sig*> found_;     // beside them, the signals the compiler found them as
  tm_dep_graph graph_;
  std::map<tm_vol*, std::vector<std::string>> prefixes_;
};

bool signal_check::run() {
  log_mes(buff_, message("queExpTest", "Checking signals"));
  size_t sigs_index = buff_.component_count();
  for (size_t i = 0; i < buff_.component_count(); ++i) {
    if (std::strcmp(loaded_component(buff_, i)->type_name(), tm_struct::element_name()) == 0) {
      sigs_index = i;
      break;
    }
  }
  if (sigs_index == buff_.component_count()) {
    log_war(buff_, "sigs not found");
    return false;
  }
  // The type name identifies the class: "SIGS" is registered by tm_struct alone.
  logrnm_ = static_cast<tm_struct*>(loaded_component(buff_, sigs_index))->logrnm;

  if (!define_pass(sigs_index)) return false;
  log_mes(buff_, tm_check_message("queExpCount", "Total signals %count%",
                                  {{"%count%", std::to_string(buff_.signals().size())}}));
  buff_.uses().clear();
  buff_.used_by().clear();
  log_mes(buff_, message("queExpTest", "Checking signals"));
  parse_pass();
  log_mes(buff_, tm_check_message("queExpErrs", "Total signals errors %count%",
                                  {{"%count%", std::to_string(errors_)}}));
  return errors_ == 0;
}

// False when an error with the stop flag ends the check.
bool signal_check::define_pass(size_t sigs_index) {
  // The identifier map of a new buffer is empty; the server-made signals come first.
  log_mes(buff_, message("queExpDef", "define of identifiers"));
  try {
    make_system_signals(buff_);
  } catch (const xq_exception_ref_init& e) {
    log_err(buff_, e.what());
  }
  buff_.resolve_limit_classes();
  // At most one signal per component after "SIGS" (limit signals aside): the identifier table
  // takes its size once instead of growing through the load.
  buff_.reserve_signals(buff_.component_count() - sigs_index - 1);
  // The index place of a signal two components ahead is asked for early: its identifier is
  // the one check_identifier will make of it (its volume's, already made, "_" and its own).
  constexpr size_t lead = 2;
  std::string ahead;
  for (size_t i = sigs_index + 1; i < buff_.component_count(); ++i) {
    if (i + lead < buff_.component_count())
      prefetch_identifier(loaded_component(buff_, i + lead), ahead);
    tm_ref* c = loaded_component(buff_, i);
    tm_var* var = c->as_var();
    if (var == nullptr || c->is_flag_inherited(tm_ref::flag_inactive)) continue;
    try {
      var->check_identifier();
      if (c->as_ref_sig() == nullptr) continue;
      tm_sig* sig = c->as_sig();
      add_signal_variable(buff_, sig);
      if (sig->limits() != nullptr) make_limit_signals(buff_, *sig);
    } catch (const xq_exception_ref_init& e) {
      ++errors_;
      log_err(buff_, e.what());
      if (e.flag() != 0) return false;
    }
  }
  // The subscriber through which the limit values reach the limit tables.
  if (tm_limit_signals_exist(buff_)) buff_.add_news_list(tm_limit_subscriber(buff_));
  return true;
}

void signal_check::prefetch_identifier(tm_ref* c, std::string& scratch) const {
  tm_var* var = c->as_var();
  if (var == nullptr || c->as_ref_sig() == nullptr) return;
  const std::string& own = var->identifier();
  if (own.empty()) return;
  tm_ref* up = c->parent() != nullptr ? c->parent()->container() : nullptr;
  tm_var* outer = up != nullptr ? up->as_var() : nullptr;
  if (outer == nullptr || outer->identifier().empty()) {
    buff_.signals().prefetch(own);
    return;
  }
  scratch = outer->identifier();
  scratch += '_';
  scratch += own;
  buff_.signals().prefetch(scratch);
}

void signal_check::parse_pass() {
  tm_expr_state& state = buff_.expr_engine().state();
  // The trial evaluations see the default signal, never a real one.
  tm_expr_scope scope(state, state.default_signal(), state.previous_value);
  shared_index_ = prototype_of(buff_).signals() == &buff_.signals();
  graph_.reserve(buff_.signals().size());
  const int64_t now = xqKIT::xq_time_ms();
  // The walk goes by identifier, not by the signals' places in memory: what the next signals
  // need is asked for a few steps early, so that its cache misses overlap the work on this one.
  // Each step of the chain from a record to the index places of the names its first expression
  // text uses (the record, its block of parts, the list of texts, the list's room, the text's
  // bytes, the places) is asked for one step of the walk after the one before it, when the
  // place it is read from has arrived.
  const auto last = buff_.signals().end();
  const auto start = [&](int lead) {
    auto it = buff_.signals().begin();
    for (int n = 0; n < lead && it != last; ++n) ++it;
    return it;
  };
  auto at_record = start(6), at_parts = start(5), at_list = start(4), at_room = start(3),
       at_text = start(2), at_names = start(1);
  // The texts of a signal whose record and block of parts were asked for before.
  const auto texts_of = [&](tm_sig_index::iterator& it) -> const std::vector<std::string>* {
    if (it == last) return nullptr;
    const std::vector<std::string>* texts = (*it).second->expr_texts();
    ++it;
    return texts != nullptr && !texts->empty() ? texts : nullptr;
  };
  for (const auto& entry : buff_.signals()) {
    tm_sig& sig = *entry.second;
    if (at_record != last) {
      prefetch_record((*at_record).second);
      ++at_record;
    }
    if (at_parts != last) {
      prefetch_block((*at_parts).second->parts_address());
      ++at_parts;
    }
    if (at_list != last) {
      prefetch_block((*at_list).second->expr_texts());
      ++at_list;
    }
    if (const auto* texts = texts_of(at_room)) prefetch_block(texts->data());
    if (const auto* texts = texts_of(at_text)) prefetch_block(texts->front().data());
    if (const auto* texts = texts_of(at_names)) {
      if (shared_index_) prefetch_names(buff_.signals(), texts->front());
    }
    try {
      check_signal(sig, now);
    } catch (const xq_exception_ref_init& e) {
      ++errors_;
      log_err(buff_, sig_text(sig) + " (" + sig.ident + ") \n" + e.what());
    } catch (const tm_expr_error& e) {
      log_war(buff_, "DEBUG " + sig_text(sig) + " (" + sig.ident + ") \n" + e.what());
    }
  }
}

void signal_check::check_signal(tm_sig& sig, int64_t now) {
  const std::string* reserve_name = sig.reserve_name();
  if (reserve_name != nullptr) {
    tm_sig* reserve = buff_.find_sig(*reserve_name);
    if (reserve == nullptr)
      fail(tm_check_message("queExpRes", "Not found reserved signal '%var%'.",
                            {{"%var%", *reserve_name}}));
    sig.set_reserve(reserve);
  }
  name_set& used = used_;
  used.clear();
  const std::vector<std::string>* texts = sig.expr_texts();
  const bool has_texts = texts != nullptr && !texts->empty();
  if (has_texts) {
    graph_.prefetch(&sig);
    sig.current.status |= tm_status::_aCALC;
    buff_.expr_engine().state().pause_seen = false;
    auto* list = new tm_expr_list;
    sig.set_parsers(list);
    for (size_t n = 0; n < texts->size(); ++n) parse_text(sig, n, texts->size(), *list, used);
  }
  if (reserve_name != nullptr) {
    if (used.count(*reserve_name) != 0)
      fail(tm_check_message("queExpResErr", "The reserve signal '%var%' is used in expression.",
                            {{"%var%", *reserve_name}}));
    used.insert(*reserve_name, sig.reserve());
  }
  if (used.empty()) {
    if (!has_texts) return;
    for (const std::string& t : *texts)
      if (t.find("self") != std::string::npos) return;
    // Nothing but constants: computed once, never old.
    sig.current.status = tm_status::_aCALC;
    sig.current.time = now;
    sig.set_timeout_ns(0);
    return;
  }
  check_uses(sig, used);
}

// Parses and trial-evaluates text n of the signal, resolving relative names one at a time.
void signal_check::parse_text(tm_sig& sig, size_t n, size_t count, tm_expr_list& list,
                              name_set& used) {
  std::string& text = (*sig.expr_texts())[n];
  // The text as compiled: the signal's own, until a relative name is replaced in a copy.
  std::string copy;
  const std::string* cur = &text;
  std::vector<std::pair<std::string, std::string>> replaced;
  std::unique_ptr<tm_expr_parser> parser(new tm_expr_parser(prototype_of(buff_)));
  for (;;) {
    try {
      parser->set_expr(*cur, names_, found_);
      // The graph's places of the signals used are read once the texts are parsed.
      for (const tm_sig* f : found_)
        if (f != nullptr) graph_.prefetch(f);
      parser->eval();
      break;
    } catch (const tm_expr_error& e) {
      const size_t pos = static_cast<size_t>(e.pos());
      std::string ident;
      if (e.code() == ecUNASSIGNABLE_TOKEN && e.pos() >= 0 && pos < cur->size() &&
          (*cur)[pos] == ':' && cur->compare(pos, e.token().size(), e.token()) == 0 &&
          resolve_relative(sig, e.token(), ident)) {
        replaced.emplace_back(e.token(), ident);
        if (cur != &copy) {
          copy = text;
          cur = &copy;
        }
        copy.replace(pos, e.token().size(), ident);
        continue;
      }
      char num[32] = "";
      if (count >= 2) std::snprintf(num, sizeof num, " №%d", static_cast<int>(n));
      fail(tm_check_message(
          "queExpErr",
          "Error (%err%) in the expression%num% (position %pos%):\n symbol: '%var%'\n message: "
          "%mes%\n expression: %exp%",
          {{"%err%", std::to_string(e.code())},
           {"%num%", num},
           {"%pos%", std::to_string(e.pos())},
           {"%var%", e.token()},
           {"%mes%", e.what()},
           {"%exp%", *cur}}));
    }
  }
  if (!replaced.empty()) {
    if (check_mode_ && logrnm_ != 0) {
      std::string list_text;
      if ((logrnm_ & 1) != 0) {
        for (const auto& r : replaced) {
          if (!list_text.empty()) list_text += ", ";
          list_text += r.first + " -> " + r.second;
        }
      }
      log_mes(buff_, tm_check_message(
                         "queExpRepl", "in the expression for %sig_var% replacement %sig_repl%",
                         {{"%sig_var%", sig.ident}, {"%sig_repl%", list_text}}));
      if ((logrnm_ & 2) != 0) {
        check_log(buff_).append_line(text, true);
        check_log(buff_).append_line(copy, true);
      }
    }
    text = copy;
  }
  for (size_t k = 0; k < names_.size(); ++k)
    used.insert(names_[k], shared_index_ && k < found_.size() ? found_[k] : nullptr);
  list.add(parser.release());
}

// A relative name ":x" stands for a prefix of an enclosing volume followed by "_x".
bool signal_check::resolve_relative(tm_sig& sig, const std::string& token, std::string& out) {
  // A configured signal is its own element; the server's signals have no volume.
  i_buff_component* own = sig.component();
  if (own == nullptr || token.empty()) return false;
  std::string suffix = token;
  suffix[0] = '_';
  tm_ref* element = as_component(own);
  for (;;) {
    tm_ref* parent = element->parent();
    tm_ref* holder = parent != nullptr ? parent->container() : nullptr;
    tm_vol* vol = holder != nullptr ? holder->as_vol() : nullptr;
    if (vol == nullptr || vol->identifier().empty()) return false;
    std::string candidate = vol->identifier() + suffix;
    if (buff_.find_sig(candidate) != nullptr) {
      out = std::move(candidate);
      return true;
    }
    if (!vol->varvols() || vol->varvols()->empty()) {
      element = vol;
      continue;
    }
    for (const std::string& prefix : prefixes_of(*vol)) {
      candidate = prefix + suffix;
      if (buff_.find_sig(candidate) != nullptr) {
        out = std::move(candidate);
        return true;
      }
    }
    return false;
  }
}

// The volume's "varvols" split at ",", once per check.
const std::vector<std::string>& signal_check::prefixes_of(tm_vol& vol) {
  auto it = prefixes_.find(&vol);
  if (it == prefixes_.end()) {
    it = prefixes_.emplace(&vol, std::vector<std::string>()).first;
    xqKIT::xq_split(*vol.varvols(), it->second, ",", false);
  }
  return it->second;
}

void signal_check::check_uses(tm_sig& sig, const name_set& used) {
  // Identifiers from which this signal cannot be reached: they stay so while its edges are
  // added, since a path into the signal never needs an edge out of it.
  tm_cycle_memo unreachable;
  // The edges added below leave the signal, and none of them leads to it (a use of the signal
  // itself is refused first): whether some edge leads to it is asked once.
  const bool reached = graph_.has_edge_to(&sig);
  for (const used_name& entry : used) {
    const std::string& u = entry.name;
    tm_sig* target = entry.sig != nullptr ? entry.sig : buff_.find_sig(u);
    if (target == nullptr) continue;
    if (u == sig.ident)
      fail(tm_check_message("queExpThisErr",
                            "The identifier '%var%' enters into its expression - the calculation "
                            "of the expression is impossible.",
                            {{"%var%", sig.ident}}));
    if (target->sigcmd != 0) {
      if (sig.sigcmd == 0) sig.set_flag(true, sig_flag_cmd_driven);
    } else if (reached) {
      // Without an edge into the signal no chain can lead back to it.
      try {
        check_cycle(graph_, &sig, target, &unreachable);
      } catch (const xq_exception_ref_init& e) {
        fail(tm_check_message("queExpCyclErr",
                              "Cyclic dependence of identifiers in expressions or standards "
                              "identifiers:\n%var1% ==> %var2%",
                              {{"%var1%", sig.ident}, {"%var2%", e.what()}}));
      }
    }
    graph_.add_edge(&sig, target);
    buff_.uses().emplace(&sig, target);
    buff_.used_by().emplace(target, &sig);
  }
}

}  // namespace

// ---- The graph and the cycle search ---------------------------------------------------------

namespace {

// The place of a signal's address in the table. The 4 KiB page the signal lies in is spread
// over the table's bits (signals lie at aligned addresses, so their low bits alone would crowd a
// few slots); its 64-byte line within the page keeps its order in a run of 64 slots. Signals
// made one after another lie side by side in memory, and an expression mostly uses signals of
// its own neighbourhood: their slots then share a few cache lines of the table instead of one
// line each.
size_t address_hash(const tm_sig* sig) {
  const uint64_t a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(sig));
  uint64_t x = a >> 12;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<size_t>((x << 6) | ((a >> 6) & 63));
}

}  // namespace

size_t tm_dep_graph::slot_of(const tm_sig* sig) const {
  const size_t mask = slots_.size() - 1;
  size_t i = address_hash(sig) & mask;
  while (slots_[i].sig != nullptr && slots_[i].sig != sig) i = (i + 1) & mask;
  return i;
}

// Moves every entered signal into a table of that many slots (a power of two).
void tm_dep_graph::rehash(size_t slots) {
  std::vector<t_slot> old(slots, t_slot{nullptr, 0, 0});
  old.swap(slots_);
  for (const t_slot& s : old)
    if (s.sig != nullptr) slots_[slot_of(s.sig)] = s;
}

void tm_dep_graph::reserve(size_t signals) {
  size_t slots = slots_.empty() ? 64 : slots_.size();
  while (signals * 2 > slots) slots *= 2;
  if (slots != slots_.size()) rehash(slots);
  nodes_.reserve(signals);
}

void tm_dep_graph::prefetch(const tm_sig* sig) const {
  if (slots_.empty()) return;
#if defined(__GNUC__)
  __builtin_prefetch(&slots_[address_hash(sig) & (slots_.size() - 1)]);
#else
  (void)sig;
#endif
}

uint32_t tm_dep_graph::node(const tm_sig* sig) const {
  if (nodes_.empty()) return none;
  const t_slot& s = slots_[slot_of(sig)];
  return s.sig == nullptr ? none : s.node;
}

const std::string& tm_dep_graph::ident(uint32_t node) const { return nodes_[node].sig->ident; }

size_t tm_dep_graph::enter(const tm_sig* sig) {
  if ((nodes_.size() + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 64 : slots_.size() * 2);
  const size_t i = slot_of(sig);
  if (slots_[i].sig != nullptr) return i;
  const uint32_t n = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(t_node{sig, none, none, 0, 0});
  slots_[i] = t_slot{sig, n, 0};
  return i;
}

void tm_dep_graph::add_edge(const tm_sig* from, const tm_sig* to) {
  // Entering the target may grow the table: the source's node is read before.
  const uint32_t a = slots_[enter(from)].node;
  const size_t to_slot = enter(to);
  const uint32_t b = slots_[to_slot].node;
  slots_[to_slot].target = 1;
  const uint32_t e = static_cast<uint32_t>(edges_.size());
  edges_.push_back(t_edge{b, none});
  if (nodes_[a].last == none) {
    nodes_[a].first = e;
  } else {
    edges_[nodes_[a].last].next = e;
  }
  nodes_[a].last = e;
}

bool tm_dep_graph::has_edge_to(const tm_sig* to) const {
  if (nodes_.empty()) return false;
  const t_slot& s = slots_[slot_of(to)];
  return s.sig != nullptr && s.target != 0;
}

void check_cycle(const tm_dep_graph& graph, const tm_sig* start, const tm_sig* current,
                 tm_cycle_memo* done) {
  const uint32_t goal = graph.node(start);
  const uint32_t from = graph.node(current);
  // Without an edge out of current, or with start no node of the graph, there is no chain.
  if (from == tm_dep_graph::none || goal == tm_dep_graph::none) return;
  tm_cycle_memo own;
  tm_cycle_memo& memo = done != nullptr ? *done : own;
  if (memo.stamp == 0) memo.stamp = graph.next_stamp();
  if (graph.unreachable_mark(from) == memo.stamp) return;
  const uint32_t search = graph.next_stamp();
  // The path from current, each step with its next edge to follow.
  struct step {
    uint32_t node;
    uint32_t next;
  };
  std::vector<step> path;
  // Nodes on the path or finished are marked entered when first reached.
  graph.entered_mark(from) = search;
  path.push_back({from, graph.first_edge(from)});
  while (!path.empty()) {
    step& top = path.back();
    if (top.next == tm_dep_graph::none) {
      graph.unreachable_mark(top.node) = memo.stamp;
      path.pop_back();
      continue;
    }
    const uint32_t next = graph.edge_to(top.next);
    top.next = graph.next_edge(top.next);
    if (next == goal) {
      // The chain as the recursive search would build it: each step, then start.
      std::string chain;
      for (const step& s : path) {
        chain += graph.ident(s.node);
        chain += " ==> ";
        if (chain.size() >= tm_cycle_chain_max) break;
      }
      chain += start->ident;
      if (chain.size() > tm_cycle_chain_max) chain.resize(tm_cycle_chain_max);
      throw xq_exception_ref_init(chain, 0);
    }
    if (graph.unreachable_mark(next) == memo.stamp || graph.entered_mark(next) == search) continue;
    graph.entered_mark(next) = search;
    path.push_back({next, graph.first_edge(next)});
  }
}

// ---- Messages ---------------------------------------------------------------------------

std::string tm_check_message(const char* key, const char* def,
                             const std::vector<std::pair<const char*, std::string>>& values) {
  const std::string text = xqKIT::xq_svr_locmes().text(key, def);
  // (position in text, length of the placeholder, value), in text order.
  std::vector<std::pair<size_t, std::pair<size_t, const std::string*>>> spots;
  for (const auto& v : values) {
    const size_t len = std::strlen(v.first);
    if (len == 0) continue;
    size_t at = text.find(v.first);
    // A later placeholder never takes a spot an earlier one already filled.
    while (at != std::string::npos) {
      bool overlaps = false;
      for (const auto& s : spots)
        if (at < s.first + s.second.first && s.first < at + len) overlaps = true;
      if (!overlaps) break;
      at = text.find(v.first, at + 1);
    }
    if (at != std::string::npos) spots.push_back({at, {len, &v.second}});
  }
  std::sort(spots.begin(), spots.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  size_t from = 0;
  for (const auto& s : spots) {
    out.append(text, from, s.first - from);
    out += *s.second.second;
    from = s.first + s.second.first;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// ---- The pass of every load, and the server-made signals ------------------------------------

bool check_signals(tm_buff& buff, bool check_mode) {
  prototype_of(buff);
  return signal_check(buff, check_mode).run();
}

namespace {

// The only pass this folder runs before the component checks.
const load_pass_registration signal_check_pass(0, &check_signals);

// What the server-made signals use of the configuration side.
const tm_auto_host& auto_host() {
  static const tm_auto_host host{&add_signal_variable, &add_system_signal, &intern_unit_text};
  return host;
}

}  // namespace

void make_system_signals(tm_buff& buff) { tm_auto_make_signals(buff, auto_host()); }

void make_limit_signals(tm_buff& buff, tm_sig& source) {
  tm_limit_make_signals(buff, source, auto_host(), tm_vals_store());
}

void add_signal_variable(tm_buff& buff, tm_sig* sig) {
  if (sig == nullptr || sig->ident.empty()) return;
  if (sig->ident.size() > max_ident_size)
    fail(tm_check_message("queSigMaxSz", "Maximum signal identifier size %sz%:\n %var%.",
                          {{"%sz%", std::to_string(max_ident_size)}, {"%var%", sig->ident}}));
  if (!buff.add_signal(sig)) {
    const tm_sig* earlier = buff.find_sig(sig->ident);
    fail(tm_check_message("queSigVarUnErr",
                          "Signal identifiers must be unique.\n Identifier '%var%' is assigned to "
                          "signals:\n '%sig1%',\n '%sig2%'.",
                          {{"%var%", sig->ident}, {"%sig1%", sig_text(*earlier)},
                           {"%sig2%", sig_text(*sig)}}));
  }
  if (sig->timeout_ns() != 0) buff.timeout_list().push_back(sig);
  try {
    prototype_of(buff).define_signal_var(*sig);
  } catch (const tm_expr_error& e) {
    fail(tm_check_message("queVarErr", "error (%err%) add variable '%var%':\n message: %mes%",
                          {{"%err%", std::to_string(e.code())},
                           {"%var%", sig->ident},
                           {"%mes%", e.what()}}));
  }
}

tm_sig* find_signal(tm_buff& buff, const std::string& ident, bool mark) {
  tm_sig* sig = buff.find_sig(ident);
  if (sig != nullptr && mark) sig->current.status |= tm_status::_aUSE;
  return sig;
}

tm_auto_sig* add_system_signal(tm_buff& buff, size_t index, const std::string& ident,
                               const std::string& text, uint8_t kind, const std::string* unit) {
  auto& table = buff.system_sigs();
  if (table.size() <= index) table.resize(index + 1, nullptr);
  auto* sig = new tm_auto_sig(ident, text, kind, unit);
  // A signal already in the slot may be registered: it stays owned, behind the others.
  if (table[index] != nullptr) table.push_back(table[index]);
  table[index] = sig;
  add_signal_variable(buff, sig);
  return sig;
}
