// Fuzz target of the XML reader and the element editor.
//
// Input: one selector byte, then the document. Checked beyond memory and undefined-behaviour
// errors:
//  - the callbacks, offsets and result do not depend on the chunk size;
//  - on a document that parses, set_element keeps it well-formed and the inserted text reads
//    back unchanged, whatever markup characters it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/xq_exception.h"
#include "foundation/xq_xml.h"

namespace {

using namespace xqKIT;

// Folds every event, and what the attribute getters make of each attribute, into one text.
class trace_client : public xq_xml_client {
public:
  int element_start(xq_xml_attrs& r) override {
    if (root.empty()) root = r.name;
    log += "S" + r.name + "|" + r.path + "|" + std::to_string(r.start) + "|" +
           std::to_string(r.tag_end) + "|" + std::to_string(r.end_tag) + "|";
    uint32_t present = 0, values = 0;
    uint8_t present8 = 0, values8 = 0;
    for (const auto& kv : r.attributes) {
      const char* name = kv.first.c_str();
      log += kv.first + "=" + kv.second + "|" + std::to_string(r.get_int(name)) + "|" +
             std::to_string(r.get_int_def(name, 7)) + "|";
      // Compare as text: a NaN never equals itself.
      log += std::to_string(r.get_double(name)) + "|" + r.get_str_def(name, "d") + ";";
      r.get_flag(present, values, name, 1u << (kv.first.size() % 32));
      r.get_flag8(present8, values8, name, static_cast<uint8_t>(1u << (kv.second.size() % 8)));
    }
    r.get_flag(present, values, "\x01missing", 0x80000000u);
    log += std::to_string(present) + "," + std::to_string(values) + "," +
           std::to_string(present8) + "," + std::to_string(values8) + "\n";
    return 0;
  }
  void element_text(xq_xml_attrs& r) override { log += "T" + r.name + "|" + r.text + "\n"; }
  void element_end(xq_xml_attrs& r) override {
    log += "E" + r.name + "|" + r.path + "|" + std::to_string(r.end_tag) + "|" +
           std::to_string(r.tag_end) + "\n";
  }

  std::string log;
  std::string root;
};

struct outcome {
  int result;
  std::string error;
  std::string log;
  std::string root;
};

outcome run(const std::string& doc, int chunk, const char* filter) {
  xq_inixml reader(doc, chunk);
  trace_client client;
  const int result = reader.parse(filter, &client);
  return {result, reader.error_text(), client.log, client.root};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int chunk = 1 + (data[0] & 7);
  const char* filter = (data[0] & 8) != 0 ? "r" : "";
  const std::string doc(reinterpret_cast<const char*>(data) + 1, size - 1);

  const outcome whole = run(doc, 5000, filter);
  const outcome cut = run(doc, chunk, filter);
  // expat may name the fault of a malformed document differently when it arrives in pieces
  // (a token cut at a chunk end is judged with the next chunk), so error texts are not compared.
  if (whole.result != cut.result || whole.log != cut.log) std::abort();

  if (whole.result != 1 || whole.root.empty()) return 0;
  std::string edited = doc;
  xq_inixml editor = xq_inixml::from_file(&edited, false);
  const std::string value = "v&<>\"']]>";
  try {
    editor.set_element((whole.root + "/k").c_str(), value.c_str());
  } catch (const xq_exception&) {
    return 0;  // the root was not reported (an element name the editor refuses)
  }
  const outcome after = run(edited, 5000, "");
  if (after.result != 1) std::abort();
  if (after.log.find("Tk|" + value + "\n") == std::string::npos) std::abort();
  return 0;
}
