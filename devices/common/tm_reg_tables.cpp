#include "devices/common/tm_reg_tables.h"

#include "core/tm_config_load.h"
#include "devices/common/tm_ref_ts2.h"
#include "signals/tm_sig.h"
#include "foundation/xq_mutex.h"

using namespace xqKIT;

namespace {

// Buffer -> its tables, held weakly: the references own the tables, so an entry whose buffer is
// gone has expired and is replaced when a new buffer comes to the same address.
struct table_registry {
  xq_mutex lock;
  std::map<const tm_buff*, std::weak_ptr<tm_reg_tables>> tables;
};

table_registry& registry() {
  static table_registry r;
  return r;
}

// Empties the check-pass tables when the scope closes, also when the pairing raises.
struct check_tables_clear {
  tm_reg_tables& t;
  ~check_tables_clear() {
    t.pairs.clear();
    t.on_outputs.clear();
    t.off_outputs.clear();
  }
};

}  // namespace

bool tm_sig_ident_less::operator()(const tm_sig* a, const tm_sig* b) const {
  if (a->ident != b->ident) return a->ident < b->ident;
  return a < b;  // two signals of one name cannot be in one buffer; keep them apart anyway
}

void tm_reg_tables::add_group_command(uint8_t group, tm_sig* sig) {
  group_signals[group].insert(sig);
}

const std::set<tm_sig*, tm_sig_ident_less>* tm_reg_tables::group_commands(uint8_t group) const {
  auto it = group_signals.find(group);
  return it == group_signals.end() ? nullptr : &it->second;
}

const std::vector<tm_ref_tu*>* tm_reg_tables::group_outputs(uint8_t group) const {
  auto it = group_output_table.find(group);
  return it == group_output_table.end() ? nullptr : &it->second;
}

std::shared_ptr<tm_reg_tables> reg_tables_of(const tm_buff* buff) {
  table_registry& r = registry();
  xq_mutex_guard g(r.lock);
  std::weak_ptr<tm_reg_tables>& slot = r.tables[buff];
  std::shared_ptr<tm_reg_tables> tables = slot.lock();
  if (tables) return tables;
  // Drop the entries of buffers that are gone before adding one, so the map stays as small as
  // the number of live buffers.
  for (auto it = r.tables.begin(); it != r.tables.end();) {
    if (it->first != buff && it->second.expired()) {
      it = r.tables.erase(it);
    } else {
      ++it;
    }
  }
  tables = std::make_shared<tm_reg_tables>();
  r.tables[buff] = tables;
  return tables;
}

void add_group_command(tm_buff* buff, uint8_t group, tm_sig* sig) {
  reg_tables_of(buff)->add_group_command(group, sig);
}

void end_register_checks(tm_buff* buff) {
  std::shared_ptr<tm_reg_tables> tables = reg_tables_of(buff);
  check_tables_clear clear{*tables};
  bind_ts2_pairs(tables->pairs);
}

namespace {

void pair_registers(tm_buff& buff) { end_register_checks(&buff); }

// Run by every load once the components passed both check phases.
const load_pass_registration register_pairing_pass(0, &pair_registers);

}  // namespace
