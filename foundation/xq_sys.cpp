/*
 * Turns Linux calls into small functions that mostly report failure through the return value: a
 * zero thread id, 0, false or an empty string. Most of them stand alone, but two groups share
 * state. A file search publishes its context in a global pointer, and the walk's callback reads
 * the pointer to filter and collect paths. The program path sits in one cached string, from which
 * the folder is derived once, so xq_exe_path_set has to run before the first xq_exe_dir to affect
 * it.
 */
#include "foundation/xq_sys.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/xq_file.h"
#include "foundation/xq_mutex.h"

namespace xqKIT {

// ---- File search ------------------------------------------------------------------------------
namespace {

// The tree walk passes no user argument to its callback: each variant keeps its context in a
// process-wide pointer, and a search holds the variant's mutex for the whole walk.
struct find_context {
  const xq_file_find_pars* pars;
  // Exactly one of set and list is non-null; visit picks its target by testing set.
  std::set<std::string>* set;
  std::vector<std::string>* list;
};

xq_mutex g_find_set_mutex;
xq_mutex g_find_list_mutex;
find_context* g_find_set_ctx = nullptr;
find_context* g_find_list_ctx = nullptr;

// A non-zero result ends the walk (once enough files were collected).
int visit(find_context& ctx, const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)st;
  // Level 0 is the starting folder, so a file directly inside has level 1. Returning 0 only skips
  // the entry: the walk still descends into folders below max_depth.
  if (type != FTW_F || ftw->level > ctx.pars->max_depth) return 0;
  // base is the offset of the file name: for "/var/log/a.txt" it is 9, so the pattern sees "a.txt"
  // and never the folders.
  if (fnmatch(ctx.pars->pattern.c_str(), path + ftw->base, 0) != 0) return 0;
  size_t count;
  if (ctx.set != nullptr) {
    ctx.set->insert(path);
    count = ctx.set->size();
  } else {
    ctx.list->push_back(path);
    count = ctx.list->size();
  }
  // The count is tested after the insertion and includes what the caller's container already held.
  // With max_count 3 and two earlier entries, one new file ends the walk; a path already in the
  // set adds nothing.
  return count >= static_cast<size_t>(ctx.pars->max_count < 0 ? 0 : ctx.pars->max_count)
             ? 1
             : 0;
}

int visit_set(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  return visit(*g_find_set_ctx, path, st, type, ftw);
}
int visit_list(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  return visit(*g_find_list_ctx, path, st, type, ftw);
}

// The folder as given, without one trailing "/" (so that paths read folder + "/" + below),
// except for the root itself.
std::string walk_root(const std::string& folder) {
  std::string root(folder);
  // A lone "/" is kept, since stripping it would leave an empty path.
  if (root.size() > 1) xq_path_strip_sep(root);
  return root;
}

}  // namespace

void xq_file_find(std::set<std::string>& result, const xq_file_find_pars& pars) {
  xq_mutex_guard lock(g_find_set_mutex);
  // The context lives on this stack frame, so the global pointer to it is valid only until the
  // walk returns; the lock must outlast both.
  find_context ctx{&pars, &result, nullptr};
  g_find_set_ctx = &ctx;
  nftw(walk_root(pars.folder).c_str(), visit_set, 20, 0);
  g_find_set_ctx = nullptr;
}

void xq_file_find_list(std::vector<std::string>& result, const xq_file_find_pars& pars) {
  xq_mutex_guard lock(g_find_list_mutex);
  find_context ctx{&pars, nullptr, &result};
  g_find_list_ctx = &ctx;
  nftw(walk_root(pars.folder).c_str(), visit_list, 20, 0);
  g_find_list_ctx = nullptr;
}

// ---- Program path -----------------------------------------------------------------------------
namespace {

// Reads a symbolic link whole, growing the buffer until the target fits.
std::string read_link(const char* link) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlink(link, &buf[0], buf.size());
    if (n < 0) return std::string();
    // readlink cuts a long target silently and adds no terminator. A completely filled buffer may
    // therefore be a cut one: 255 bytes out of 256 are accepted, 256 lead to another try with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string& exe_path_cache() {
  static std::string path = read_link("/proc/self/exe");
  return path;
}

}  // namespace

std::string xq_exe_path() { return exe_path_cache(); }

void xq_exe_path_set(const std::string& path) { exe_path_cache() = path; }

std::string xq_exe_dir() {
  static const std::string dir = xq_path_part(xq_exe_path(), ppDRIVE_DIR);
  return dir;
}

// ---- Threads and processes --------------------------------------------------------------------
pthread_t xq_thread_start(void* (*start)(void*), void* arg) {
  pthread_t id;
  if (pthread_create(&id, nullptr, start, arg) != 0) return pthread_t{};
  // Nobody can join a detached thread; its resources go when it ends, and from then on the
  // returned id must not be used, for example for a cancel.
  pthread_detach(id);
  return id;
}

void xq_thread_exit() { pthread_exit(nullptr); }

int xq_thread_cancel(pthread_t id) { return pthread_cancel(id); }

void xq_thread_name_set(const std::string& name) {
  prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);
}

bool xq_process_alive(int id) {
  // kill with id 0 addresses the caller's own process group and would succeed. An exited child
  // still counts as alive until its parent reaps it.
  if (id == 0) return false;
  // EPERM: the id exists but belongs to another user.
  return kill(id, 0) == 0 || errno == EPERM;
}

int xq_process_wait(int id, int interval_ms) {
  while (xq_process_alive(id)) usleep(static_cast<useconds_t>(interval_ms) * 1000);
  return 0;
}

// ---- Errors -----------------------------------------------------------------------------------
int xq_errno() { return errno; }

namespace {
// strerror_r comes in two forms: the GNU one returns the text, the POSIX one fills the buffer.
[[maybe_unused]] const char* strerror_text(int result, const char* buf) { return result == 0 ? buf : "Unknown error"; }
// Overload resolution on strerror_r's return type selects the matching form, leaving the other
// unused. The GNU form may return a static text without touching the buffer, so its pointer has to
// be used.
[[maybe_unused]] const char* strerror_text(const char* result, const char*) { return result; }
}  // namespace

std::string xq_strerror(int code) {
  char head[50];
  // Code 110 gives ". strerror: 6e (110) ". A negative code prints as its unsigned value; the
  // longest result is 34 characters, which fits.
  std::snprintf(head, sizeof head, ". strerror: %x (%u) ", static_cast<unsigned>(code),
                static_cast<unsigned>(code));
  char buf[256];
  buf[0] = 0;
  return std::string(head) + strerror_text(strerror_r(code, buf, sizeof buf), buf);
}

void xq_backtrace(std::string& result) { result = "xq_backtrace not supported"; }

// ---- Disks and sockets ------------------------------------------------------------------------
int xq_disk_free(const std::string& path, uint64_t& result) {
  struct statfs st;
  if (statfs(path.c_str(), &st) != 0) return 0;
  // Both factors are widened before multiplying: 4096-byte blocks times 2000000 is 8192000000,
  // beyond 32 bits.
  result = static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
  return 1;
}

int xq_disk_block_size(const std::string& path, uint64_t& result) {
  struct statfs st;
  if (statfs(path.c_str(), &st) != 0) return 0;
  result = static_cast<uint64_t>(st.f_bsize);
  return 1;
}

std::string xq_socket_address(const sockaddr_in* address) {
  if (address == nullptr) return std::string();
  char buf[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &address->sin_addr, buf, sizeof buf) == nullptr) return std::string();
  return buf;
}

bool xq_socket_peer(int sock, std::string& address, int& port) {
  // Large enough for an address of any family, so the family can be checked before the IPv4 cast.
  sockaddr_storage peer;
  socklen_t len = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (peer.ss_family != AF_INET) return false;
  const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&peer);
  port = ntohs(in->sin_port);
  address = xq_socket_address(in);
  return true;
}

int xq_poll_one(int fd, short events, int timeout_ms, short& revents) {
  pollfd p{};
  p.fd = fd;
  p.events = events;
  int r;
  do {
    // Each retry starts with the full timeout again, so signals can lengthen the wait. Errors and
    // hang-ups also count as ready without being requested, which is why connect_to reads SO_ERROR
    // after a positive result.
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  revents = p.revents;
  return r;
}

void xq_heap_trim() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace xqKIT
