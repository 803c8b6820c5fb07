// The Modbus client engine: the parsers a Modbus client component puts on a shared port for
// every connection (RTU, TCP, and ASCII through a character coder), the request blocks they
// poll, the write items they send between reads, and the destination through which they reach
// the component that owns them.
//
// The engine is pure logic over the port's work areas: it needs only the house library and the
// register value coding, so it is built and tested in the big-endian cross build too.
//
// Ownership: blocks belong to the component (the engine reads them and writes their prepared
// fields); write items belong to the engine's queue from the moment fill_writes appends them.
// Threads: a client is driven by its connection's thread only, like any parser; the
// destination's operations run on that thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "foundation/xq_buf_parser.h"

namespace xqKIT {
class xq_log;
}

// ---- Request blocks ----------------------------------------------------------------------------

// Kinds of the registers of a block.
enum : uint8_t {
  mb_kind_reg = 0,  // "MBRegR": a register value
  mb_kind_par = 1,  // "MBparR": a structure item
  mb_kind_ts = 2,   // "MBts2": a discrete input
  mb_kind_tu = 3,   // "MBtu2": the coil of an output
};

// One register of a block, under its key in the block's map.
struct xqtm_mb_entry {
  uint32_t slot = 0;      // the component's own index of the register (the engine ignores it)
  uint8_t kind = mb_kind_reg;
  bool is_signed = false;  // kinds other than mb_kind_par: decoded as signed
  uint8_t item_type = 0;   // mb_kind_par: "mbpt" 1..11
  uint8_t index = 0;       // mb_kind_par: "mbi", the bit (type 1) or byte (types 2, 3)
  uint8_t date_part = 0;   // mb_kind_par: "mbpp" 0..6
  double value = 0.0;      // written by the decoder before on_values
};

// How an answer's data bytes become register values; chosen when a block is prepared.
enum class xqtm_mb_decoder : uint8_t {
  none = 0,
  bits_from_bytes,      // type 1: coils or discrete inputs
  bits_from_registers,  // type 1 with the bit-word flag: bits of 16-bit registers
  registers16,          // types 2, 3
  integers32,           // types 4, 5
  floats32,             // type 6
  structure,            // type 0
};

struct xqtm_mb_block {
  xqtm_mb_decoder decoder = xqtm_mb_decoder::none;
  uint16_t start = 0;         // first coil or register of the request
  uint16_t count = 0;         // coils, registers or values covered
  uint8_t type = 0;           // 0 structure, 1 bits, 2 int16, 3 uint16, 4 int32, 5 uint32, 6 float
  uint8_t function = 0;       // "mbfn"
  uint8_t bit_word = 0;       // type 1 read as bits of 16-bit registers
  uint8_t step = 2;           // "mbgr": 2 or 4 bytes between the keys of 32-bit values
  uint8_t expected = 0;       // byte count the answer must carry; 0: not prepared yet
  uint16_t request_count = 0;  // the count field sent
  uint16_t bit_origin = 0;    // bit-word block: the bit number of bit 0 of the first register
  bool extended = false;      // a structure block's count was extended for its last item
  // The registers by key. Structure items of types 1 to 3 may share a key (different "mbi").
  std::multimap<uint16_t, xqtm_mb_entry> registers;
  uint8_t request[6] = {0, 0, 0, 0, 0, 0};  // unit, function, start (hi, lo), count (hi, lo)
  uint8_t lock = 0;          // the enable signal is 0 or invalid: not polled
  uint8_t logged_lock = 0;   // the lock state written to the log last
  uint8_t skip = 0;          // the address signal is invalid: not polled
};

// ---- Write items -------------------------------------------------------------------------------

struct xqtm_mb_write {
  std::vector<double> values;  // one per coil, register or 32-bit value
  uint16_t address = 0;
  uint8_t type = 0;      // 1..6 as for blocks
  uint8_t function = 0;  // 5, 6: one value; anything else: a multiple write
  uint8_t delay = 0;     // cycles to wait before the item is sent
  // A value that does not fit its type (not a number, infinite, beyond the register): true
  // saturates it (write blocks), false refuses the whole item with an error line (commands).
  bool saturate = false;
  uint32_t tag = 0;      // the component's mark of the item; 0: no report wanted
};
using xqtm_mb_write_queue = std::list<xqtm_mb_write>;

// What became of a write item with a tag (reported through on_write_done).
enum class xqtm_mb_write_result : uint8_t {
  confirmed = 0,  // the device answered the write
  exception = 1,  // the device answered with an exception
  lost = 2,       // no answer came, the item could not be encoded or sent, or the connection
                  // closed first
};

// ---- The component seen by the engine -----------------------------------------------------------

class xqtm_mb_destination {
public:
  virtual ~xqtm_mb_destination() = default;
  // At construction: the request blocks, in polling order (the engine keeps the reference).
  virtual const std::vector<xqtm_mb_block*>& blocks() = 0;
  // After a valid answer: the block's entries hold new values. time_ms 0 = now, else ms since
  // 1970 decoded from a structure block.
  virtual void on_values(xqtm_mb_block& block, int64_t time_ms) = 0;
  // When the write queue is empty: append the write items that are due. cycle_done is true once
  // after every completed poll cycle while the line level is 0.
  virtual void fill_writes(xqtm_mb_write_queue& queue, bool cycle_done) = 0;
  // Before a new cycle: non-zero when a block's start address was moved (its expected byte count
  // is then 0 and the engine prepares it again).
  virtual int update_addresses() = 0;
  // On an exception answer to a read (block: the current one) or a write (block may be null).
  virtual void on_exception(xqtm_mb_block* block, int code) = 0;
  // Before each read request: refresh the lock flags of the blocks.
  virtual void update_locks() = 0;
  // A write item with a non-zero tag was answered, refused or lost.
  virtual void on_write_done(const xqtm_mb_write& item, xqtm_mb_write_result result) = 0;
  // At the engine's construction and destruction: subscribe to the signals the component needs,
  // and unsubscribe.
  virtual void mb_start() = 0;
  virtual void mb_stop() = 0;
  // Around everything an engine does with the blocks and the destination (its construction,
  // every process and its destruction), possibly nested: the engines of one component on
  // connections that run at once (a port with several connections, one polling and one
  // listening) take turns. Nothing by default.
  virtual void blocks_enter() {}
  virtual void blocks_leave() {}
};

// Holds the destination's turn for the scope.
class xqtm_mb_turn {
public:
  explicit xqtm_mb_turn(xqtm_mb_destination& d) : d_(d) { d_.blocks_enter(); }
  ~xqtm_mb_turn() { d_.blocks_leave(); }
  xqtm_mb_turn(const xqtm_mb_turn&) = delete;
  xqtm_mb_turn& operator=(const xqtm_mb_turn&) = delete;

private:
  xqtm_mb_destination& d_;
};

// ---- Engine parameters --------------------------------------------------------------------------

// Copied from the component when a parser is made; the engine keeps its own copy.
struct xqtm_mb_params {
  int32_t unit = 0;                  // "kp" 0..255; only the low byte goes on the wire
  xqKIT::xqtm_OK* link = nullptr;    // the component's link state
  xqKIT::xq_log* log = nullptr;      // the component's log, or none
  uint8_t dump_level = 0;            // "log_dd": bit 0 hex frames, bit 1 decoded lines
  uint8_t address_size = 1;          // always 1
  uint8_t mbb2 = 0;                  // register byte order
  uint8_t mbb4 = 0;                  // 32-bit order
  uint8_t mbc4 = 0;                  // 32-bit count mode
  int32_t answer_timeout_ms = 0;     // "mbtin" (client)
  int64_t idle_timeout = 0;          // "mbtout" (server), seconds
  int32_t request_pause_ms = 0;      // "mbpause" (client)
};

// Transports ("mbtp").
enum : int {
  mb_transport_rtu = 0,
  mb_transport_ascii = 1,
  mb_transport_tcp = 2,
};

// The wait for a TCP answer when "mbtin" is 0, in ms.
constexpr int32_t mb_tcp_default_answer_ms = 1000;

// A client parser for the transport: RTU, ASCII (the coder around an ASCII client) or TCP; null
// for any other transport. The caller owns the parser (the channel deletes it with the
// connection). Construction takes the destination's blocks, logs the start line, calls
// mb_start and prepares the blocks; destruction calls mb_stop, logs the stop line, reports every
// tagged write item still queued or unanswered as lost, and reports the link down.
xqKIT::xq_buf_parser* xqtm_mb_make_client(int transport, const xqtm_mb_params& params,
                                          xqtm_mb_destination& destination);

// The text of an exception code ("ILLEGAL FUNCTION", ...; codes above 7: "other error").
const char* modbus_exception_name(int code);
// Two hexadecimal digits ("0".."9", "A".."F" only) at text[0], text[1] into byte; false (byte
// untouched) for any other character, lower-case letters included.
bool modbus_hex_byte_read(const char* text, uint8_t& byte);
