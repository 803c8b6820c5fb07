/*
 * Makes a 103 station out of the 101 one by fixing the field lengths and putting itself into the
 * parameter block as the disturbance interface. Start and stop also switch a flag that the whole
 * process shares.
 */
#include "iec60870/tm_iec103.h"

#include <atomic>

#include "core/tm_registry.h"
#include "foundation/tm_dir_cleaner.h"
#include "foundation/tm_paths.h"

using namespace xqKIT;

namespace {
const component_registration register_iec103(tm_iec103::element_name(),
                                             &tm_make_component<tm_iec103>);
const protocol_name_registration module_iec103("iec103");

std::atomic<bool> station_active{false};
}  // namespace

bool iec103_station_active() { return station_active.load(); }
void iec103_station_active_set(bool on) { station_active.store(on); }

tm_iec103::tm_iec103(tm_ref* parent) : tm_iec101(parent) { params_.dis = this; }

tm_iec103::~tm_iec103() = default;

void tm_iec103::read(xq_xml_attrs& attrs) {
  tm_iec101::read(attrs);
  if (!is_ref_element(attrs)) return;
  // Both the numbers as read and the block are overwritten, because the inherited check tests the
  // former and the engines get the latter. An "asdu_addrlen" of 3 therefore still ends up as 2 in
  // both.
  numlen_read_ = 1;
  prlen_read_ = 1;
  addrlen_read_ = 2;
  params_.asdu_len = 1;
  params_.cause_len = 1;
  params_.ioa_len = 2;
}

void tm_iec103::start() {
  tm_iec101::start();
  iec103_station_active_set(true);
}

void tm_iec103::stop() {
  tm_iec101::stop();
  iec103_station_active_set(false);
}

std::string tm_iec103::dis_folder() { return path_dis_dir(); }

void tm_iec103::dis_clean() {
  dis_cleaner_start();
}

void tm_iec103::register_dis(xqtm_ASDU_par::t_dis* dis) {
  if (dis_ != nullptr) raise_check_one(component_display_name("dis103"));
  dis_ = dis;
}
