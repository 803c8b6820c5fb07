// The worker's emergency handler: on a fatal signal (a fault in any thread, an abort) it writes
// the emergency lines into the worker's process log and ends the process with exit code 1, which
// the supervisor answers with a new worker.
//
// The handler runs on whatever thread faulted, at any point, possibly inside malloc or inside a
// log write holding its lock, so it uses only async-signal-safe calls: everything it needs (the
// log's descriptor, the zone offset, the signal descriptions) is prepared beforehand by
// fatal_handler_prepare, the text is built in a stack buffer with hand-made number formatting,
// written with write(2), and the process ends with _exit(1). Preparing and installing run on the
// worker's main thread before the application starts any thread.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// Keeps the descriptor the handler writes to (-1: the standard error), the local zone's offset
// from UTC as of now (the stamps of the emergency lines use it) and the description of every
// signal number.
void fatal_handler_prepare(int log_fd, int32_t zone_offset_seconds);
// on_fatal_signal (with signal information, empty mask) for SIGFPE, SIGILL, SIGSEGV, SIGBUS,
// SIGSYS, SIGXCPU, SIGXFSZ, SIGEMT where it exists, SIGABRT and SIGQUIT; SIGPIPE is ignored so
// that a peer closing a socket or pipe makes the write fail instead of ending the worker. False
// when an installation failed (errno set; the rest is still installed).
bool fatal_handlers_install();

// The emergency handler itself; never returns.
[[noreturn]] void on_fatal_signal(int sig, siginfo_t* info, void* context);

// The three lines exactly as the handler writes them, for a local time local_ms (milliseconds
// since 1970 already shifted into the local zone), the signal and the faulting address: a line
// feed, the stamp "%y.%m.%d %H:%M:%S.%V", " | ERR | " and the emergency text; then the two
// continuation lines (a line feed and a blank each) "Addr:" address ", Signal: " signal text,
// and "backtrace not supported". Returns the length written (cut to size - 1, NUL-terminated).
// Async-signal-safe.
size_t fatal_lines_format(char* buf, size_t size, int64_t local_ms, int sig, const void* addr);
