// The XML reader of every XML file of the system ("conf.xml", "users.xml", XML settings files):
// a thin event reader over expat, with typed attribute getters, and an editor that replaces or
// inserts one element of a document held in memory and writes the file back atomically.
//
// The document is fed to expat in chunks (read from the file, or taken in place from a text the
// caller keeps alive). For every reported element the reader calls the client three times, inside
// parse(): element start, element text (only for a non-empty trimmed text) and element end, each
// time with the reader's one element record, which is reused and valid only during the call.
// One thread uses a reader, its record and its client for the length of a parse; nothing is
// shared between readers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/xq_cfg.h"

namespace xqKIT {

// The attributes of one element, by name: a few pairs, walked in name order (ascending bytes,
// as an ordered map walks them). clear() keeps the room and the texts' buffers, so a reader that
// reuses one list for every element of a large document allocates nothing for them; the pairs
// are put in order only when the list is walked (a reader only looks names up).
class xq_xml_attr_list {
public:
  using value_type = std::pair<std::string, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;

  // The value of the name; an empty value is entered first when the name is missing.
  std::string& operator[](const std::string& name);
  // The whole list from expat's array of names and values (name, value, ..., null); the names
  // are distinct, as expat delivers them.
  void assign(const char* const* names_and_values);
  // The value, or null when the name is missing.
  const std::string* find(const char* name) const;
  size_t count(const std::string& name) const { return find(name.c_str()) != nullptr ? 1 : 0; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Pair k (k < size()) in the list's present order (as delivered, or sorted by an earlier
  // walk), never sorting: for a reader that takes every attribute it knows in one pass instead
  // of one look-up per name.
  const value_type& arrived(size_t k) const { return items_[k]; }
  void clear() {
    n_ = 0;
    sorted_ = true;
  }
  // Both put the pairs in order first when needed.
  const_iterator begin() const;
  const_iterator end() const;

private:
  void sort() const;

  // The first n_ are the list; the rest keep their buffers.
  mutable std::vector<value_type> items_;
  size_t n_ = 0;
  mutable bool sorted_ = true;
};

// The element record handed to the client. Offsets are bytes from the start of the document,
// counted across chunks.
class xq_xml_attrs {
public:
  std::string name;        // element of the current event
  xq_xml_attr_list attributes;  // as expat delivered them: entities resolved, UTF-8
  std::string text;        // character data since the last reported element start, trimmed
  int start = 0;           // where the element's start tag begins
  int tag_end = 0;         // just after the current tag (start tag, or end tag at the end call)
  int end_tag = 0;         // 0 at the start call; where the end tag begins at the end call
  std::string path;        // names of the open elements from the root, joined by "/"

  // Every lookup except has() records whether the attribute was absent (see missing()).

  // The value, or an empty text owned by the record; valid until the next element start.
  const std::string& find(const char* attr);
  const std::string& find(const std::string& attr) { return find(attr.c_str()); }
  const std::string& get_str(const char* attr) { return find(attr); }
  // A copy of the value, or of def (null counts as empty) when the attribute is missing.
  std::string get_str_def(const char* attr, const char* def);
  // Decimal first; when that gives 0, hexadecimal ("0x" accepted): "31" and "0x1F" give 31,
  // "abc" 2748, "12abc" 12, "1A" 1. Missing or unreadable: 0. Values are taken modulo 2^32.
  int get_int(const char* attr);
  // The integer get_int reads from a present value.
  static int int_of(const std::string& value);
  // get_int, or def when the attribute is missing (a present unreadable value gives 0).
  int get_int_def(const char* attr, int def);
  // atof of the value; 0 when missing.
  double get_double(const char* attr);
  double get_double_def(const char* attr, double def);
  bool has(const char* attr) const { return attributes.find(attr) != nullptr; }
  // Whether the attribute asked for by the last lookup was absent.
  bool missing() const { return missing_; }

  // When the last lookup found its attribute: ORs bits into presence and, when value is not 0,
  // into values. After a missing attribute nothing changes.
  void get_bit(uint32_t& presence, uint32_t& values, int value, uint32_t bits) const;
  // get_int of the attribute, then get_bit with (integer != 0).
  void get_flag(uint32_t& presence, uint32_t& values, const char* attr, uint32_t bits);
  void get_bit8(uint8_t& presence, uint8_t& values, int value, uint8_t bits) const;
  void get_flag8(uint8_t& presence, uint8_t& values, const char* attr, uint8_t bits);

private:
  bool missing_ = false;
  std::string empty_;
};

// The callbacks of a parse. Objects are not deleted through this interface (components are
// owned through their own base), hence the protected destructor.
class xq_xml_client {
public:
  // After name, path, attributes and start offsets are set. The result is not used.
  virtual int element_start(xq_xml_attrs& record) = 0;
  // At the element's end, before element_end, only when the trimmed text is not empty.
  virtual void element_text(xq_xml_attrs& record) { (void)record; }
  virtual void element_end(xq_xml_attrs& record) { (void)record; }

protected:
  ~xq_xml_client() = default;
};

// The client of xq_inixml::set_element: finds, the first time each occurs, the start and the
// tag end of the element at elem_path and where the end tag of its parent begins (0: not found).
// A parent written as one empty-element tag ("<p/>") has no end tag: its end offset is then the
// end of that tag, and parent_self_closed() tells so.
class xq_temp_xml_client : public xq_xml_client {
public:
  xq_temp_xml_client(std::string elem_path, std::string parent_path)
      : elem_path_(std::move(elem_path)), parent_path_(std::move(parent_path)) {}

  int element_start(xq_xml_attrs& record) override;
  void element_end(xq_xml_attrs& record) override;

  int elem_start() const { return elem_start_; }
  int elem_tag_end() const { return elem_tag_end_; }
  int parent_end_tag() const { return parent_end_tag_; }
  bool parent_self_closed() const { return parent_self_closed_; }

private:
  std::string elem_path_;
  std::string parent_path_;
  int elem_start_ = 0;
  int elem_tag_end_ = 0;
  int parent_end_tag_ = 0;
  bool parent_self_closed_ = false;
};

// Escapes & < > " ' as &amp; &lt; &gt; &quot; &apos; (usable in element text and attributes).
std::string xq_xml_escape(const std::string& text);

class xq_inixml {
public:
  // from_file set: source is the path of the file, read in chunks during each parse (and the
  // file written back by set_element). Clear: source is the document itself, kept by reference;
  // it must outlive the reader. chunk_size below 1 counts as 1.
  xq_inixml(const std::string& source, int chunk_size = 5000, bool from_file = false);
  virtual ~xq_inixml();
  xq_inixml(const xq_inixml&) = delete;
  xq_inixml& operator=(const xq_inixml&) = delete;

  // An XML settings file loaded whole into memory (chunk size 5000). With load set, name is the
  // file's name: without "/" it lies in the program's folder (xq_exe_dir()); with "/" it is used
  // as given; null means the program's path with its extension replaced by ".ini". A missing
  // file is created with def (null: "<ini>" CR LF "</ini>" CR LF); an empty one is replaced by
  // it. Throws xq_exception "не удалось открыть файл <name><errno text>" when the file can be
  // neither opened nor created (an existing file that cannot be opened is never overwritten),
  // and "не удалось прочитать файл ..." on a short read.
  // With load clear, name is the document text itself (kept by reference, null: empty text).
  static xq_inixml from_file(std::string* name, bool load, const char* def = nullptr);

  // Parses the whole document. Elements are reported from the first one whose path begins with
  // filter (a plain prefix; empty matches all) until the element whose path equals filter ends.
  // Returns 1 on success; 0 with error_text() set:
  //  - "Couldn't allocate memory for parser";
  //  - the errno text when the file cannot be opened, is empty, or reads short;
  //  - "Parse error at line <n>: <expat's text>" for malformed XML;
  //  - the message of an xq_exception thrown by the client (appended after a blank when the
  //    error text was not empty), or " Неожиданная ошибка" appended for any other exception.
  // An empty in-memory document succeeds without callbacks. The error text is kept from parse
  // to parse (assigned by the first three causes, appended to by the last two).
  int parse(const char* filter, xq_xml_client* client);

  const std::string& error_text() const;
  // The document held in memory; null when the reader streams a file.
  const std::string* text() const;

  // Replaces the element at elem_path (element names joined by "/"), with the white space that
  // follows it, by <name>escaped text</name> CR LF, name being the path's last component; when
  // there is no such element the new one goes just before the end tag of its parent (a parent
  // written as "<p/>" is opened up into "<p>" new element "</p>"). The text is XML-escaped
  // (xq_xml_escape), so it can never add markup. The document in memory changes
  // (a document borrowed read-only is copied first) and, when the reader has a file name, the
  // file is replaced atomically. Throws xq_exception: "_lposUp == 0" when neither the element
  // nor its parent exists; "не удалось открыть файл " / "не удалось сохранить файл " + name +
  // errno text when writing fails (the file then keeps its old content); also for a last
  // component that is not a plain element name and for a reader that streams a file.
  void set_element(const char* elem_path, const char* text);

  struct state;  // the reader's internals, defined with the code

private:
  // Adopts a text loaded from a file.
  xq_inixml(std::string file_name, std::string loaded);
  // Borrows an editable document.
  explicit xq_inixml(std::string* document);

  state* st_;
};

}  // namespace xqKIT
