// Element "sig": a configured signal with its attributes and expression texts.
#include <algorithm>
#include <cstring>

#include "signals/tm_buff.h"
#include "core/tm_config_load.h"
#include "core/tm_registry.h"
#include "components/signals/tm_signal_components.h"
#include "foundation/xq_block_pool.h"
#include "foundation/xq_str.h"

using namespace xqKIT;

namespace {
const component_registration register_sig(tm_ref_sig::element_name(),
                                          &tm_make_component<tm_ref_sig>);

constexpr int64_t ns_per_second = 1000000000LL;

// A configured number kept for a range check whose bounds lie within -127 .. 126: held at the
// ends of the 8-bit range, it stays inside or outside the bounds as the number itself is.
int8_t range_kept(int value) {
  return static_cast<int8_t>(value < -128 ? -128 : value > 127 ? 127 : value);
}

const std::string& empty_text() {
  static const std::string empty;
  return empty;
}

}  // namespace

namespace {

bool expression_blank(char c) { return c == ' ' || c == '\n'; }

// Adds text[b, e) to out as one piece: blanks trimmed at both ends, line feeds as blanks, an
// empty piece dropped.
void add_expression_piece(const char* text, size_t b, size_t e, std::vector<std::string>& out) {
  while (b < e && expression_blank(text[b])) ++b;
  while (e > b && expression_blank(text[e - 1])) --e;
  if (e == b) return;
  out.emplace_back(text + b, e - b);
  // Most pieces hold no line feed: one search finds that.
  std::string& piece = out.back();
  char* const first = &piece[0];
  const size_t size = piece.size();
  for (char* at = static_cast<char*>(std::memchr(first, '\n', size)); at != nullptr;
       at = static_cast<char*>(std::memchr(at, '\n', size - static_cast<size_t>(at - first)))) {
    *at = ' ';
  }
}

// Splits a text that has neither CR nor block comments at ";".
void split_at_semicolons(const std::string& text, std::vector<std::string>& out) {
  size_t start = 0;
  for (;;) {
    const size_t semi = text.find(';', start);
    add_expression_piece(text.data(), start, semi == std::string::npos ? text.size() : semi, out);
    if (semi == std::string::npos) return;
    start = semi + 1;
  }
}

}  // namespace

std::vector<std::string> split_expression_text(const std::string& source) {
  std::vector<std::string> out;
  // Without a CR and without a "/" there is nothing to change before the split.
  const char* const data = source.data();
  const char* const data_end = data + source.size();
  const char* const slash = static_cast<const char*>(std::memchr(data, '/', source.size()));
  if (slash == nullptr && std::memchr(data, '\r', source.size()) == nullptr) {
    split_at_semicolons(source, out);
    return out;
  }
  // Whether a block comment begins somewhere: only the "/" bytes are looked at, from the first.
  bool block_comment = false;
  for (const char* at = slash; at != nullptr && at + 1 < data_end;) {
    if (at[1] == '*') {
      block_comment = true;
      break;
    }
    const size_t left = static_cast<size_t>(data_end - at - 1);
    at = static_cast<const char*>(std::memchr(at + 1, '/', left));
  }
  if (!block_comment) {
    // Line comments only: one pass that drops each comment with its line feed and turns CR into
    // LF on the way. Removing a comment never joins a "/" before it with one after it into a new
    // "//": the character before a comment is never "/", or the comment would begin there.
    // A piece that a comment or a CR interrupts is gathered in a buffer, in runs of ordinary
    // characters; any other piece is taken from the source as it stands.
    thread_local std::string piece;
    piece.clear();
    const size_t n = source.size();
    size_t run = 0;
    const auto piece_ends = [&](size_t at) {
      if (piece.empty()) {
        add_expression_piece(source.data(), run, at, out);
        return;
      }
      piece.append(source, run, at - run);
      add_expression_piece(piece.data(), 0, piece.size(), out);
      piece.clear();
    };
    // The next ";", "/" and CR at or after a place, each found by one search and searched for
    // again only once the walk has passed it.
    const auto find_from = [&](char wanted, size_t from) -> size_t {
      if (from >= n) return n;
      const void* at = std::memchr(data + from, wanted, n - from);
      return at == nullptr ? n : static_cast<size_t>(static_cast<const char*>(at) - data);
    };
    size_t next_semi = find_from(';', 0);
    size_t next_slash = static_cast<size_t>(slash != nullptr ? slash - data : data_end - data);
    size_t next_cr = find_from('\r', 0);
    for (size_t i = 0; i < n;) {
      // Ordinary characters are passed over: the walk goes to the nearest of the three.
      if (next_semi < i) next_semi = find_from(';', i);
      if (next_slash < i) next_slash = find_from('/', i);
      if (next_cr < i) next_cr = find_from('\r', i);
      i = std::min(next_semi, std::min(next_slash, next_cr));
      if (i >= n) break;
      const char c = source[i];
      const bool comment = c == '/' && i + 1 < n && source[i + 1] == '/';
      if (c != ';' && c != '\r' && !comment) {
        ++i;
        continue;
      }
      if (c == ';') {
        piece_ends(i);
        ++i;
      } else {
        piece.append(source, run, i - run);
        if (comment) {
          if (next_cr < i + 2) next_cr = find_from('\r', i + 2);
          const size_t end = std::min(find_from('\n', i + 2), next_cr);
          i = end + 1;  // the line feed (or CR, which stands for one) goes with the comment
        } else {
          piece += '\n';
          ++i;
        }
        // A comment at the very beginning leaves the buffer empty: a blank keeps it in use, and
        // blanks are trimmed anyway.
        if (piece.empty()) piece += ' ';
      }
      run = i < n ? i : n;
    }
    piece_ends(n);
    return out;
  }
  std::string changed = source;
  for (char& c : changed) {
    if (c == '\r') c = '\n';
  }
  // Block comments; one without its end stays, and so does everything after it.
  for (size_t pos = 0; (pos = changed.find("/*", pos)) != std::string::npos;) {
    const size_t end = changed.find("*/", pos + 2);
    if (end == std::string::npos) break;
    changed.erase(pos, end + 2 - pos);
  }
  // Line comments, with their line feed.
  for (size_t pos = 0; (pos = changed.find("//", pos)) != std::string::npos;) {
    const size_t end = changed.find('\n', pos + 2);
    changed.erase(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
  }
  split_at_semicolons(changed, out);
  return out;
}

tm_ref_sig::tm_ref_sig(tm_ref* parent) : tm_var(parent) {}

namespace {

xq_block_pool& signal_pool() {
  static xq_block_pool* pool = new xq_block_pool(sizeof(tm_ref_sig), 256);  // for the process
  return *pool;
}

}  // namespace

void* tm_ref_sig::operator new(size_t size) {
  // A class derived from this one is larger than the blocks: it takes its own memory.
  if (size != sizeof(tm_ref_sig)) return ::operator new(size);
  return signal_pool().take();
}

void tm_ref_sig::operator delete(void* p, size_t size) {
  if (size != sizeof(tm_ref_sig)) {
    ::operator delete(p);
    return;
  }
  signal_pool().give(p);
}

namespace {

// The attributes of a "sig" element, taken in one pass over the element's list: a signal
// element carries a few of the dozen names it may have, and a look-up per name would walk the
// list a dozen times. A missing attribute stays null (an empty text, the number 0).
struct sig_attributes {
  const std::string* res = nullptr;
  const std::string* var = nullptr;
  const std::string* old = nullptr;
  const std::string* sigcmd = nullptr;
  const std::string* sigtp = nullptr;
  const std::string* sigpr = nullptr;
  const std::string* gr = nullptr;
  const std::string* lim = nullptr;
  const std::string* db = nullptr;
  const std::string* un = nullptr;
  const std::string* cl = nullptr;
  const std::string* vlmem = nullptr;
  const std::string* msrc = nullptr;

  explicit sig_attributes(const xq_xml_attr_list& list) {
    for (size_t k = 0; k < list.size(); ++k) {
      const auto& a = list.arrived(k);
      if (const std::string** slot = slot_of(a.first)) *slot = &a.second;
    }
  }

  static const std::string& text(const std::string* v) { return v != nullptr ? *v : empty(); }
  static int number(const std::string* v) { return v != nullptr ? xq_xml_attrs::int_of(*v) : 0; }

private:
  static const std::string& empty() {
    static const std::string none;
    return none;
  }
  static bool is(const std::string& name, const char* want, size_t size) {
    return name.size() == size && std::memcmp(name.data(), want, size) == 0;
  }
  const std::string** slot_of(const std::string& n) {
    if (n.empty()) return nullptr;
    switch (n[0]) {
      case 'r': return is(n, "res", 3) ? &res : nullptr;
      case 'v':
        if (is(n, "var", 3)) return &var;
        return is(n, "vlmem", 5) ? &vlmem : nullptr;
      case 'o': return is(n, "old", 3) ? &old : nullptr;
      case 's':
        if (is(n, "sigcmd", 6)) return &sigcmd;
        if (is(n, "sigtp", 5)) return &sigtp;
        return is(n, "sigpr", 5) ? &sigpr : nullptr;
      case 'g': return is(n, "gr", 2) ? &gr : nullptr;
      case 'l': return is(n, "lim", 3) ? &lim : nullptr;
      case 'd': return is(n, "db", 2) ? &db : nullptr;
      case 'u': return is(n, "un", 2) ? &un : nullptr;
      case 'c': return is(n, "cl", 2) ? &cl : nullptr;
      case 'm': return is(n, "msrc", 4) ? &msrc : nullptr;
      default: return nullptr;
    }
  }
};

}  // namespace

void tm_ref_sig::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  const sig_attributes in(attrs.attributes);
  const std::string& res = sig_attributes::text(in.res);
  if (res.empty()) {
    res_.reset();
  } else {
    res_ = res;
  }
  ident = sig_attributes::text(in.var);
  // Seconds until the phase 1 check has range-checked the value and turned it into ns.
  set_timeout_ns(static_cast<int32_t>(sig_attributes::number(in.old)));
  sigcmd = sig_attributes::number(in.sigcmd) != 0 ? 1 : 0;
  const int type = sig_attributes::number(in.sigtp);
  const int precision = sig_attributes::number(in.sigpr);
  const int group = sig_attributes::number(in.gr);
  sigtp_read_ = range_kept(type);
  sigpr_read_ = range_kept(precision);
  gr_read_ = range_kept(group);
  sigtp = static_cast<uint8_t>(type);
  sigpr = static_cast<int8_t>(precision);
  if ((type == 1 || type == 2) && sig_attributes::number(in.lim) != 0)
    set_limits(new tm_sig_limits());
  gr = static_cast<uint8_t>(group);
  if (sig_attributes::number(in.db) != 0) set_archive(new std::string());
  unit_ = intern_unit_text(sig_attributes::text(in.un));
  const std::string& cl = sig_attributes::text(in.cl);
  if (cl.empty()) {
    cl_.reset();
  } else {
    cl_ = cl;
  }
  set_flag(sig_attributes::number(in.vlmem) != 0, sig_flag_vlmem);
  set_flag(sig_attributes::number(in.msrc) != 0, sig_flag_msrc);
}

void tm_ref_sig::read_text(xq_xml_attrs& element) {
  if (element.name.size() != 3 || std::memcmp(element.name.data(), "exp", 3) != 0 ||
      element.text.empty())
    return;
  std::vector<std::string> pieces = split_expression_text(element.text);
  set_expr_texts(pieces.empty() ? nullptr : new std::vector<std::string>(std::move(pieces)));
}

void tm_ref_sig::check(int phase, tm_buff* buff) {
  tm_var::check(phase, buff);
  if (phase == 1) {
    if (!old_converted_) {
      // The signal check may have cleared the time-out of a constant signal meanwhile: the
      // value converted is the one the signal holds now.
      check_par_int(static_cast<int>(timeout_ns()), 0, 86400, "old");
      set_timeout_ns(timeout_ns() * ns_per_second);
      old_converted_ = true;
    }
    check_par_int(sigtp_read_, 0, 2, "sigtp");
    sigtp = static_cast<uint8_t>(sigtp_read_);
    if (sigtp_read_ == 2) {
      check_par_int(sigpr_read_, 1, 9, "sigpr");
      sigpr = static_cast<int8_t>(sigpr_read_);
    } else {
      sigpr_read_ = 0;
      sigpr = 0;
    }
    check_par_int(gr_read_, 0, 4, "gr");
    gr = static_cast<uint8_t>(gr_read_);
    return;
  }
  if (phase != 2 || !cl_ || buff == nullptr) return;
  tm_sig_class* found = buff->find_class(*cl_);
  if (found == nullptr)
    raise_error(component_display_name(tm_class_ts::element_name()) + " с именем '" + *cl_ +
                "' не найден");
  set_sclass(found);
}

void tm_ref_sig::text(std::string& out) const { out = const_cast<tm_ref_sig*>(this)->path_text(); }

const std::string& tm_ref_sig::description() const {
  const std::string* name = shown_name();
  return name != nullptr ? *name : empty_text();
}
