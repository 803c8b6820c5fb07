// The output data set both IEC 60870-5 fuzz targets serve: it accepts every command and clock
// synchronisation and has no data of its own, so that whatever the input asks for is answered.
#pragma once

#include <string>

#include "iec60870/iec_types.h"

struct fuzz_out_set : xqtm_iec_out {
  void request(uint16_t, const void*, iec_out_data&) override {}
  void spontaneous(iec_out_data&) override {}
  bool client_connect(const std::string&) override { return true; }
  void client_leave(const std::string&) override {}
  uint16_t select(const std::string&, uint16_t, const iec_value_item&, int) override { return 7; }
  uint16_t execute(const std::string&, uint16_t, const iec_value_item&, int) override { return 7; }
  int set_clock(int64_t) override { return 1; }
  void link_state(const std::string&, int) override {}
  void set_default_transfer(int) override {}
  bool any_transfer() override { return true; }
};
