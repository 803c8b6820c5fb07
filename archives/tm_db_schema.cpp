// The schema of the events and measurements archive files (tables created only when missing).
#include "archives/tm_db.h"

using namespace xqKIT;

// The inner join drops a record whose fCV has no fUI in tUSER, so each user number stored in tMES
// needs its row there.
const char* const tm_db_vmes_events =
    "SELECT M.fID, S.fVR, S.fTP, S.fGR, S.fNM, M.fDT, M.fVL, M.fST, U.fUN FROM tSIG S, tMES M, "
    "tUSER U WHERE S.fID=M.fID and M.fCV=U.fUI";

const char* const tm_db_vmes_measures =
    "SELECT M.fID, S.fVR, S.fTP, M.fDT, M.fVL, M.fST FROM tSIG S, tMES M WHERE S.fID=M.fID";

// Selects from vMES, so it serves both archive kinds. The CASE pads the milliseconds to three
// digits: fDT 1500007 leaves 7, one digit long, so '00' goes before it and dtUTC is 1970-01-01
// 00:25:00.007.
const char* const tm_db_vmesdt =
    "SELECT datetime(fDT/1000,'unixepoch') || '.' || CASE length(fDT%1000) WHEN 1 THEN '00' "
    "WHEN 2 THEN '0' ELSE '' END || (fDT%1000) as dtUTC, "
    "datetime(datetime(fDT/1000,'unixepoch'),'localtime') || '.' || CASE length(fDT%1000) "
    "WHEN 1 THEN '00' WHEN 2 THEN '0' ELSE '' END || (fDT%1000) as dtLOC, * FROM vMES";

void tm_db_schema_common(xqdb_base_sqlite& db) {
  db.create_table("tLOG",
                  "fNL integer NOT NULL, fD1 integer NOT NULL, fD2 integer NOT NULL, fAC integer "
                  "NOT NULL",
                  "fNL");
  db.create_table("tSIG",
                  std::string("fID integer NOT NULL, ") + "fVR VARCHAR(" +
                      "100) NOT NULL, fTP integer NOT NULL, fGR integer NOT NULL, fNM "
                      "varchar(100) NOT NULL",
                  "fID");
}

// The result is what create_table reports for tMES alone; the other tables, the index and the
// views do not affect it.
int tm_db_schema_events(xqdb_base_sqlite& db) {
  tm_db_schema_common(db);
  db.create_table("tUSER", "fUI integer NOT NULL, fUN VARCHAR(30) NOT NULL", "fUI, fUN");
  const int created = db.create_table(
      "tMES",
      "fID integer NOT NULL, fDT integer NOT NULL, fVL double NOT NULL, fST integer NOT NULL, "
      "fCV integer NOT NULL",
      "fID, fDT");
  // The tMES key leads with fID, so a search by time alone needs its own index.
  db.create_index("iMES_DT", "tMES", "fDT desc");
  db.create_view("vMES", tm_db_vmes_events);
  db.create_view("vMESdt", tm_db_vmesdt);
  bool has_empty_user = false;
  {
    xqdb_select_sqlite q(&db);
    q.open("SELECT * FROM tUSER WHERE fUI=0");
    has_empty_user = !q.eof();
  }
  // Without this row, records with fCV 0 would be missing from vMES. The check above keeps a
  // repeated call from inserting it again.
  if (!has_empty_user) db.exec("INSERT INTO tUSER VALUES(0,'')");
  return created;
}

int tm_db_schema_measures(xqdb_base_sqlite& db) {
  tm_db_schema_common(db);
  // Keyed by signal and time: a second value of one signal in the same millisecond is a constraint
  // error, which the batch writer skips.
  const int created = db.create_table(
      "tMES", "fID integer NOT NULL, fDT integer NOT NULL, fVL double NOT NULL, fST integer NOT NULL",
      "fID, fDT");
  db.create_index("iMES_DT", "tMES", "fDT");
  db.create_view("vMES", tm_db_vmes_measures);
  db.create_view("vMESdt", tm_db_vmesdt);
  return created;
}
