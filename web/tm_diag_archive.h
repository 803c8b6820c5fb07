// The diagnostic archive: the logs, the configuration and a few system files of the router packed
// into one compressed tar file in the folder of archived logs (path_logarh_dir), from where the
// browser downloads it (web command "logarh").
//
// The work is done by the shell tools tar, gzip and dmesg (named through the tool seam of
// foundation/xq_process.h). Every command is built from quoted shell words: the folder part of a
// file pattern is one quoted word and only the wildcard stays outside the quotes, so folders
// holding blanks, quotes or shell syntax are packed as they are and can never run anything. The
// password file "users.cfg" never enters the archive (tar excludes that name). Every command is
// written to the log "logarh" (path_logarh_log, 5000 bytes, no dated copies) before it runs;
// tar's listing and its complaints (missing files, patterns without matches) go into that log
// too, as message lines once tar has ended (tar writes them to a scratch file beside the archive:
// the log lies in the logs folder that tar packs, and a file growing while tar reads it would
// fail the run and be stored torn). Such complaints do not stop the archive: it holds what
// exists. The file patterns follow "--", so a folder beginning with "-" is never an option.
//
// Steps: create the folder of archived logs, run one pass of a folder cleaner over it (at most 10
// files and 10 MiB, oldest names first), write the kernel's messages into "dmesg.log" of the
// working folder (path_tmp_dir), make "logarh" + local time "%y%m%d_%H%M%S" + ".tar" in the
// scratch folder (path_temp_dir) with one tar command for all patterns, gzip it and copy the
// ".tar.gz" into the folder of archived logs. Temporary files are removed on every path. A second
// archive made in the same second replaces the first, in the scratch folder and in the folder of
// archived logs.
//
// Threads: any thread may call; calls are made one after the other (a process-wide lock), so two
// requests in the same second never write the same scratch file at once. No lock of a web
// connection may be held by the caller (the function writes a log). Never throws except on memory
// exhaustion.
#pragma once

#include <string>
#include <vector>

// Makes the archive. True when it was made: out is then its file name (without folder) inside
// path_logarh_dir. False when the folder of archived logs could not be created (".DirMkErr" in the
// log) or the compressed file could not be copied there (".FileRenameErr" in the log); out is then
// empty and the caller answers with its error text and the name of the log.
bool make_diag_archive(std::string& out);

// The fixed system files packed besides the installation's own files (read only, never written):
// "/etc/network/interfaces", "/etc/ntp.conf", "/var/log/messages", "/var/log/ntp.log".
std::vector<std::string> diag_archive_default_system_files();
// Seam for tests: the system files packed from now on (each one exact path, no wildcard), so that
// a test tree stands in for the router's own files. diag_archive_system_files_reset restores the
// defaults.
void diag_archive_system_files_set(const std::vector<std::string>& files);
void diag_archive_system_files_reset();
// The list in use now.
std::vector<std::string> diag_archive_system_files();
