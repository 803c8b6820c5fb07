// Thin wrappers over the platform (Linux, POSIX): file search in a folder tree, the program's own
// path and folder, thread start, exit, cancel and naming, liveness of a process or thread id,
// error texts, free disk space, socket addresses and the backtrace text.
//
// The searches keep a process-wide context per variant (the platform's tree walk passes no user
// argument) and serialise on it; the program path is cached once. Everything else is stateless.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct sockaddr_in;

namespace xqKIT {

// ---- File search -----------------------------------------------------------------------------
struct xq_file_find_pars {
  int max_depth = 1;    // 1 = files directly in folder, 2 = also one folder below, ...
  int max_count = 0;    // the search stops once this many files are collected (0 acts as 1)
  std::string folder;   // the folder to walk
  std::string pattern;  // shell wildcard matched against the file name (fnmatch, no flags)
};

// Walks the folder (symbolic links followed, at most 20 open descriptors) and inserts the full
// path of every regular file within max_depth whose name matches; stops at max_count entries.
void xq_file_find(std::set<std::string>& result, const xq_file_find_pars& pars);
// The same, appending in walk order.
void xq_file_find_list(std::vector<std::string>& result, const xq_file_find_pars& pars);

// ---- Program path ----------------------------------------------------------------------------
// The program's own path: the target of /proc/self/exe read once (whatever its length), or
// what xq_exe_path_set gave; empty when the link cannot be read.
std::string xq_exe_path();
// Replaces the cached path; for the start-up thread before other threads read it.
void xq_exe_path_set(const std::string& path);
// The folder of the program path with its trailing "/", computed once on the first call.
std::string xq_exe_dir();

// ---- Threads and processes -------------------------------------------------------------------
// Creates a detached thread with default attributes; its id, or a zero id when creation failed.
// The only creator of threads in the system (the thread registry calls it).
pthread_t xq_thread_start(void* (*start)(void*), void* arg);
[[noreturn]] void xq_thread_exit();
int xq_thread_cancel(pthread_t id);
// Names the calling thread for the process tables (the kernel keeps 15 characters).
void xq_thread_name_set(const std::string& name);
// True when id is not 0 and the id exists (a null signal can be sent to it, or it exists but
// belongs to another user).
bool xq_process_alive(int id);
// Sleeps interval_ms between tests until id is no longer alive; returns 0.
int xq_process_wait(int id, int interval_ms);

// ---- Errors ----------------------------------------------------------------------------------
// The calling thread's errno.
int xq_errno();
// ". strerror: %x (%u) " with the number in hexadecimal and decimal, then the system's text.
std::string xq_strerror(int code);
// The backtrace text; on this platform "xq_backtrace not supported".
void xq_backtrace(std::string& result);

// Hands the heap's free pages back to the system where the C library keeps them (glibc after a
// burst of short-lived allocations, such as a configuration load); elsewhere nothing to do.
void xq_heap_trim();

// ---- Disks and sockets -----------------------------------------------------------------------
// Free bytes for unprivileged users on the file system of path; 1, or 0 when statfs fails.
int xq_disk_free(const std::string& path, uint64_t& result);
// Block size of that file system; 1, or 0 on failure.
int xq_disk_block_size(const std::string& path, uint64_t& result);
// Dotted text of an IPv4 address; empty for null.
std::string xq_socket_address(const sockaddr_in* address);
// For an IPv4 peer: its dotted address and its port in host order, and true; otherwise (not
// connected, other families) both outputs are left unchanged and false is returned.
bool xq_socket_peer(int sock, std::string& address, int& port);
// Waits up to timeout_ms (0: only looks, negative: without limit) for the events (POLLIN,
// POLLOUT ...) on one descriptor, again after a signal interrupted the wait. poll, not select:
// the process raises its descriptor limit beyond what an fd_set holds. Returns poll's result
// (1 ready, 0 timed out, -1 with errno) and the events seen in revents.
int xq_poll_one(int fd, short events, int timeout_ms, short& revents);

}  // namespace xqKIT
