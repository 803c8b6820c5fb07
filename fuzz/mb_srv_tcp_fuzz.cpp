// Fuzz target of the Modbus TCP server: any byte stream, split over reads as the input says, is
// taken as requests and answered, refused or dropped without a crash, a read or write beyond
// the receive, send or value areas, or undefined behaviour (see mb_fuzz_server.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/mb_fuzz_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return mb_fuzz_server::run(mb_transport_tcp, data, size);
}
