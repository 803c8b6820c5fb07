/*
 * Turns the attributes of a 101 station into FT1.2 parameters, ties the station to the port above
 * it and builds an engine for a connection if the data sets are free. Ranges are tested in phase
 * 1, and the link address only once the port has given its address length. Each engine gets its
 * own copy of the application-layer block, carrying the name of its client when there is an output
 * data set.
 */
#include "iec60870/tm_iec101.h"

#include "channels/tm_port.h"
#include "core/tm_registry.h"

using namespace xqKIT;

namespace {
const component_registration register_iec101(tm_iec101::element_name(),
                                             &tm_make_component<tm_iec101>);
const protocol_name_registration module_iec101("iec101");

const char* const log_keys[3] = {"log_d", "log_c", "log_r"};

// The largest link address of a kpsz-byte field (the all-ones value is the broadcast), as a
// signed 32-bit number: none is left for kpsz 0 and 4, so every address then fails.
int32_t max_link_address(int kpsz) {
  // 1 byte gives 254, 2 bytes 65534 and 3 bytes 16777214. For 4 bytes, 2^32 - 2 turns into -2 as a
  // signed 32-bit number, so the range starting at 1 is empty.
  if (kpsz <= 0 || kpsz >= 4) return kpsz >= 4 ? -2 : -1;
  return static_cast<int32_t>((int64_t{1} << (8 * kpsz)) - 2);
}
}  // namespace

tm_iec101::tm_iec101(tm_ref* parent) : tm_iec(parent) {
  ft12_.ok = this;
  ft12_.clsp1 = 0;
  ft12_.clsp2 = 0;
}

tm_iec101::~tm_iec101() = default;

void tm_iec101::read(xq_xml_attrs& attrs) {
  tm_iec::read(attrs);
  if (!is_ref_element(attrs)) return;
  m101_read_ = attrs.get_int("m101");
  ft12_.kp = attrs.get_int("kp");
  e5_read_ = attrs.get_int("e5");
  bdir_read_ = attrs.get_int("bdir");
  ft12_.mbtin = attrs.get_int("mbtin");
  packrep_read_ = attrs.get_int_def("packrep", 3);
  clsp1_read_ = attrs.get_int("clsp1");
  clsp2_read_ = attrs.get_int("clsp2");
  for (int i = 0; i < 3; ++i) log_read_[i] = attrs.get_int(log_keys[i]);
  // These casts wrap, 257 becoming 1, so check works on the numbers as read.
  ft12_.m101 = static_cast<uint8_t>(m101_read_);
  ft12_.e5 = static_cast<uint8_t>(e5_read_);
  ft12_.bdir = static_cast<uint8_t>(bdir_read_);
  ft12_.packrep = static_cast<uint8_t>(packrep_read_);
  ft12_.clsp1 = static_cast<uint8_t>(clsp1_read_);
  ft12_.clsp2 = static_cast<uint8_t>(clsp2_read_);
  ft12_.log_d = static_cast<uint8_t>(log_read_[0]);
  ft12_.log_c = static_cast<uint8_t>(log_read_[1]);
  ft12_.log_r = static_cast<uint8_t>(log_read_[2]);
}

void tm_iec101::check(int phase, tm_buff* buff) {
  tm_iec::check(phase, buff);
  if (phase != 1) return;
  check_par_int(m101_read_, 0, 2, "m101");
  check_par_int(e5_read_, 0, 229, "e5");
  check_par_int(bdir_read_, 0, 1, "bdir");
  check_par_int(ft12_.mbtin, 0, 10000, "mbtin");
  check_par_int(packrep_read_, 0, 200, "packrep");
  check_par_int(clsp1_read_, 0, 200, "clsp1");
  check_par_int(clsp2_read_, 0, 200, "clsp2");
  tm_port* port = parent() != nullptr ? parent()->as_port() : nullptr;
  check_parent_type(port, tm_port::element_name());
  // The port is used without a test from here on, so check_parent_type must not return for a null
  // one. The length has to be stored before "kp" is tested against it.
  ft12_.kp_len = port->address_size();
  port->need_work_buffers(265, 0);
  check_par_int(ft12_.kp, 1, max_link_address(ft12_.kp_len), "kp");
  port->attach(this, m101_read_ != 2, ft12_.kp, this, false);
  for (int i = 0; i < 3; ++i) check_par_int(log_read_[i], 0, 3, log_keys[i]);
}

void tm_iec101::start() { reset_ok(false); }

// Nothing to undo: start only resets the validity, and the channel belongs to the port.
void tm_iec101::stop() {}

xq_buf_parser* tm_iec101::create_parser(i_canal* channel, const std::string& peer) {
  (void)channel;
  // An absent data set counts as free. After a successful take, a way out without an engine has to
  // release, or the data set stays busy.
  if (params_.in != nullptr && !params_.in->take()) return nullptr;
  if (params_.out != nullptr && !params_.out->client_connect(peer)) {
    // The input data set taken above is given back: the port asks again.
    if (params_.in != nullptr) params_.in->release();
    return nullptr;
  }
  iec_asdu_params block = params_;
  if (params_.out != nullptr) block.client = peer;
  return new xqtm_101(block, ft12_);
}
