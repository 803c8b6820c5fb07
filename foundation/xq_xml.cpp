#include "foundation/xq_xml.h"

#include <expat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_ptr.h"
#include "foundation/xq_str.h"
#include "foundation/xq_sys.h"

namespace xqKIT {

// ---- Element record -------------------------------------------------------------------------
namespace {

// Sets to the C text from, leaving a text already equal untouched: elements of one document
// repeat their names and many attribute values, and a comparison costs less than a copy.
void set_text(std::string& to, const char* from) {
  const size_t size = std::strlen(from);
  if (to.size() != size || std::memcmp(to.data(), from, size) != 0) to.assign(from, size);
}

// Decimal, then hexadecimal when the decimal reading gives 0. Read 64 bits wide and cut to 32,
// so a mask such as 0xFFFFFFFF means the same on 32-bit and 64-bit builds.
int read_int(const std::string& v) {
  // Most values are a few decimal digits and nothing else: read at once. Their value is the one
  // the decimal reading gives; a zero still takes the hexadecimal reading below.
  if (!v.empty() && v.size() <= 9) {
    uint32_t digits = 0;
    size_t k = 0;
    for (; k < v.size() && v[k] >= '0' && v[k] <= '9'; ++k)
      digits = digits * 10 + static_cast<uint32_t>(v[k] - '0');
    if (k == v.size() && digits != 0) return static_cast<int>(digits);
  }
  long long n = std::strtoll(v.c_str(), nullptr, 10);
  if (n == 0) n = std::strtoll(v.c_str(), nullptr, 16);
  return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(n)));
}

}  // namespace

std::string& xq_xml_attr_list::operator[](const std::string& name) {
  for (size_t k = 0; k < n_; ++k) {
    if (items_[k].first == name) return items_[k].second;
  }
  if (n_ == items_.size()) items_.emplace_back();
  value_type& slot = items_[n_++];
  slot.first = name;
  slot.second.clear();
  sorted_ = n_ < 2 || (sorted_ && items_[n_ - 2].first < name);
  return slot.second;
}

void xq_xml_attr_list::assign(const char* const* names_and_values) {
  n_ = 0;
  for (int i = 0; names_and_values[i] != nullptr; i += 2) {
    if (n_ == items_.size()) items_.emplace_back();
    value_type& slot = items_[n_++];
    // Elements of one kind come with the same names in the same places: a name already there
    // is kept.
    const char* const name = names_and_values[i];
    const size_t size = std::strlen(name);
    if (slot.first.size() != size || std::memcmp(slot.first.data(), name, size) != 0)
      slot.first.assign(name, size);
    set_text(slot.second, names_and_values[i + 1]);
  }
  // Whether the pairs are in order is learnt by the walk that needs it: the insertion sort
  // passes over pairs in order with one comparison each.
  sorted_ = n_ < 2;
}

const std::string* xq_xml_attr_list::find(const char* name) const {
  // The first byte decides most comparisons of short attribute names.
  for (size_t k = 0; k < n_; ++k) {
    const std::string& key = items_[k].first;
    if (key[0] == name[0] && std::strcmp(key.c_str(), name) == 0) return &items_[k].second;
  }
  return nullptr;
}

void xq_xml_attr_list::sort() const {
  // Few pairs: an insertion sort, moving the texts' buffers with the pairs.
  for (size_t k = 1; k < n_; ++k) {
    for (size_t j = k; j > 0 && items_[j].first < items_[j - 1].first; --j)
      std::swap(items_[j], items_[j - 1]);
  }
  sorted_ = true;
}

xq_xml_attr_list::const_iterator xq_xml_attr_list::begin() const {
  if (!sorted_) sort();
  return items_.begin();
}

xq_xml_attr_list::const_iterator xq_xml_attr_list::end() const {
  if (!sorted_) sort();
  return items_.begin() + static_cast<std::ptrdiff_t>(n_);
}

const std::string& xq_xml_attrs::find(const char* attr) {
  const std::string* v = attributes.find(attr);
  missing_ = v == nullptr;
  return missing_ ? empty_ : *v;
}

std::string xq_xml_attrs::get_str_def(const char* attr, const char* def) {
  const std::string& v = find(attr);
  if (missing_) return def != nullptr ? std::string(def) : std::string();
  return v;
}

int xq_xml_attrs::int_of(const std::string& value) { return read_int(value); }

int xq_xml_attrs::get_int(const char* attr) {
  const std::string& v = find(attr);
  return missing_ ? 0 : read_int(v);
}

int xq_xml_attrs::get_int_def(const char* attr, int def) {
  const int v = get_int(attr);
  return missing_ ? def : v;
}

double xq_xml_attrs::get_double(const char* attr) {
  const std::string& v = find(attr);
  return missing_ ? 0.0 : std::atof(v.c_str());
}

double xq_xml_attrs::get_double_def(const char* attr, double def) {
  const double v = get_double(attr);
  return missing_ ? def : v;
}

void xq_xml_attrs::get_bit(uint32_t& presence, uint32_t& values, int value, uint32_t bits) const {
  if (missing_) return;
  presence |= bits;
  if (value != 0) values |= bits;
}

void xq_xml_attrs::get_flag(uint32_t& presence, uint32_t& values, const char* attr,
                            uint32_t bits) {
  const int v = get_int(attr);
  get_bit(presence, values, v != 0 ? 1 : 0, bits);
}

void xq_xml_attrs::get_bit8(uint8_t& presence, uint8_t& values, int value, uint8_t bits) const {
  if (missing_) return;
  presence = static_cast<uint8_t>(presence | bits);
  if (value != 0) values = static_cast<uint8_t>(values | bits);
}

void xq_xml_attrs::get_flag8(uint8_t& presence, uint8_t& values, const char* attr, uint8_t bits) {
  const int v = get_int(attr);
  get_bit8(presence, values, v != 0 ? 1 : 0, bits);
}

// ---- set_element's client -------------------------------------------------------------------
int xq_temp_xml_client::element_start(xq_xml_attrs& record) {
  if (elem_start_ == 0 && record.path == elem_path_) elem_start_ = record.start;
  return 0;
}

void xq_temp_xml_client::element_end(xq_xml_attrs& record) {
  if (record.path == parent_path_) {
    if (parent_end_tag_ == 0) {
      parent_end_tag_ = record.end_tag;
      // expat ends an empty-element tag with a zero-length event just after the tag.
      parent_self_closed_ = record.tag_end == record.end_tag;
    }
  } else if (record.path == elem_path_ && elem_tag_end_ == 0) {
    elem_tag_end_ = record.tag_end;
  }
}

std::string xq_xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- Reader state ----------------------------------------------------------------------------
struct xq_inixml::state {
  xq_xml_attrs record;
  int chunk_size = 5000;
  const std::string* source = nullptr;  // the document in memory; null: stream the file
  std::string* editable = nullptr;      // the same document when set_element may change it
  std::string owned;                    // a loaded file, or set_element's copy of a borrowed text
  std::string filter;
  std::string error;
  xq_xml_client* client = nullptr;
  XML_Parser parser = nullptr;
  std::string file_name;
  bool active = false;
  std::string path;  // the reader's own path; the record gets a copy, which clients may touch

  // A client's exception cannot unwind through expat's C frames: the callback catches it, stops
  // the parser and parse() words the failure once XML_Parse has returned.
  enum class abort_kind { none, house, other };
  abort_kind aborted = abort_kind::none;
  std::string abort_message;

  void abort(abort_kind kind, const char* message) {
    aborted = kind;
    abort_message = message;
    XML_StopParser(parser, XML_FALSE);
  }

  void on_start(const XML_Char* name, const XML_Char** atts);
  void on_chars(const XML_Char* data, int len);
  void on_end(const XML_Char* name);
  bool feed(const char* data, int len, bool final);
};

namespace {

bool blank_tab(char c) { return c == ' ' || c == '\t' || c == '\v'; }
bool line_end(char c) { return c == '\r' || c == '\n'; }

// Leading blanks, tabs and vertical tabs, then leading line ends, then every trailing one of
// these: a text that begins on the line after its start tag keeps its indentation.
void trim_text(std::string& t) {
  const size_t n = t.size();
  size_t b = 0;
  while (b < n && blank_tab(t[b])) ++b;
  while (b < n && line_end(t[b])) ++b;
  size_t e = n;
  while (e > b && (blank_tab(t[e - 1]) || line_end(t[e - 1]))) --e;
  if (b == 0 && e == n) return;
  t.erase(e);
  t.erase(0, b);
}

using state_t = xq_inixml::state;

template <class F>
void guarded(void* user, F&& body) {
  auto* s = static_cast<state_t*>(user);
  if (s->aborted != state_t::abort_kind::none) return;  // expat may still deliver a few events
  try {
    body(*s);
  } catch (const xq_exception& e) {
    s->abort(state_t::abort_kind::house, e.what());
  } catch (...) {
    s->abort(state_t::abort_kind::other, "");
  }
}

void XMLCALL start_cb(void* user, const XML_Char* name, const XML_Char** atts) {
  guarded(user, [&](state_t& s) { s.on_start(name, atts); });
}

void XMLCALL chars_cb(void* user, const XML_Char* data, int len) {
  guarded(user, [&](state_t& s) { s.on_chars(data, len); });
}

void XMLCALL end_cb(void* user, const XML_Char* name) {
  guarded(user, [&](state_t& s) { s.on_end(name); });
}

}  // namespace

void xq_inixml::state::on_start(const XML_Char* name, const XML_Char** atts) {
  if (!path.empty()) path += '/';
  path += name;
  // Whether the path begins with the filter, by the bytes alone.
  if (path.size() >= filter.size() &&
      std::memcmp(path.data(), filter.data(), filter.size()) == 0) {
    active = true;
  } else if (!active) {
    return;
  }
  if (client == nullptr) return;
  record.text.clear();
  set_text(record.name, name);
  record.path = path;
  record.start = static_cast<int>(XML_GetCurrentByteIndex(parser));
  record.tag_end = record.start + XML_GetCurrentByteCount(parser);
  record.end_tag = 0;
  record.attributes.assign(atts);
  client->element_start(record);
}

void xq_inixml::state::on_chars(const XML_Char* data, int len) {
  if (active && client != nullptr) record.text.append(data, static_cast<size_t>(len));
}

void xq_inixml::state::on_end(const XML_Char* name) {
  if (active && client != nullptr) {
    set_text(record.name, name);
    record.path = path;
    record.end_tag = static_cast<int>(XML_GetCurrentByteIndex(parser));
    record.tag_end = record.end_tag + XML_GetCurrentByteCount(parser);
    trim_text(record.text);
    if (!record.text.empty()) client->element_text(record);
    client->element_end(record);
  }
  if (path == filter) active = false;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) path.erase(slash);
}

bool xq_inixml::state::feed(const char* data, int len, bool final) {
  const XML_Status rc = XML_Parse(parser, data, len, final ? 1 : 0);
  if (aborted == abort_kind::house) {
    if (!error.empty()) error += ' ';
    error += abort_message;
    return false;
  }
  if (aborted == abort_kind::other) {
    error += " Неожиданная ошибка";
    return false;
  }
  if (rc == XML_STATUS_ERROR) {
    char buf[512];
    xq_format(error, buf, sizeof buf, "Parse error at line %d: %s",
              static_cast<int>(XML_GetCurrentLineNumber(parser)),
              XML_ErrorString(XML_GetErrorCode(parser)));
    return false;
  }
  return true;
}

// ---- xq_inixml -------------------------------------------------------------------------------
xq_inixml::xq_inixml(const std::string& source, int chunk_size, bool from_file) : st_(new state) {
  st_->chunk_size = chunk_size < 1 ? 1 : chunk_size;
  if (from_file) {
    st_->file_name = source;
  } else {
    st_->source = &source;
  }
}

xq_inixml::xq_inixml(std::string file_name, std::string loaded) : st_(new state) {
  st_->file_name = std::move(file_name);
  st_->owned = std::move(loaded);
  st_->source = &st_->owned;
  st_->editable = &st_->owned;
}

xq_inixml::xq_inixml(std::string* document) : st_(new state) {
  if (document == nullptr) document = &st_->owned;
  st_->source = document;
  st_->editable = document;
}

xq_inixml::~xq_inixml() { delete st_; }

xq_inixml xq_inixml::from_file(std::string* name, bool load, const char* def) {
  if (!load) return xq_inixml(name);

  std::string fn;
  if (name == nullptr) {
    fn = xq_path_part(xq_exe_path(), ppDRIVE_DIR_NAME) + ".ini";
  } else if (name->find('/') == std::string::npos) {
    fn = xq_exe_dir() + *name;
  } else {
    fn = *name;
  }
  const char* content = def != nullptr ? def : "<ini>\r\n</ini>\r\n";
  const size_t content_len = std::strlen(content);

  // A few rounds cover another process creating or emptying the file at the same moment.
  for (int round = 0;; ++round) {
    bool created = false;
    FILE* f = std::fopen(fn.c_str(), "rbe");
    if (f == nullptr) {
      // Only a file that is not there is created: one that exists but cannot be opened keeps
      // its content.
      if (errno != ENOENT || round >= 4)
        throw xq_exception("не удалось открыть файл " + fn + xq_errno_text());
      f = std::fopen(fn.c_str(), "w+bxe");
      if (f == nullptr) {
        if (errno == EEXIST) continue;
        throw xq_exception("не удалось открыть файл " + fn + xq_errno_text());
      }
      created = true;
      if ((content_len > 0 && std::fwrite(content, 1, content_len, f) != content_len) ||
          std::fflush(f) != 0) {
        const std::string err = xq_errno_text();
        std::fclose(f);
        std::remove(fn.c_str());
        throw xq_exception("не удалось открыть файл " + fn + err);
      }
      std::rewind(f);
    }
    xq_fclose_guard guard(f);
    const int size = xq_fsize(f);
    if (size < 0) throw xq_exception("не удалось прочитать файл " + fn + xq_errno_text());
    if (size == 0 && !created) {
      // An empty file is replaced by the default text.
      std::fclose(f);
      f = nullptr;
      std::remove(fn.c_str());
      if (round >= 4) throw xq_exception("не удалось прочитать файл " + fn + xq_errno_text());
      continue;
    }
    std::string text(static_cast<size_t>(size), '\0');
    if (size > 0 && std::fread(&text[0], 1, text.size(), f) != text.size())
      throw xq_exception("не удалось прочитать файл " + fn + xq_errno_text());
    return xq_inixml(std::move(fn), std::move(text));
  }
}

const std::string& xq_inixml::error_text() const { return st_->error; }

const std::string* xq_inixml::text() const { return st_->source; }

int xq_inixml::parse(const char* filter, xq_xml_client* client) {
  state& s = *st_;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) {
    s.error = "Couldn't allocate memory for parser";
    return 0;
  }
  struct parser_guard {
    state& s;
    ~parser_guard() {
      XML_ParserFree(s.parser);
      s.parser = nullptr;
      s.client = nullptr;
    }
  } free_parser{s};
  s.parser = parser;
  s.client = client;
  s.filter = filter != nullptr ? filter : "";
  s.active = false;
  s.path.clear();
  s.aborted = state::abort_kind::none;
  XML_SetUserData(parser, &s);
  XML_SetElementHandler(parser, start_cb, end_cb);
  XML_SetCharacterDataHandler(parser, chars_cb);

  if (s.source != nullptr) {
    const char* data = s.source->data();
    const size_t total = s.source->size();
    for (size_t off = 0; off < total;) {
      const size_t left = total - off;
      const int n = left < static_cast<size_t>(s.chunk_size) ? static_cast<int>(left) : s.chunk_size;
      off += static_cast<size_t>(n);
      if (!s.feed(data + off - static_cast<size_t>(n), n, off == total)) return 0;
    }
    return 1;
  }

  FILE* f = std::fopen(s.file_name.c_str(), "rbe");
  if (f == nullptr) {
    s.error = xq_errno_text();
    return 0;
  }
  xq_fclose_guard guard(f);
  const int size = xq_fsize(f);
  if (size <= 0) {
    // A size query that finds 0 bytes succeeds and leaves errno as an earlier call set it;
    // the text must say that the file holds nothing, not repeat that older cause.
    if (size == 0) errno = ENODATA;
    s.error = xq_errno_text();
    return 0;
  }
  xq_buff<char> buf(s.chunk_size);
  for (int left = size; left > 0;) {
    const int n = left < s.chunk_size ? left : s.chunk_size;
    if (std::fread(buf.data, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
      s.error = xq_errno_text();
      return 0;
    }
    left -= n;
    if (!s.feed(buf.data, n, left == 0)) return 0;
  }
  return 1;
}

namespace {

// A name that can stand in a tag as given: no markup, quoting or white space.
bool plain_element_name(const std::string& name) {
  return !name.empty() && name.find_first_of("<>&\"'=/ \t\v\r\n") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\r' || c == '\n'; }

}  // namespace

void xq_inixml::set_element(const char* elem_path, const char* text) {
  state& s = *st_;
  if (s.source == nullptr) throw xq_exception("set_element: the document is not held in memory");
  const std::string path = elem_path != nullptr ? elem_path : "";
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!plain_element_name(name))
    throw xq_exception("set_element: not an element name: '" + name + "'");
  // One element per line, as in the default file.
  const std::string element = "<" + name + ">" + xq_xml_escape(text != nullptr ? text : "") +
                              "</" + name + ">\r\n";

  xq_temp_xml_client finder(path, parent);
  parse(parent.c_str(), &finder);  // a partly readable document may still locate the element

  if (s.editable == nullptr) {
    s.owned = *s.source;
    s.source = &s.owned;
    s.editable = &s.owned;
  }
  std::string& doc = *s.editable;
  const size_t size = doc.size();
  const size_t start = static_cast<size_t>(finder.elem_start());
  const size_t tag_end = static_cast<size_t>(finder.elem_tag_end());
  const size_t parent_end = static_cast<size_t>(finder.parent_end_tag());
  if (start != 0 && tag_end != 0 && start < tag_end && tag_end <= size) {
    size_t e = tag_end;
    while (e < size && is_space(doc[e])) ++e;
    doc.replace(start, e - start, element);
  } else if (parent_end != 0 && parent_end <= size && !finder.parent_self_closed()) {
    doc.insert(parent_end, element);
  } else if (parent_end >= 2 && parent_end <= size && finder.parent_self_closed() &&
             doc.compare(parent_end - 2, 2, "/>") == 0) {
    // Inserting after "<p/>" would put the element outside its parent: open the tag up.
    const size_t ps = parent.rfind('/');
    const std::string parent_name = ps == std::string::npos ? parent : parent.substr(ps + 1);
    doc.replace(parent_end - 2, 2, ">\r\n" + element + "</" + parent_name + ">");
  } else {
    throw xq_exception("_lposUp == 0");
  }

  if (s.file_name.empty()) return;
  const int rc = xq_file_replace(s.file_name, doc.data(), doc.size());
  if (rc == 0) throw xq_exception("не удалось открыть файл " + s.file_name + xq_errno_text());
  if (rc != 1) throw xq_exception("не удалось сохранить файл " + s.file_name + xq_errno_text());
}

}  // namespace xqKIT
