// What the component framework uses of the plug-in subsystem: the process-wide table of plug-in element
// types and the component that stands for an element served by an external plug-in process.
//
// Only the shape is here: the table starts empty and stays empty until the plug-in subsystem
// fills it from the "pars.json" files of the plug-in folders; the loader asks it whether an
// element type is a plug-in type and then creates a tm_plugin. The plug-in component itself
// (its process, its file channel) belongs to that subsystem and replaces these bodies.
//
// Threads: the table is rebuilt and cleared by the application's start and stop, and read by
// the configuration loader under the configuration lock; they never run at the same time.
#pragma once

#include <map>
#include <string>

#include "core/tm_ref.h"
#include "foundation/xq_ptr.h"

// One plug-in element type: its name and the folder of its "pars.json".
struct tm_plugin_type {
  virtual ~tm_plugin_type() = default;
  std::string name;
  std::string folder;
};

using tm_plugin_type_map = xqKIT::xq_ptr_map<std::map<std::string, tm_plugin_type*>>;

// The process-wide ordered map element type name -> plug-in record.
tm_plugin_type_map& plugin_types();
// Empties the table and rebuilds it from the plug-in folders (path_plugins_dir). The plug-in
// subsystem is not part of this build: the table is only emptied. 1 when the table was built.
int plugin_type_loader();
// Write "plinit.js" into the configurator's and the web client's plug-in folders; each keeps
// its result once it succeeded. Without plug-ins there is nothing to list: both answer 1.
int plugin_js_init_conf();
int plugin_js_init_client();
// Empties the table and frees the records (last step of the application's stop).
void plugin_types_clear();

// For tests, while the plug-in subsystem is not part of the build: the next call of the named
// step answers 0, as a plug-in folder that cannot be read or a "plinit.js" that cannot be written
// will, so that the application's handling of those failures is reached.
enum class tm_plugin_step { types, js_conf, js_client };
void plugin_step_fail_next(tm_plugin_step step);

// A component served by an external plug-in process. The loader hands it its own element and
// every nested "ref" element (read, then read_end at each nested end).
class tm_plugin : public tm_ref {
public:
  // Throws xq_exception_ref_init "unknown plugin " + type when type is not in plugin_types().
  tm_plugin(tm_ref* parent, const std::string& type);

  // The component's own element: the base read; nested elements: counted.
  void read(xqKIT::xq_xml_attrs& attrs) override;
  void read_end() override;
  const char* type_name() const override { return type_.c_str(); }

  // Nested "ref" elements handed over so far, and their ends.
  int nested_reads() const { return nested_reads_; }
  int nested_ends() const { return nested_ends_; }

private:
  std::string type_;
  bool own_read_ = false;
  int nested_reads_ = 0;
  int nested_ends_ = 0;
};
