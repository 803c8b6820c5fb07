#include "archives/tm_db_list.h"

#include <cstdlib>
#include <memory>

#include "archives/tm_db.h"
#include "signals/tm_buff.h"
#include "signals/tm_engine.h"
#include "signals/tm_locks.h"

using namespace xqKIT;

tm_db_list::tm_db_list(tm_db& owner) : owner_(owner) {}

tm_db_list::~tm_db_list() = default;

xqdb_base_sqlite& tm_db_list::database() { return owner_.database(); }

tm_buff* tm_db_list::buff() { return owner_.buffer(); }

bool tm_db_list::own_signal(const tm_sig* sig) const {
  const bool measure = sig->sigtp == sig_type_int || sig->sigtp == sig_type_real;
  return measure == (kind() == 1);
}

int64_t tm_db_list::record_id(const tm_sig* sig) {
  const std::string* rec = sig->archive();
  if (rec == nullptr || rec->empty()) return 0;
  return std::strtoll(rec->c_str(), nullptr, 10);
}

void tm_db_list::sync_signals() {
  tm_buff* b = buff();
  owner_.log_mes("старт - обновление tSIG");
  xqdb_base_sqlite& db = database();
  int64_t max = 0;
  {
    xqdb_select_sqlite q(&db);
    q.open("SELECT MAX(fID) FROM tSIG");
    if (!q.eof() && !q.is_null(0)) max = q.get_int64(0);
  }
  // The server-run rows have negative ids: the signals' ids start at 1 (an empty record and
  // the id 0 both mean "no row").
  if (max < 0) max = 0;
  db.exec("BEGIN");
  if (b != nullptr) {
    // The identifiers and descriptions are bound, never written into the text: a description
    // may hold any character.
    xqdb_select_sqlite newest(&db);
    xqdb_select_sqlite insert(&db);
    insert.prepare("INSERT INTO tSIG VALUES(?1,?2,?3,?4,?5)");
    for (const auto& kv : b->signals()) {
      tm_sig* s = kv.second;
      std::string* record = s->archive_record();
      if (record == nullptr || !own_signal(s) || b->engine().watched_only(s)) continue;
      // Acknowledgement and server-run rows carry identifiers too; they are no signal rows.
      newest.prepare(
          "SELECT fID,fTP,fGR,fNM FROM tSIG WHERE fVR=?1 AND fTP NOT IN (30,31) "
          "ORDER BY fID DESC LIMIT 1");
      newest.bind_text(1, s->ident);
      newest.next();
      int64_t id = 0;
      if (!newest.eof() && newest.get_int(1) == s->sigtp && newest.get_int(2) == s->gr &&
          newest.get_string(3) == s->description()) {
        id = newest.get_int64(0);
      }
      newest.close();
      if (id == 0) {
        id = ++max;
        insert.bind_int64(1, id);
        insert.bind_text(2, s->ident);
        insert.bind_int(3, s->sigtp);
        insert.bind_int(4, s->gr);
        insert.bind_text(5, s->description());
        insert.run();
      }
      // Filled in place under the calculation lock: a live reader may be adding or removing
      // records of other signals meanwhile, and the writers read the ids under it.
      const std::string text = std::to_string(id);
      tm_lock_guard calc(b->calc_mutex(), tm_lock::calc);
      *record = text;
    }
  }
  db.exec("END");
  owner_.log_mes("стоп - обновление tSIG");
}

// ---- Pending results ---------------------------------------------------------------------

int tm_db_list::take_result(uint32_t id, std::string& out) {
  xq_mutex_guard g(results_lock_);
  auto it = results_.find(id);
  if (it == results_.end()) return 0;
  if (!it->second.empty()) {
    out.swap(it->second);
    it->second.clear();
  }
  return 1;
}

bool tm_db_list::has_no_results() {
  xq_mutex_guard g(results_lock_);
  return results_.empty();
}

void tm_db_list::append_to_results(const std::string& text) {
  xq_mutex_guard g(results_lock_);
  for (auto& kv : results_) kv.second += text;
}

void tm_db_list::reset_result(uint32_t id) {
  xq_mutex_guard g(results_lock_);
  results_[id].clear();
}
