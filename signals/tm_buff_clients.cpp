// Reloading the web interface's raw subscriptions from "clients.json" of the configuration
// folder, at load and after the web interface saved that file.
#include "signals/tm_buff.h"
#include "foundation/tm_paths.h"

int tm_buff::load_clients() { return load_clients_file(conf_xml_dir() + "clients.json"); }

int tm_buff::on_config_file_saved(const std::string& group, const std::string& file) {
  if (group == "(CFG)" && file == "clients.json") return load_clients();
  return 1;
}
