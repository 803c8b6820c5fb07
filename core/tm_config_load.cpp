// The configuration loader: the reader client that turns "ref" elements into components, the
// alias file, the initialisation pass and the load sequence around them.
#include "core/tm_config_load.h"

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "signals/tm_auto_sigs.h"
#include "core/tm_buff_access.h"
#include "signals/tm_buff.h"
#include "core/tm_cdc_registry.h"
#include "foundation/tm_paths.h"
#include "core/tm_plugin_types.h"
#include "core/tm_ref.h"
#include "core/tm_registry.h"
#include "foundation/xq_file.h"
#include "foundation/xq_json.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_log.h"
#include "foundation/xq_str.h"
#include "foundation/xq_xml.h"

using namespace xqKIT;

namespace {

// The older format version still read beside conf_format_version().
constexpr int conf_version_old = 3;

bool g_aliases_loaded = false;

// The passes registered by the folders above the framework, each kind in order of its number.
template <class F>
using pass_table = std::multimap<int, F>;
pass_table<tm_check_pass>& check_passes() {
  static auto* table = new pass_table<tm_check_pass>();  // never destroyed
  return *table;
}
pass_table<tm_after_check_pass>& after_check_passes() {
  static auto* table = new pass_table<tm_after_check_pass>();  // never destroyed
  return *table;
}

std::string message(const char* key, const char* def) { return xq_svr_locmes().text(key, def); }

// calct (milliseconds) as the microseconds of the cycle pause: x 1000, truncated, held within
// the 64-bit range (the range check of "SIGS" refuses such values later).
double calct_product(double calct) {
  if (std::isnan(calct)) return 0.0;
  const double us = std::trunc(calct * 1000.0);
  if (us >= 9.2e18) return 9.2e18;
  if (us <= -9.2e18) return -9.2e18;
  return us;
}

// The reader client of one load.
class tm_xml_client : public xq_xml_client {
public:
  explicit tm_xml_client(tm_buff& owner) : owner_(owner) { cdc_registry_create(); }
  ~tm_xml_client() { cdc_registry_destroy(); }
  tm_xml_client(const tm_xml_client&) = delete;
  tm_xml_client& operator=(const tm_xml_client&) = delete;

  int element_start(xq_xml_attrs& record) override {
    try {
      start(record);
    } catch (const xq_exception& e) {
      // The reader stops on it and reports it among its own texts; the loader words it as the
      // component's failure, not as malformed XML.
      failure_ = e.what();
      failed_ = true;
      throw;
    }
    return 0;
  }

  void element_text(xq_xml_attrs& record) override {
    if (current_ != nullptr) current_->read_text(record);
  }

  void element_end(xq_xml_attrs& record) override {
    try {
      end(record);
    } catch (const xq_exception& e) {
      failure_ = e.what();
      failed_ = true;
      throw;
    }
  }

  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }
  // The "calct" of the first "SIGS" element, when there was one.
  bool has_calct() const { return has_calct_; }
  double calct() const { return calct_; }

private:
  void start(xq_xml_attrs& record) {
    if (record.name.size() == 4 && std::memcmp(record.name.data(), "REFs", 4) == 0) {
      const int ver = record.get_int("ver");
      if (ver != conf_format_version() && ver != conf_version_old) {
        throw xq_exception(xq_svr_locmes().format(
            "queXmlVer",
            "Not supported by '%conf_xml%' version %ver_xml%. The version of %ver% is "
            "supported.",
            "%conf_xml%", "conf.xml", "%ver_xml%", std::to_string(ver).c_str(), "%ver%",
            std::to_string(conf_format_version()).c_str(), nullptr));
      }
      return;
    }
    if (!tm_ref::is_ref_element(record)) return;
    if (skip_depth_ != 0) {
      ++skip_depth_;
      return;
    }
    if (record.get_int("a") == 0) {
      skip_depth_ = 1;
      return;
    }
    if (plugin_depth_ > 0) {
      if (current_ != nullptr) {
        ++plugin_depth_;
        current_->read(record);
      }
      return;
    }
    const std::string& type = record.get_str("tp");
    tm_ref* made = nullptr;
    for (;;) {
      made = create_component(parent_, type);
      if (made != nullptr) break;
      if (plugin_types().count(type) != 0) {
        made = new tm_plugin(parent_, type);
        ++plugin_depth_;
        break;
      }
      if (component_aliases_loaded()) throw xq_exception("unknown type '" + type + "'");
      load_component_aliases();
    }
    owner_.add_component(made);
    if (!has_calct_ && std::strcmp(made->type_name(), "SIGS") == 0) {
      has_calct_ = true;
      calct_ = record.get_double("calct");
    }
    made->read(record);
    stack_.push_back(made);
    parent_ = made;
    current_ = made;
  }

  void end(xq_xml_attrs& record) {
    if (!tm_ref::is_ref_element(record)) return;
    if (skip_depth_ != 0) {
      --skip_depth_;
      return;
    }
    if (plugin_depth_ > 0) {
      --plugin_depth_;
      if (current_ != nullptr) current_->read_end();
      if (plugin_depth_ > 0) return;
    }
    if (stack_.empty()) return;
    stack_.pop_back();
    if (stack_.empty()) {
      parent_ = nullptr;
    } else {
      parent_ = stack_.back();
      current_ = stack_.back();
    }
  }

  tm_buff& owner_;
  tm_ref* current_ = nullptr;
  std::vector<tm_ref*> stack_;
  tm_ref* parent_ = nullptr;
  int skip_depth_ = 0;
  int plugin_depth_ = 0;

  bool failed_ = false;
  std::string failure_;
  bool has_calct_ = false;
  double calct_ = 0.0;
};

// Loads the document; calct receives the first "SIGS" element's "calct" when there is one.
int parse_document(tm_buff& buff, const std::string& source, bool from_file, bool& has_calct,
                   double& calct) {
  xq_log& log = load_log(buff);
  std::string path;
  if (from_file) {
    path = source.empty() ? path_conf_xml() : source;
    log.mes(message("queConfLoad", "Load configuration") + " " + path);
    if (!xq_file_exists(path)) {
      log.err(xq_svr_locmes().file_find_err(path));
      return 0;
    }
  }
  xq_inixml reader(from_file ? path : source, 5000, from_file);
  tm_xml_client client(buff);
  int rc = 0;
  try {
    rc = reader.parse("REFs", &client);
  } catch (const xq_exception& e) {
    log.err(e.what());
    return 0;
  }
  if (client.failed()) {
    log.err(client.failure());
    return 0;
  }
  if (rc == 0) {
    log.err("XML parser: ");
    log.append_line(reader.error_text(), true);
    return 0;
  }
  has_calct = client.has_calct();
  calct = client.calct();
  return 1;
}

}  // namespace

load_pass_registration::load_pass_registration(int order, tm_check_pass before_component_checks) {
  check_passes().emplace(order, before_component_checks);
}

load_pass_registration::load_pass_registration(int order, tm_after_check_pass after_component_checks) {
  after_check_passes().emplace(order, after_component_checks);
}

xq_log& load_log(tm_buff& buff) { return buff.log() != nullptr ? *buff.log() : xq_log_main(); }

xq_mutex& config_mutex() {
  static xq_mutex* lock = new xq_mutex();  // never destroyed: loads may run during exit
  return *lock;
}

int load_conf_xml(tm_buff& buff, const std::string& source, bool from_file) {
  bool has_calct = false;
  double calct = 0.0;
  return parse_document(buff, source, from_file, has_calct, calct);
}

bool component_aliases_loaded() { return g_aliases_loaded; }
void component_aliases_forget() { g_aliases_loaded = false; }

void load_component_aliases() {
  const std::string path = path_loc_json("aliases");
  std::string text;
  if (!xq_file_exists(path) || xq_file_read_str(path, text) <= 0 || text.empty())
    throw xq_exception(path);
  xq_json_read reader(text.c_str(), 100, 1024);
  try {
    reader.obj_begin();
    while (reader.has_next()) {
      reader.next_param();
      const std::string alias = reader.param();
      if (!reader.has_next() || reader.next_kind() != xq_json_read::kind_value) {
        reader.skip();
        continue;
      }
      const std::string existing = reader.next_value();
      register_component_alias(existing, alias);
    }
  } catch (const xq_exception_json& e) {
    std::string out = path + "\n";
    reader.err_pos(out);
    out += e.what();
    throw xq_exception(out);
  } catch (...) {
    throw xq_exception(path + "\nunknown error");
  }
  g_aliases_loaded = true;
}

int init_objects(tm_buff& buff) {
  xq_log& log = load_log(buff);
  buff.startable().clear();
  log.mes(message("queInit", "Initialization"));
  const size_t n = buff.component_count();
  if (n == 0) {
    log.war("The list of objects to initialize is empty");
    return 0;
  }
  int errors = 0;
  try {
    for (int phase = 1; phase <= 2; ++phase) {
      for (size_t i = 0; i < n; ++i) {
        tm_ref* c = loaded_component(buff, i);
        if (c->is_flag_inherited(tm_ref::flag_inactive)) continue;
        c->check(phase, &buff);
        if (phase == 1) {
          if (i_started* s = c->as_started()) buff.startable().push_back(s);
        }
      }
    }
  } catch (const xq_exception_ref_init& e) {
    log.err(e.what());
    errors = 1;
  }
  if (errors == 0) {
    // An error of such a pass is shown but does not fail the load: the components passed their
    // checks, and a pass after them (the pairing of registers) only links what found each other.
    for (const auto& pass : after_check_passes()) {
      try {
        pass.second(buff);
      } catch (const xq_exception_ref_init& e) {
        log.err(e.what());
      }
    }
  }
  buff.check_raw_subscribers();
  log.mes(xq_svr_locmes().format("queInitErrCount", "Total initialization errors %errs%",
                                 "%errs%", std::to_string(errors).c_str(), nullptr));
  return errors == 0 ? 1 : 0;
}

int check_config(xq_log& log, const std::string& source, bool from_file) {
  try {
    tm_buff buff(&log, true, true);
    return load_config(buff, source, true, from_file);
  } catch (const std::exception& e) {
    log.err(e.what());
  } catch (...) {
    log.err("unknown exception");
  }
  return 0;
}

int load_config(tm_buff& buff, const std::string& source, bool check_mode, bool from_file) {
  xq_mutex_guard guard(config_mutex());
  // The pause tables of the expression functions belong to each buffer's engine, so there are
  // no process-wide tables to create first.
  tm_expr_prototype& prototype = define_expr_functions(
      buff.expr_engine(), check_mode, static_cast<double>(buff.cycle_period_us) / 1000.0);
  buff.make_limit_classes();

  bool has_calct = false;
  double calct = 0.0;
  if (parse_document(buff, source, from_file, has_calct, calct) == 0) return 0;
  // "_calct" stands for the configured cycle period: the definitions were made before the
  // document was read, so the constant takes the value of this configuration's "SIGS" before
  // any expression is compiled.
  if (has_calct) prototype.define_const("_calct", calct_product(calct));

  for (const auto& pass : check_passes()) {
    if (!pass.second(buff, check_mode)) return 0;
  }
  const int result = init_objects(buff);
  if (result == 0) return 0;

  enable_used_calendar_signals(buff);
  arm_rescon_if_used(buff);
  buff.clear_sources();
  buff.compact_tables();
  buff.close_client_json();
  (void)buff.load_clients();
  return result;
}

void enable_used_calendar_signals(tm_buff& buff) { (void)tm_auto_mark_used_calendar(buff); }

void arm_rescon_if_used(tm_buff& buff) { (void)tm_auto_mark_rescon(buff); }

xq_log& tm_threads_log() {
  static xq_log* log = new xq_log();  // never destroyed: threads may log during exit
  return *log;
}

void thread_log_line(const std::string& text) {
  char id[32];
  std::string line;
  xq_format(line, id, sizeof id, "%6d ", static_cast<int>(xq_gettid()));
  line += text;
  tm_threads_log().mes(line);
}

const std::string* intern_unit_text(const std::string& text) {
  if (text.empty()) return nullptr;
  static xq_mutex* lock = new xq_mutex();
  // Kept for the process: signals of every buffer point into it, and the distinct unit texts
  // of all configurations a process loads are few.
  static std::set<std::string>* units = new std::set<std::string>();
  xq_mutex_guard guard(*lock);
  return &*units->insert(text).first;
}
