// The IEC 60870-5-103 variant of the application layer engine: the 103 state with its separate
// log, the receive handler of the 103 ASDUs, and next_asdu of the controlling station towards
// protection equipment (clock synchronisation, general interrogation with scan numbers, general
// commands, the request for the list of disturbances). The disturbance-data procedure itself is
// in xqtm_dis103.cpp.
//
// Object addresses: a 103 object is FUN and INF; the engine hands values over with the packed
// address of the configuration, FUN × 65536 + INF × 256 + index (iec103_addr; index = number of
// the measurand in an ASDU 3 or 9, 0 otherwise), and takes FUN and INF of a command from the same
// packing of its object address.
#include "iec60870/xqtm_asdu103.h"

#include <cstdio>
#include <memory>
#include <string>

#include "foundation/xq_byte_order.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "iec60870/iec_coding.h"
#include "iec60870/iec_coding103.h"

namespace {

using xqtm_asdu_text::k_cp32_format;

const char k_cp56_format[] = " CP56=%Y.%m.%d %H:%M:%S.%V]";
const char k_time_format[] = "%Y.%m.%d %H:%M:%S.%V";

constexpr int64_t k_second = 1000000000;
constexpr int64_t k_wait_limit = 30 * k_second;     // initialisation and interrogation
constexpr int64_t k_sync_answer = 10 * k_second;    // a synchronisation without answer

// The separate log's name: the station log's with "_dis" before the extension.
std::string dis_log_name(const std::string& station) {
  const size_t slash = station.find_last_of('/');
  const size_t dot = station.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return station + "_dis";
  return station.substr(0, dot) + "_dis" + station.substr(dot);
}

std::string fun_inf(int fun, int inf) {
  return " [FUN=" + std::to_string(fun) + " INF=" + std::to_string(inf);
}

// Causes whose values are handed to the input data set.
bool hands_values(int cause) {
  return cause == 1 || cause == 2 || cause == 9 || cause == 11 || cause == 12;
}

}  // namespace

// ---- The 103 state -----------------------------------------------------------------------------

xqtm_ASDU::t_iec103::~t_iec103() { detach(); }

void xqtm_ASDU::t_iec103::line(const std::string& text) {
  if (dis_log != nullptr) dis_log->append_limited(text);
}

void xqtm_ASDU::t_iec103::closed() { attached = false; }

void xqtm_ASDU::t_iec103::attach() {
  if (dis_log == nullptr || attached || station_log_name.empty()) return;
  attached = xqKIT::xq_log_view_attach(station_log_name, this);
}

void xqtm_ASDU::t_iec103::detach() {
  if (!attached) return;
  xqKIT::xq_log_view_detach(station_log_name, this);
  attached = false;
}

// ---- Construction and initialisation -------------------------------------------------------------

void xqtm_ASDU::create_103() {
  receive_handler_ = &xqtm_ASDU::receive_103;
  send_handler_ = &xqtm_ASDU::send_103;
  cause_text_ = &iec103_cause_text;
  iec103_.reset(new t_iec103());
  if (params_.log == nullptr) return;
  iec103_->station_log_name = params_.log->file_name();
  if (iec103_->station_log_name.empty()) return;  // the station log is not open
  const xqtm_ASDU_par::t_dis* settings = params_.dis->dis_settings();
  if (settings == nullptr || settings->separate_log == 0) return;
  std::unique_ptr<xqKIT::xq_log> log(new xqKIT::xq_log());
  if (log->open(dis_log_name(iec103_->station_log_name), 1000000, 0))
    iec103_->dis_log = std::move(log);
}

void xqtm_ASDU::init_103() {
  t_iec103& t = *iec103_;
  if (log_ != nullptr) log_->mes("INIT103");
  const int64_t tick = xqKIT::xq_tick();
  t.list_requested = false;
  t.list_again = 0;
  t.clock_synced = sync_period_ <= 0;
  t.last_sync_sent = tick;
  t.scan = 0x80;
  t.lists.clear_owned();
  t.detach();
  t.gi_timer = tick;
  t.init_timer = tick;
}

// ---- Receiving ---------------------------------------------------------------------------------

void xqtm_ASDU::receive_103() {
  // The 103 cause is the whole octet: no P/N or test bit, 64 and above the private range.
  if (!decode_header(0xFF)) return;
  shift_ = shift_in_;  // only the controlling role: every tag is in the input zone
  const int cause = cause_word_ & 0xFF;
  const bool log = logging();

  switch (type_) {
    case 1: case 2: case 4: case 26: tag_len_ = 4; tag_format_ = k_cp32_format; break;
    case 6: case 23: tag_len_ = 7; tag_format_ = k_cp56_format; break;
    default: tag_len_ = 0; tag_format_ = "]"; break;
  }

  t_iec103& t = *iec103_;
  if (cause == 9 && (t.scan & 0x80) == 0) set_now(t.gi_timer);

  if (type_ == 23 || (type_ >= 26 && type_ <= 31)) {
    dis_receive();
    return;
  }

  // Bytes of one object after FUN and INF (time tag included).
  int element = 0;
  switch (type_) {
    case 1: element = 2 + 4; break;       // DPI, CP32, SIN
    case 2: element = 6 + 4; break;       // DPI, RET, FAN, CP32, SIN
    case 4: element = 9 + 4; break;       // SCL, RET, FAN, CP32, SIN
    case 5: element = 13; break;          // COL, 8 characters, 4 octets
    case 6: element = 7; break;           // CP56
    case 8: element = 1; break;           // SCN
    case 3: case 9: element = 2; break;   // MEA per measurand
    default: return;                      // logged by the header only
  }

  // FUN and INF address an object. Types 3 and 9: one FUN and INF followed by one MEA per
  // object, whatever the SQ bit says.
  if (!check_count(element, 2, sq_ != 0 || type_ == 3 || type_ == 9)) return;
  if (count_ == 0) return;

  const int kind = type_ == 1 || type_ == 2 ? 1 : type_ == 4 ? 2 : type_ == 3 ? 3 : 4;
  const int scan = t.scan & 0x7F;
  int at = pos_;
  uint8_t fun = 0;
  uint8_t inf = 0;

  if (type_ == 3 || type_ == 9) {
    fun = recv_[at];
    inf = recv_[at + 1];
    at += 2;
    std::string* line = log ? &filter_.line() : nullptr;
    if (line != nullptr) *line += fun_inf(fun, inf);
    for (int i = 0; i < count_; ++i, at += 2) {
      const iec103_mea m = iec103_decode_mea(xqKIT::xq_byte_order.get_u16_le(recv_ + at));
      iec_value_item item;
      item.ioa = iec103_addr(fun, inf, i);
      item.value.value = m.value;
      item.value.status = m.status;
      item.value.time = reception_ms_;
      values_.push_back(item);
      if (line != nullptr) {
        *line += " m" + std::to_string(i) + "=" + std::to_string(m.value);
        if (m.er) *line += "ER";
        if (m.ov) *line += "OV";
      }
    }
    if (line != nullptr) *line += "]";
  } else {
    for (int i = 0; i < count_; ++i) {
      // With SQ 1 only the first object carries FUN and INF; the next ones follow its INF.
      if (sq_ == 0 || i == 0) {
        fun = recv_[at];
        inf = recv_[at + 1];
        at += 2;
      } else {
        ++inf;
      }
      const uint8_t* e = recv_ + at;
      at += element;
      switch (type_) {
        case 1:
        case 2: {
          const uint8_t dpi = e[0] & 0x03;
          const uint8_t* tag = type_ == 1 ? e + 1 : e + 5;
          const uint8_t sin = type_ == 1 ? e[5] : e[9];
          const int64_t tag_ms = iec_cp32_complete(tag, reception_ms_, shift_);
          iec_value_item item;
          item.ioa = iec103_addr(fun, inf, 0);
          iec_decode_monitored(iec_kind::double_point, &dpi, item.value);
          item.value.time = element_time(true, true, tag_ms);
          values_.push_back(item);
          if (log) {
            std::string& line = filter_.line();
            line += fun_inf(fun, inf) + " DPI=" + std::to_string(dpi) +
                    " SIN=" + std::to_string(sin) + iec_time_text(tag_format_, tag_ms, shift_);
            if (type_ == 2)
              line += " RET=" + std::to_string(xqKIT::xq_byte_order.get_u16_le(e + 1)) +
                      " FAN=" + std::to_string(xqKIT::xq_byte_order.get_u16_le(e + 3));
            if (cause == 9 && sin != scan)
              line += " (ДОЛЖЕН быть равным SCN=" + std::to_string(scan) + ")";
          }
          break;
        }
        case 4: {
          const float scl = xqKIT::xq_byte_order.get_f32_le(e);
          const int64_t tag_ms = iec_cp32_complete(e + 8, reception_ms_, shift_);
          iec_value_item item;
          item.ioa = iec103_addr(fun, inf, 0);
          item.value.value = scl;
          item.value.status = 0;
          item.value.time = element_time(false, true, tag_ms);
          values_.push_back(item);
          if (log) {
            char scl_text[64];
            std::snprintf(scl_text, sizeof scl_text, "%.4f", static_cast<double>(scl));
            filter_.line() += fun_inf(fun, inf) + " SCL=" + scl_text +
                              " RET=" + std::to_string(xqKIT::xq_byte_order.get_u16_le(e + 4)) +
                              " FAN=" + std::to_string(xqKIT::xq_byte_order.get_u16_le(e + 6)) +
                              iec_time_text(tag_format_, tag_ms, shift_);
          }
          break;
        }
        case 5: {
          t.device_id = iec103_device_text(e + 1, e + 9);
          on_end_of_init();  // the station of the common address becomes active
          if (log)
            filter_.line() += " ИДЕНТИФИКАЦИЯ" + fun_inf(fun, inf) + " COL=" +
                              std::to_string(e[0]) + " '" +
                              std::string(reinterpret_cast<const char*>(e + 1), 8) +
                              "' ID=" + iec103_id_text(e + 9) + "]";
          break;
        }
        case 6: {
          const int64_t ms = iec_cp56_read(e, shift_);
          t.clock_synced = true;
          if (log)
            filter_.line() +=
                fun_inf(fun, inf) + " время " + iec_time_text(k_time_format, ms, shift_) + "]";
          break;
        }
        case 8: {
          const int scn = e[0];
          const bool ended = (t.scan & 0x80) != 0;
          t.scan |= 0x80;
          const auto st = in_table_.find(ca_);
          if (st != in_table_.end()) st->second.gi_running = 0;
          if (log) {
            std::string& line = filter_.line();
            line += fun_inf(fun, inf) + " SCN=" + std::to_string(scn) +
                    " окончание общего опроса]";
            if (scn != scan)
              line += " ОШИБКА: ожидался SCN=" + std::to_string(scan);
            else if (ended)
              line += " ОШИБКА: окончание общего опроса не ожидается";
          }
          break;
        }
        default:
          break;
      }
    }
  }

  if (values_.empty()) return;
  if (hands_values(cause))
    hand_values(kind);
  else
    values_.clear();
}

// ---- Sending -----------------------------------------------------------------------------------

int xqtm_ASDU::send_103(uint16_t, uint16_t) {
  t_iec103& t = *iec103_;
  const bool log = logging();

  // Type 6, cause 8, FUN 255, INF 0: the wall clock in the input zone.
  auto build_sync = [this, log](uint16_t ca, int64_t wall) {
    int at = put_header(6, 1, 1, 8, ca);
    send_[at++] = 255;
    send_[at++] = 0;
    iec_cp56_write(send_ + at, wall, shift_in_);
    at += 7;
    if (log)
      filter_.line() += fun_inf(255, 0) + " Синхронизация времени " +
                        iec_time_text(k_time_format, wall, shift_in_) + "]";
    return at;
  };
  // Type 7, cause 9, FUN 255, INF 0, SCN.
  auto build_gi = [this, log](uint16_t ca, uint8_t scn) {
    int at = put_header(7, 1, 1, 9, ca);
    send_[at++] = 255;
    send_[at++] = 0;
    send_[at++] = scn;
    if (log) filter_.line() += fun_inf(255, 0) + " SCN=" + std::to_string(scn) + " общий опрос]";
    return at;
  };
  // Type 20 with the command's cause: FUN and INF from its packed address, DCO, RII.
  auto build_command_20 = [this, log, &t](const iec_cmd_item& cmd) {
    const uint8_t fun = iec103_fun(cmd.ioa);
    const uint8_t inf = iec103_inf(cmd.ioa);
    const uint8_t dco = iec103_dco(cmd.value, cmd.select != 0);
    const uint8_t rii = static_cast<uint8_t>(t.scan & 0x7F);
    int at = put_header(20, 1, 1, cmd.cause, cmd.asdu);
    send_[at++] = fun;
    send_[at++] = inf;
    send_[at++] = dco;
    send_[at++] = rii;
    if (log)
      filter_.line() += fun_inf(fun, inf) + " DCO=" + std::to_string(dco) +
                        " RII=" + std::to_string(rii) + " •••ТУ-" +
                        (cmd.value != 0.0 ? "ON" : "OFF") + "•••]";
    return at;
  };

  if (in_ != nullptr && !in_table_.empty()) {
    const auto it = next_in_station();
    const uint16_t ca = it->first;
    xqtm_ASDU_par::in_asdu& st = it->second;
    const int64_t tick = xqKIT::xq_tick();

    if (st.wait_init == 0) {
      // Neither the end of initialisation nor an identification has come.
      if (tick - t.init_timer >= k_wait_limit) {
        t.init_timer = tick;
        refuse("нет инициализации");
        reset_link();
        return 0;
      }
    } else if ((sync_period_ > 0 && tick - st.last_sync >= sync_period_) || sync_period_ == -1) {
      if (sync_period_ == -1) sync_period_ = -2;
      st.last_sync = tick;
      t.last_sync_sent = tick;
      t.clock_synced = false;
      return build_sync(ca, xqKIT::xq_time_ms());
    } else if (t.clock_synced || tick - t.last_sync_sent >= k_sync_answer) {
      // Commands: every call asks the data set.
      const int64_t life = selection_life_;
      selections_.remove_if([tick, life](const selection& s) { return tick - s.at > life; });
      iec_cmd_item cmd;
      if (in_->next_command(cmd) != 0) {
        cmd.cause = static_cast<uint16_t>((cmd.cause & 0xFF00) | 20);
        send_list_.push_back(cmd);
      }

      const int dis_end = dis_step(ca);
      if (dis_end != 0) return dis_end;

      if ((t.scan & 0x80) != 0) {
        if (st.gi_ready != 0 && tick - st.gi_base >= st.gi_period) {
          st.gi_base = tick;
          if (st.gi_enabled == 0) st.gi_ready = 0;  // -1: once after the start
          st.gi_running = 1;
          st.gi_start = tick;
          const int next = (t.scan & 0x7F) + 1;
          t.scan = static_cast<uint8_t>(next > 127 ? 0 : next);
          t.gi_timer = tick;
          return build_gi(ca, t.scan);
        }
      } else if (tick - t.gi_timer >= k_wait_limit) {
        t.gi_timer = tick;
        refuse("нет ответа на общий опрос");
        reset_link();
        return 0;
      }

      if (dis_ != nullptr && dis_->dis_settings() != nullptr && (t.scan & 0x80) != 0 &&
          !t.list_requested) {
        t.list_requested = true;
        return build_dis_asdu(24, ca, 0, 24, 0, 0);
      }
    }
  }

  if (!send_list_.empty()) {
    const iec_cmd_item cmd = send_list_.front();
    send_list_.pop_front();
    return build_command_20(cmd);
  }
  return 0;
}
