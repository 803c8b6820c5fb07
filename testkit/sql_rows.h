// The rows of a query on an SQLite file, written as text for comparing whole tables: columns
// joined by "|", numbers as SQLite prints them. For the tests of code that keeps its data in
// SQLite files (saved values, the stored signal table, limit signals). Called from the test
// thread; each call opens the file on a connection of its own and closes it again.
#pragma once

#include <string>
#include <vector>

#include "foundation/xqdb_sqlite.h"

namespace tm_test {

// Every row of sql on file as "a|b|c"; a NULL column as null_text, or as the database layer
// reads it when null_text is null.
inline std::vector<std::string> sql_rows(const std::string& file, const std::string& sql,
                                         const char* null_text = nullptr) {
  xqKIT::xqdb_base_sqlite db;
  db.open(file);
  std::vector<std::string> out;
  {
    xqKIT::xqdb_select_sqlite q(&db);
    for (q.open(sql); !q.eof(); q.next()) {
      std::string row;
      for (int i = 0; i < q.col_count(); ++i) {
        if (i > 0) row += "|";
        row += null_text != nullptr && q.is_null(i) ? std::string(null_text) : q.get_string(i);
      }
      out.push_back(row);
    }
  }
  db.close();
  return out;
}

// The first row of sql on file, or "<none>" when there is none.
inline std::string sql_one(const std::string& file, const std::string& sql) {
  const std::vector<std::string> r = sql_rows(file, sql);
  return r.empty() ? std::string("<none>") : r.front();
}

}  // namespace tm_test
