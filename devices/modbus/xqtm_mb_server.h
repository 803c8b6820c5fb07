// The Modbus server engine: the parsers a Modbus server component puts on a port for every
// connection (RTU, TCP, and ASCII through a character coder). An engine answers the requests
// addressed to its unit address (reads by function codes 1 to 4, single writes 5 and 6,
// multiple writes 15 and 16, exception 1 for any other code) through the source, the
// component that owns the register map.
//
// Pure logic over its receive and send areas: built and tested in the big-endian cross build.
// Threads: an engine is driven by its connection's thread only; the source's operations are
// called on that thread, and the source locks its map itself (several engines call it at once).
#pragma once

#include <cstdint>

#include "devices/modbus/xqtm_mb.h"

// The component seen by a server engine.
class xqtm_mb_source {
public:
  virtual ~xqtm_mb_source() = default;
  // The type (1..6) of the registers a write by the function code of count (the count field)
  // from address would hit, or 0 when the write is not allowed.
  virtual int check_write(int function, int address, int count) = 0;
  // Applies count values (one per coil, register or 32-bit value) from address. Returns 0 when
  // done, or the exception code (2 or 3) with which the write is refused, nothing written.
  virtual int write_values(int function, int address, int count, const double* values) = 0;
  // The values of a read by the function code of count (the count field as the master sent it;
  // the source cuts it to 125, and a 32-bit read to 62 values) from address, into values (room
  // for 125); returns their number (0: none) and sets type.
  virtual int read_values(int function, int& type, int address, int count, double* values) = 0;
};

// A server parser for the transport: RTU, ASCII (the coder around an ASCII server) or TCP; null
// for any other transport. The caller owns the parser. params.unit is the unit address,
// params.idle_timeout the idle time in seconds after the last answer at which process asks to
// close the connection; params.link, when given, gets set_ok(1) at the first request for the
// unit and set_ok(0) at the end only when it got the first.
xqKIT::xq_buf_parser* xqtm_mb_make_server(int transport, const xqtm_mb_params& params,
                                          xqtm_mb_source& source);
