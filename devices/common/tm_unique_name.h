// Process-wide unique suffixes for the identifiers of component state values: several
// components may derive the same identifier from their keys (two clients on signals of the same
// name in two loads, for one), so each identifier ends in a suffix no other call has given.
//
// Threads: any thread; the counter is atomic.
#pragma once

#include <string>

// "_" followed by the next value of a process-wide counter: "_1" at the first call, then "_2",
// "_3", ...
std::string unique_name_suffix();
