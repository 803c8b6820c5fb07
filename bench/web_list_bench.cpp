// The events journal through the web server against the same read on raw SQLite.
//
// A journal file of 100 000 events (100 switches) is written once by the events archive itself.
// - web_list_journal/ours: one "tm_list" connection over loopback (a minimal websocket client
//   of its own over raw sockets: the opening handshake with the sub-protocol, one masked text
//   frame with the session and the request "1;1000;;;;;;;;"), timed from the connection until
//   the whole stored part (the newest 1 000 events, the most one journal request gives) has
//   arrived; the connection is then closed.
// - web_list_journal/baseline: the same rows straight through the sqlite3 C API on the same
//   file (the archive's own journal view over it), every row made into the same text line.
// - web_list_journal/archive_query: the archive's own journal read of the same request on the
//   running archive, without the web side; its signal lines are checked against the
//   baseline's, byte for byte (counter "signal_lines": how many were compared).
// The counter "raw_over_ours" of the ours case is the baseline's time per request over ours
// (run the baseline first, as registered). The web side carries the server's fixed periods:
// the worker rounds of 10 ms and the writeable requests of 50 ms.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archives/tm_dbts.h"
#include "bench/bench_raw_ws.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_thread_registry.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "testkit/installation.h"
#include "testkit/tcp_peer.h"
#include "web/tm_ws.h"
#include "web/tm_ws_sessions.h"

namespace {

using tm_bench::client_text_frame;
using tm_bench::read_some;
using tm_bench::send_all;
using tm_bench::take_frames;

constexpr int k_rows = 100000;
constexpr int k_signals = 100;
constexpr int k_lines = 1000;  // what one journal request gives at most
constexpr const char* k_request = "1;1000;;;;;;;;";
constexpr int k_io_ms = 5000;

double g_baseline_ns = 0;  // time per request of the baseline, for the ours case's counter
std::string g_baseline_text;  // the baseline's last answer, to hold the archive's against

// The lines of the configured signals ("S" and a number), in their order: what the baseline and the
// archive must give alike (the archive's runs add their own start and stop lines).
std::string signal_lines(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('#', at);
    if (end == std::string::npos) end = text.size() - 1;
    if (text[at] == 'S' && end > at + 1 && text[at + 1] >= '0' && text[at + 1] <= '9')
      out.append(text, at, end + 1 - at);
    at = end + 1;
  }
  return out;
}

// The journal file written by the events archive, the archive installed in a signal buffer
// and, for the ours case, the web server over it.
struct journal_world {
  tm_test::installation inst;
  std::vector<std::unique_ptr<tm_auto_sig>> sigs;
  tm_buff buff{nullptr, false, false};
  xqKIT::xq_thread_registry group{50};
  std::unique_ptr<tm_ws> ws;
  std::string view_sql;
  int64_t start_ms = 0;
  int port = 0;
  bool ok = false;

  journal_world() {
    xqKIT::xq_dir_force(path_db_root());
    for (int i = 0; i < k_signals; ++i) {
      sigs.emplace_back(new tm_auto_sig("S" + std::to_string(i), "Выключатель " + std::to_string(i),
                                        0, nullptr, true, static_cast<uint8_t>(i % 8), nullptr));
      buff.add_signal(sigs.back().get());
    }
    // The rows, oldest an hour ago, written by the archive's own batch writer.
    start_ms = xqKIT::xq_time_ms() - 3600000;
    tm_dbts archive(&buff);
    {
      xqKIT::xq_cfg cfg(path_all_cfg());
      cfg.set_int("DB_FILE_SIZE", 200000);
      cfg.save();
      xqKIT::xq_mutex_guard g(archive.lock());
      archive.read_settings(cfg);
      if (archive.open_at_start() == 0) return;
    }
    tm_upd_list list;
    for (int n = 0; n < k_rows; ++n)
      list.push_back(tUPD{sigs[static_cast<size_t>(n % k_signals)].get(),
                          muDS{static_cast<double>(n & 1), 0, 0, start_ms + n}});
    archive.append_queue(list);
    for (int pass = 0; pass < 10000; ++pass) {
      xqKIT::xq_mutex_guard g(archive.lock());
      archive.write_batch();
      xqKIT::xqdb_select_sqlite q(&archive.database());
      q.open("SELECT count(*) FROM tMES WHERE fID > 0");
      if (!q.eof() && q.get_int64(0) >= k_rows) break;
    }
    {
      xqKIT::xq_mutex_guard g(archive.lock());
      xqKIT::xqdb_select_sqlite q(&archive.database());
      q.open("SELECT sql FROM sqlite_temp_master WHERE name = 'vLIST'");
      if (!q.eof()) view_sql = q.get_string(0);
      q.close();
      if (view_sql.compare(0, 12, "CREATE VIEW ") == 0) view_sql.replace(0, 12, "CREATE TEMP VIEW ");
      archive.set_stopped();
      archive.close_database();
    }
    ok = !view_sql.empty();
  }
  ~journal_world() {
    if (ws) ws->stop();
    ws.reset();
    tm_ws_listen_override(std::string(), 0);
    buff.install_archives(nullptr, nullptr, nullptr);
  }

  // The archive (with its thread) and the web server over the file.
  bool start_server() {
    auto* archive = new tm_dbts(&buff);
    buff.install_archives(archive, archive, nullptr);
    xqKIT::xq_cfg cfg(path_all_cfg());
    archive->start(cfg);
    if (!archive->is_open()) return false;
    port = tm_test::free_port();
    tm_ws_listen_override("127.0.0.1", port);
    cfg.set_int("HTTP_WSLOG", 0);
    cfg.save();
    ws.reset(new tm_ws(&buff, &group, nullptr));
    ws->start();
    const int fd = tm_test::connect_to(port, 10000);
    if (fd < 0) return false;
    close(fd);
    return true;
  }
};

// One journal request over a new connection: the number of lines of the stored part that
// arrived (k_lines when all did).
size_t journal_over_web(int port, const std::string& session, std::mt19937& random) {
  std::string got;
  const int fd = tm_bench::ws_open(port, "tm_list", random, got, k_io_ms);
  if (fd < 0) return 0;
  size_t lines = 0;
  if (send_all(fd, client_text_frame(session + "*" + k_request + "#", random))) {
    std::string text;
    do {
      take_frames(got, text);
      lines = static_cast<size_t>(std::count(text.begin(), text.end(), '#'));
    } while (lines < static_cast<size_t>(k_lines) && read_some(fd, got, k_io_ms));
  }
  close(fd);
  return lines;
}

journal_world& world() {
  static journal_world w;
  return w;
}

void journal_baseline(benchmark::State& state) {
  journal_world& w = world();
  if (!w.ok) {
    state.SkipWithError("the journal file could not be made");
    return;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_ts_sqlite().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, w.view_sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  // The journal's own conditions: up to now, not hidden from the journal, newest first.
  const char* query =
      "SELECT * FROM vLIST WHERE fDT<=?1 and not(0<>(fST & 256)) ORDER BY fDT DESC LIMIT 1000";
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, query, -1, &q, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  auto column = [&q](int c) {
    const unsigned char* t = sqlite3_column_text(q, c);
    return t != nullptr ? std::string(reinterpret_cast<const char*>(t),
                                      static_cast<size_t>(sqlite3_column_bytes(q, c)))
                        : std::string();
  };
  size_t rows = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sqlite3_bind_int64(q, 1, xqKIT::xq_time_ms());
    // vLIST: fID, fVR, fTP, fGR, fNM, fDT, fVL, fST, fUN, fDB; the line as the journal writes it
    // (the kind of a signal row is the signal's command flag, 0 for every signal here; a run
    // row's kind is its type).
    std::vector<std::string> lines;
    while (sqlite3_step(q) == SQLITE_ROW) {
      const std::string type = column(2);
      lines.push_back(column(1) + ";" + (type == "31" ? type : std::string("0")) + ";" +
                      column(3) + ";" + column(4) + ";" + column(5) + ";" + column(6) + ";" +
                      column(7) + ";" + column(8) + ";;#");
    }
    sqlite3_reset(q);
    std::string text;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) text += *it;
    benchmark::DoNotOptimize(text.data());
    rows = lines.size();
    g_baseline_text.swap(text);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  if (state.iterations() > 0) g_baseline_ns = ns / static_cast<double>(state.iterations());
  sqlite3_finalize(q);
  sqlite3_close(db);
  if (rows != static_cast<size_t>(k_lines)) state.SkipWithError("the query did not give 1000 rows");
}

void journal_ours(benchmark::State& state) {
  journal_world& w = world();
  if (!w.ok || (!w.ws && !w.start_server())) {
    state.SkipWithError("the web server over the journal did not start");
    return;
  }
  const std::string session = tm_ws_sessions::instance().open("admin", "h", "bench");
  std::mt19937 random(12345);
  int64_t short_answers = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (journal_over_web(w.port, session, random) < static_cast<size_t>(k_lines)) ++short_answers;
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  tm_ws_sessions::instance().close(session, "bench");
  if (short_answers != 0) state.SkipWithError("a journal did not arrive whole");
  if (state.iterations() > 0 && g_baseline_ns > 0)
    state.counters["raw_over_ours"] = g_baseline_ns / (ns / static_cast<double>(state.iterations()));
}

// The archive's own journal read of the same request on the running archive, without the web
// side: what the "tm_list" worker spends in the archive for one request.
void journal_archive(benchmark::State& state) {
  journal_world& w = world();
  if (!w.ok || (!w.ws && !w.start_server())) {
    state.SkipWithError("the archive over the journal did not start");
    return;
  }
  auto* archive = dynamic_cast<tm_dbts*>(w.buff.events_archive());
  if (archive == nullptr) {
    state.SkipWithError("no events archive");
    return;
  }
  const uint32_t id = 0x7fff0001u;
  size_t lines = 0;
  std::string last;
  for (auto _ : state) {
    std::string out;
    if (archive->journal_query(id, k_request, out) != 1) {
      state.SkipWithError("the journal query failed");
      break;
    }
    lines = static_cast<size_t>(std::count(out.begin(), out.end(), '#'));
    benchmark::DoNotOptimize(out.data());
    last.swap(out);
  }
  archive->list().drop_result(id);
  if (lines != static_cast<size_t>(k_lines)) state.SkipWithError("the query did not give 1000 lines");
  // The same signal lines as the baseline's, byte for byte: the newest ones of the baseline's
  // (the server's own run lines take the place of its oldest).
  const std::string ours = signal_lines(last);
  const std::string raw = signal_lines(g_baseline_text);
  state.counters["signal_lines"] = static_cast<double>(std::count(ours.begin(), ours.end(), '#'));
  if (!raw.empty() && (ours.empty() || raw.size() < ours.size() ||
                       raw.compare(raw.size() - ours.size(), ours.size(), ours) != 0))
    state.SkipWithError("the archive's lines differ from the baseline's");
}

BENCHMARK(journal_baseline)
    ->Name("web_list_journal/baseline")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(journal_ours)
    ->Name("web_list_journal/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK(journal_archive)
    ->Name("web_list_journal/archive_query")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
