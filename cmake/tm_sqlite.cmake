# SQLite, compiled by the project from the official amalgamation as the static library tm_sqlite3.
#
# Debian's libsqlite3 is built with SQLITE_MAX_ATTACHED=10, but the archives attach up to 120
# files to one connection, so the system cannot link it. scripts/fetch-sqlite.sh places the
# verified amalgamation of SQLite 3.53.2 in deps/ (git-ignored); configuring runs it when the files
# are missing. The amalgamation is plain C and third-party code: it gets none of the project's
# strict warnings, and it cross-compiles for the big-endian MIPS target like our own code.

set(TM_SQLITE_VERSION 3.53.2)
set(TM_SQLITE_DIR "${CMAKE_SOURCE_DIR}/deps/sqlite-${TM_SQLITE_VERSION}" CACHE PATH
    "Folder holding sqlite3.c and sqlite3.h of SQLite ${TM_SQLITE_VERSION}")

if(NOT EXISTS "${TM_SQLITE_DIR}/sqlite3.c" OR NOT EXISTS "${TM_SQLITE_DIR}/sqlite3.h")
  message(STATUS "SQLite amalgamation missing in ${TM_SQLITE_DIR}: running scripts/fetch-sqlite.sh")
  execute_process(COMMAND "${CMAKE_SOURCE_DIR}/scripts/fetch-sqlite.sh" "${TM_SQLITE_DIR}"
                  RESULT_VARIABLE tm_sqlite_fetch_result)
  if(NOT tm_sqlite_fetch_result EQUAL 0)
    message(FATAL_ERROR "could not fetch the SQLite amalgamation (scripts/fetch-sqlite.sh)")
  endif()
endif()

find_package(Threads REQUIRED)

add_library(tm_sqlite3 STATIC "${TM_SQLITE_DIR}/sqlite3.c")
# SYSTEM: sqlite3.h is third-party; our strict warnings must not fire inside it.
target_include_directories(tm_sqlite3 SYSTEM PUBLIC "${TM_SQLITE_DIR}")
target_link_libraries(tm_sqlite3 PUBLIC Threads::Threads m)

target_compile_definitions(tm_sqlite3 PRIVATE
  # Connections raise their attach limit to 120 (archives attach their older files); 125 is
  # the highest value SQLite accepts.
  SQLITE_MAX_ATTACHED=125
  # Serialized mode: connections are created and used on different threads (archive thread,
  # web workers, scripts), each by one thread at a time, and SQLite's global state (memory,
  # the shared file-lock table of the unix VFS) must stay consistent between them.
  SQLITE_THREADSAFE=1
  # No loading of shared libraries through SQL: scripts pass SQL text to the database layer,
  # and this also removes the dependency on libdl.
  SQLITE_OMIT_LOAD_EXTENSION
  # NULL handles and other API misuse answer SQLITE_MISUSE instead of crashing the daemon; the
  # checks cost a few comparisons per call.
  SQLITE_ENABLE_API_ARMOR
  # The system never reads SQLite's global memory statistics; without them every allocation
  # skips a global mutex (SQLite's own recommendation).
  SQLITE_DEFAULT_MEMSTATUS=0
  # Shared cache is not used (every connection has its own cache); leaving it out makes
  # SQLITE_LOCKED come only from real table conflicts.
  SQLITE_OMIT_SHARED_CACHE
  # Deprecated interfaces are not used.
  SQLITE_OMIT_DEPRECATED
  # Date functions with 'localtime' (the archive views use them) need the reentrant call, or
  # they fall back to localtime() under a global mutex.
  HAVE_LOCALTIME_R=1
  # Linux and musl have fdatasync: syncing data without the inode's times saves flash writes.
  HAVE_FDATASYNC=1
  # Kept at SQLite's defaults on purpose:
  # - URI file names stay off (SQLITE_USE_URI=0), so a path handed to open can never carry
  #   "file:" options such as another VFS or mode;
  # - double-quoted string literals stay accepted (SQLITE_DQS), because SQL written by scripts
  #   and by older tools may rely on them;
  # - memory-mapped I/O stays off by default (SQLITE_DEFAULT_MMAP_SIZE=0): a 128 MB router
  #   with archives of many megabytes is better served by the page cache.
)
# Third-party code: no -Werror, and its own warnings are not ours to act on.
target_compile_options(tm_sqlite3 PRIVATE -w)
