// The system-script call tm_sys_start, which the thread supervision relies on for "REBOOT".
//
// tm_sys_start copies its argument text to a detached thread of its own (not in any thread
// group, so the thread supervision never sees it). It and its test helpers may be called from
// any thread.
#pragma once

#include <cstdint>
#include <string>

// Runs the system script with the words of args on a detached thread, after a pause of 1 s:
// the command is the script path of the tool seam (xq_tool::sys_script), every word of args
// (split at blanks) quoted, " > ", the quoted output file "tm_sys_sh.log" of the persistent log
// folder and " 2>&1". The log "tm_sys" (persistent log folder, 20480 bytes) gets
// "изменение параметров системы" with the command on a continuation line, and afterwards the
// script's output on continuation lines, or an error naming the output file when it is missing
// ("не найден файл "), empty ("пустой файл ") or unreadable ("не удалось загрузить файл ").
// Returns at once; a thread that cannot be created is logged as an error in the main log.
void tm_sys_start(const std::string& args);

// For tests: the pause before the script runs (1000 ms; below 0 taken as 0), and a bounded wait
// until no tm_sys_start thread is left (true when none is left within timeout_ms).
void tm_sys_delay_set(int32_t ms);
bool tm_sys_wait_idle(int32_t timeout_ms);
