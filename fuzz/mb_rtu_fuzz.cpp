// Fuzz target of the Modbus RTU client: any byte stream, split over reads as the input says, is
// taken as answers to the client's requests and writes, checked and decoded or refused without a
// crash, a read beyond what was received or undefined behaviour (see mb_fuzz_client.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/mb_fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return mb_fuzz::run(mb_transport_rtu, data, size);
}
