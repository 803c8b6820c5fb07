// The program update and the archive backup to a disk, both asked over "tm_send".
//
// The update ("update" command, right 15) checks the package uploaded into the temporary
// folder (its name, its version against the base data version, "gzip -t"), answers "OK" and
// hands the installation to a detached thread "TM_UPDATE" (not in the thread registry): after
// 1 s it asks the application to end; when it has ended, "tm_update.sh" runs with the folder for
// the replaced files, the package, the program folder and the temporary folder, the package is
// deleted and the process exits with code 0 (the exit goes through a seam, so that tests never
// end their process). When the application does not end, the package is deleted and nothing
// else happens. Every step goes to the log "tm_update".
//
// The backup ("backupdb", right 19) copies every file of the events and then the measurements
// archive into a folder, or onto the disk of a label (findfs, mount into the temporary folder's
// "backup", umount and removal of that folder on every way out). It runs on a thread of its
// own, so that the web server's other connections go on meanwhile; the connection streams
// "MES n. <file>#" lines, "%%%p#" progress figures and the final "OK!#" or "ERR - ...#", then
// closes. A connection that goes before the end (its client left, or the web server stops and
// deletes its connections) stops the backup before its next file, and its deletion waits until
// the backup has stopped using the signal buffer (the file being copied is finished): once
// tm_ws::stop has returned, no backup reads the buffer any more, so the application may delete
// it. The disk is still unmounted afterwards. One backup runs at a time; a second waits for the
// first, and gives up without looking for its disk when its connection goes meanwhile.
//
// Every outside text on a command line (package path, user name, label, device, folders) is one
// single-quoted shell word; the user name enters the replaced-files folder as a file name that
// cannot leave it.
#pragma once

#include <cstdint>
#include <string>

class tm_ws_protocol_SEND;

// The "update" command for an uploaded package of the temporary folder.
void tm_ws_update(tm_ws_protocol_SEND& c, const std::string& name);
// The "backupdb" command: the payload names the target.
void tm_ws_backup_archives(tm_ws_protocol_SEND& c);

constexpr int k_right_update = 15;
constexpr int k_right_backup = 19;

// ---- Seams and waits (tests) -------------------------------------------------------------------
// How the update thread ends the process once the application has ended: the function gets the
// exit code (0). Null restores the default, which flushes the C streams and ends the process at
// once (_exit: the application is gone already, and nothing of it may run its destructors on this
// thread while other threads still run).
using tm_update_exit_fn = void (*)(int code);
void tm_ws_update_exit_set(tm_update_exit_fn fn);
// The pause of the update thread before it asks the application to end (1000 ms; below 0 taken
// as 0).
void tm_ws_update_delay_set(int32_t ms);
// The pause before each file of a backup is copied, once its "MES" line is given (0, none; below
// 0 taken as 0): a backup that lasts, for tests that close or stop during one.
void tm_ws_backup_copy_pause_set(int32_t ms);
// Bounded waits until no update thread, or no backup thread, is left (true when none is left
// within timeout_ms).
bool tm_ws_update_wait_idle(int32_t timeout_ms);
bool tm_ws_backup_wait_idle(int32_t timeout_ms);
