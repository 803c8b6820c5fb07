// Element "sig": a configured signal with its attributes and expression texts.
#include "signals/tm_buff.h"
#include "core/tm_config_load.h"
#include "core/tm_registry.h"
#include "components/signals/tm_signal_components.h"
#include "foundation/xq_block_pool.h"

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

std::vector<std::string> split_expression_text(const std::string& source) {
  // Without a CR and without a "/" there is nothing to change before the split: the source is
  // split as it stands, without a copy.
  std::string changed;
  const bool plain = source.find_first_of("\r/") == std::string::npos;
  if (!plain) {
    changed = source;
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
  }
  const std::string& text = plain ? source : changed;
  // The pieces between ";", line feeds as blanks, blanks trimmed at both ends.
  std::vector<std::string> out;
  const auto blank = [](char c) { return c == ' ' || c == '\n'; };
  size_t start = 0;
  for (;;) {
    const size_t semi = text.find(';', start);
    size_t b = start;
    size_t e = semi == std::string::npos ? text.size() : semi;
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    if (e > b) {
      out.emplace_back(text, b, e - b);
      for (char& c : out.back()) {
        if (c == '\n') c = ' ';
      }
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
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

void tm_ref_sig::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  const std::string& res = attrs.get_str("res");
  if (res.empty()) {
    res_.reset();
  } else {
    res_ = res;
  }
  ident = attrs.get_str("var");
  // Seconds until the phase 1 check has range-checked the value and turned it into ns.
  set_timeout_ns(static_cast<int32_t>(attrs.get_int("old")));
  sigcmd = attrs.get_int("sigcmd") != 0 ? 1 : 0;
  const int type = attrs.get_int("sigtp");
  const int precision = attrs.get_int("sigpr");
  const int group = attrs.get_int("gr");
  sigtp_read_ = range_kept(type);
  sigpr_read_ = range_kept(precision);
  gr_read_ = range_kept(group);
  sigtp = static_cast<uint8_t>(type);
  sigpr = static_cast<int8_t>(precision);
  if ((type == 1 || type == 2) && attrs.get_int("lim") != 0) set_limits(new tm_sig_limits());
  gr = static_cast<uint8_t>(group);
  if (attrs.get_int("db") != 0) set_archive(new std::string());
  unit_ = intern_unit_text(attrs.get_str("un"));
  const std::string& cl = attrs.get_str("cl");
  if (cl.empty()) {
    cl_.reset();
  } else {
    cl_ = cl;
  }
  set_flag(attrs.get_int("vlmem") != 0, sig_flag_vlmem);
  set_flag(attrs.get_int("msrc") != 0, sig_flag_msrc);
}

void tm_ref_sig::read_text(xq_xml_attrs& element) {
  if (element.name != "exp" || element.text.empty()) return;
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
