// The IEC 60870-5-103 disturbance-data procedure of the engine: the device's list of recorded
// disturbances (ASDU 23), the selection of every fault not stored yet, the orders and
// acknowledgements towards the device (ASDUs 24 and 25), the reception of the record (ASDUs 26
// to 31), and the COMTRADE files written from a completely received record.
//
// One t_dislist per common address holds the transfer; its first fault is the one being
// fetched. Whatever goes wrong during a transfer marks the record and leads to a negative
// acknowledgement; the record is then not stored, the fault is finished, and the next list
// fetches it again, because a fault counts as stored only when its configuration file exists.
// For that reason the data file is written and forced onto the device first, the configuration
// file last (written beside under a temporary name, synced and renamed into place), and a
// failed configuration file takes the data file with it.
//
// Threads: the engine's channel thread only.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_str.h"
#include "foundation/xq_time.h"
#include "iec60870/iec_coding.h"
#include "iec60870/iec_coding103_dis.h"
#include "iec60870/iec_comtrade.h"
#include "iec60870/xqtm_asdu103.h"

using xqtm_asdu_text::k_cp32_format;
using xqtm_asdu_text::k_short_error;

namespace {

const char k_cp56_format[] = " CP56=%Y.%m.%d %H:%M:%S.%V";

constexpr int64_t k_idle_limit = 120000000000;  // 120 s without activity ends a transfer

// Least bytes after the data unit identifier of each disturbance type (FUN on).
int least_bytes(uint8_t type) {
  switch (type) {
    case 23:
      return 2;
    case 26:
      return 17;
    case 27:
      return 19;
    case 28:
      return 6;
    case 29:
      return 7;
    case 30:
      return 10;
    default:
      return 7;
  }
}

std::string text_of(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text_of(const char* format, ...) {
  char buf[600];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// The settings used when a station registered none: empty name, 50 Hz, no descriptors.
const xqtm_ASDU_par::t_dis& no_settings() {
  static const xqtm_ASDU_par::t_dis settings;
  return settings;
}

// The log text of an order, an acknowledgement or an end of transmission (ASDUs 24, 25, 31).
std::string order_text(uint8_t fun, uint8_t inf, uint8_t too, uint8_t tov, uint16_t fan,
                       uint8_t acc) {
  return text_of(" [FUN=%d INF=%d TOO=%s TOV=%d FAN=%d ACC=%d]", fun, inf,
                 iec103_too_text(too).c_str(), tov, fan, acc);
}

// Values the row holds after its "n,offset" start.
int row_values(const std::string& row) {
  int commas = 0;
  for (const char c : row)
    if (c == ',') ++commas;
  return commas - 1;
}

}  // namespace

// ---- Sending -----------------------------------------------------------------------------------

int xqtm_ASDU::build_dis_asdu(uint8_t type, uint16_t ca, uint8_t fun, uint8_t too, uint16_t fan,
                              uint8_t acc) {
  int at = put_header(type, 1, 1, 31, ca);
  at += iec103_encode_order(send_ + at, fun, too, fan, acc);
  if (logging()) filter_.line() += order_text(fun, 0, too, 1, fan, acc);
  return at;
}

int xqtm_ASDU::dis_step(uint16_t ca) {
  if (iec103_ == nullptr) return 0;
  t_iec103& t = *iec103_;
  // The list is asked again after the next general interrogation (not at once: a device without
  // new records would be asked without end).
  if (t.list_again == 1 && (t.scan & 0x80) == 0) t.list_again = 2;
  if (t.list_again == 2 && (t.scan & 0x80) != 0) {
    t.list_again = 0;
    t.list_requested = false;
  }
  if (t.lists.empty()) t.detach();
  const auto it = t.lists.find(ca);
  if (it == t.lists.end()) return 0;
  t_dislist& d = *it->second;
  if (d.faults.empty()) {
    t.finish_fault(ca);
    return 0;
  }
  const int64_t tick = xqKIT::xq_tick();
  if (d.too != 0) {
    const uint8_t too = d.too;
    const bool ack = d.ack_mode != 0;
    // The channel's number goes with the channel request and its acknowledgements.
    const uint8_t acc = (too == 8 || too == 66 || too == 67) ? d.acc : 0;
    const int end = build_dis_asdu(ack ? 25 : 24, ca, d.fun, too, d.faults.front().fan, acc);
    if (!ack) d.last_order = too;
    d.too = 0;
    d.ack_mode = 0;
    d.activity = tick;
    if (d.finish != 0) t.finish_fault(ca);
    return end;
  }
  if (tick - d.activity >= k_idle_limit) {
    if ((t.scan & 0x80) == 0) {
      d.activity = tick;  // an interrogation runs: the device is busy with it
    } else {
      if (log_ != nullptr) log_->mes(" ЗАВЕРШЕНИЕ приема нарушения ПО ТАЙМАУТУ");
      t.finish_fault(ca);
    }
  }
  return 0;
}

void xqtm_ASDU::t_iec103::finish_fault(uint16_t ca) {
  t_iec103& t = *this;
  const auto it = t.lists.find(ca);
  if (it == t.lists.end()) return;
  t_dislist& d = *it->second;
  if (!d.faults.empty()) d.faults.pop_front();
  if (d.faults.empty()) {
    delete it->second;
    t.lists.erase(it);
    // The view is detached by the next step, after the line of the last acknowledgement has
    // reached the separate log too.
    if (t.lists.empty()) t.list_again = 1;
    return;
  }
  d.values = 0;
  d.channels = 0;
  d.analogue_cfg.clear();
  d.noe = 0;
  d.interval = 0;
  d.acc = 0;
  d.noc = 0;
  d.error = 0;
  d.finish = 0;
  d.ack_mode = 0;
  d.last_order = 0;
  d.too = 1;
  set_now(d.activity);
}

// ---- Receiving ---------------------------------------------------------------------------------

void xqtm_ASDU::dis_receive() {
  // The COMTRADE files of a completely received record.
  auto write_files = [this](t_dislist& d, t_fault& fault) {
    const xqtm_ASDU_par::t_dis* s = dis_->dis_settings();
    const xqtm_ASDU_par::t_dis& settings = s != nullptr ? *s : no_settings();
    comtrade_record r;
    r.record_name = settings.record_name;
    r.device_id = iec103_->device_id;
    r.analogue_count = d.channels;
    r.analogue_lines = d.analogue_cfg;
    r.digital = comtrade_digital_channels(fault.tags);
    r.descriptors = &settings.digital;
    r.line_frequency = settings.line_frequency;
    r.interval = d.interval;
    r.noe = d.noe;
    r.time_ms = fault.time_ms;

    const std::string& cfg = fault.cfg_path;
    const std::string dat = xqKIT::xq_path_part(cfg, xqKIT::ppDRIVE_DIR_NAME) + ".dat";
    // The line of the received ASDU goes out before the file lines.
    if (logging()) {
      filter_.line_flush();
      filter_.line().clear();
    }

    // The data file first: the configuration file marks a stored record.
    FILE* f = std::fopen(dat.c_str(), "wbe");
    if (f == nullptr) {
      if (log_ != nullptr)
        log_->err("ERR: не удалось сохранить файл - " + dat + ": " + std::strerror(errno));
      dis_->dis_clean();
      return;
    }
    bool written = true;
    int error = 0;
    comtrade_dat_rows rows(fault.tags, r.digital);
    for (size_t i = 0; i < fault.rows.size() && written; ++i) {
      const std::string line = rows.line(fault.rows[i], static_cast<int>(i));
      if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) {
        written = false;
        error = errno;
      }
    }
    // Buffered bytes that cannot be written show up only now; the data is on the device before
    // the configuration file marks the record as stored.
    if (std::fflush(f) != 0 && written) {
      written = false;
      error = errno;
    }
    if (written && xqKIT::xq_file_sync(f) != 0) {
      written = false;
      error = errno;
    }
    if (std::fclose(f) != 0 && written) {
      written = false;
      error = errno;
    }
    if (!written) {
      if (log_ != nullptr)
        log_->err("ERR: не удалось записать в файл - " + dat + ": " + std::strerror(error));
      std::remove(dat.c_str());
      dis_->dis_clean();
      return;
    }

    // A temporary file beside it, synced and renamed into place: after a power cut the
    // configuration file is either whole or absent (and the record fetched again).
    if (xqKIT::xq_file_write_atomic(cfg, comtrade_cfg_text(r), 0644)) {
      if (log_ != nullptr) log_->mes(" сохранен файл - " + cfg);
    } else {
      if (log_ != nullptr) log_->err("ERR: не удалось сохранить файл - " + cfg);
      std::remove(cfg.c_str());
      std::remove(dat.c_str());
    }
    dis_->dis_clean();
  };
  // ASDU 31: the acknowledgement due for the TOO received.
  auto end_of = [this, &write_files](t_dislist& d, uint8_t too, uint8_t acc) {
    std::string* line = logging() ? &filter_.line() : nullptr;
    d.ack_mode = 1;
    switch (too) {
      case 32: {
        d.finish = 1;
        t_fault& fault = d.faults.front();
        if (d.channels != d.noc) {
          if (line != nullptr)
            *line += text_of(" ERR: число каналов NOC=%d, а принято %d", d.noc, d.channels);
          d.too = 65;
          break;
        }
        if (d.error != 0) {
          if (line != nullptr) *line += " отмена сохранения, т.к. ОШИБКИ ПРИ ПРИЕМЕ";
          d.too = 65;
          break;
        }
        // Never a record shorter than announced: every sample holds exactly NOC values.
        bool whole = d.noe > 0 && fault.rows.size() == d.noe;
        int bad = -1;
        for (size_t i = 0; whole && i < fault.rows.size(); ++i) {
          if (row_values(fault.rows[i]) != d.noc) {
            whole = false;
            bad = static_cast<int>(i);
          }
        }
        if (!whole) {
          refuse(bad < 0 ? text_of("ERR: запись без элементов NOE=%d, сохранение отменено", d.noe)
                         : text_of("ERR: в элементе %d принято %d значений, ожидается NOC=%d, "
                                   "сохранение отменено",
                                   bad, row_values(fault.rows[bad]), d.noc));
          d.too = 65;
          break;
        }
        d.too = 64;
        write_files(d, fault);
        break;
      }
      case 33:
      case 34:
        d.too = 65;
        d.finish = 1;
        break;
      case 35:
        if (d.last_order == 8 && acc == d.acc && d.values == d.noe) {
          d.too = 66;
          break;
        }
        if (d.last_order == 8) {
          if (d.values != d.noe && line != nullptr)
            *line += text_of("(ERR: принято %d значений, ожидается %d)", d.values, d.noe);
          if (acc != d.acc && line != nullptr) *line += text_of("(ERR: ожидается ACC=%d)", d.acc);
          d.error = 1;
        }
        d.too = 67;
        d.finish = 1;
        break;
      case 36:
      case 37:
        d.too = 67;
        d.finish = 1;
        break;
      case 38:
        if (d.last_order == 16) {
          d.too = 68;
        } else {
          d.too = 69;
          d.finish = 1;
        }
        break;
      case 39:
      case 40:
        d.too = 69;
        d.finish = 1;
        break;
      default:
        if (line != nullptr) *line += text_of(" ERR: неожиданный TOO=%d", too);
        d.error = 1;
        d.too = 65;
        d.finish = 1;
        break;
    }
  };
  // ASDU 23: a new transfer state with the faults not stored yet.
  auto receive_list = [this]() {
    const int avail = last_ - pos_ + 1;
    iec103_dis_list list;
    if (!iec103_decode_list(recv_ + pos_, avail, list)) {
      refuse(iec_format(k_short_error, last_ - first_ + 1,
                        header_len_ + 2 + 10 * ((avail - 2) / 10 + 1)));
      return;
    }
    t_iec103& t = *iec103_;
    const bool log = logging();
    if (log) filter_.line() += text_of(" [FUN=%d INF=%d", list.fun, list.inf);

    // A new list replaces what a former one left.
    const auto old = t.lists.find(ca_);
    if (old != t.lists.end()) {
      delete old->second;
      t.lists.erase(old);
    }
    const xqtm_ASDU_par::t_dis* s = dis_->dis_settings();
    const xqtm_ASDU_par::t_dis& settings = s != nullptr ? *s : no_settings();
    const std::string folder = dis_->dis_folder();

    t_dislist* d = new t_dislist();
    d->fun = list.fun;
    d->too = 1;
    set_now(d->activity);
    for (size_t i = 0; i < list.entries.size(); ++i) {
      const iec103_dis_entry& e = list.entries[i];
      const int64_t ms = iec_cp56_read(e.time, shift_in_);
      if (log)
        filter_.line() += text_of(" {%d FAN=%d SOF=%d}", static_cast<int>(i), e.fan, e.sof) +
                          iec_time_text(k_cp56_format, ms, shift_in_);
      const std::string cfg =
          comtrade_file_stem(folder, ms, e.fan, t.device_id, settings.record_name) + ".cfg";
      if (xqKIT::xq_file_exists(cfg)) continue;
      t_fault f;
      f.fan = e.fan;
      f.time_ms = ms;
      f.cfg_path = cfg;
      d->faults.push_back(f);
    }
    if (log) filter_.line() += "]";

    // Only a polled station with disturbance settings fetches records (the steps run per
    // station of the input table).
    if (s == nullptr || in_table_.find(ca_) == in_table_.end()) {
      delete d;
      if (log) filter_.line() += " ошибка: неожиданный пакет";
      return;
    }
    if (d->faults.empty()) {
      delete d;
      if (t.lists.empty()) {
        t.detach();
        t.list_again = 1;
      }
      return;
    }
    t.lists[ca_] = d;
    t.list_again = 0;
    if (t.dis_log != nullptr) {
      t.dis_log->mes(std::string(50, '-'));
      t.attach();
    }
  };
  const int avail = last_ - pos_ + 1;
  const uint8_t* p = recv_ + pos_;
  if (avail < least_bytes(type_)) {
    refuse(iec_format(k_short_error, last_ - first_ + 1, header_len_ + least_bytes(type_)));
    return;
  }
  if (type_ == 23) {
    receive_list();
    return;
  }
  const bool log = logging();
  std::string* line = log ? &filter_.line() : nullptr;

  // Decode first: the FAN sits at a different place in every type.
  iec103_dis_ready ready;
  iec103_dis_channel channel;
  iec103_dis_tags_ready tags_ready;
  iec103_dis_tags tags;
  iec103_dis_values values;
  iec103_dis_end end;
  bool ok = false;
  uint16_t fan = 0;
  switch (type_) {
    case 26:
      ok = iec103_decode_ready(p, avail, ready);
      fan = ready.fan;
      break;
    case 27:
      ok = iec103_decode_channel(p, avail, channel);
      fan = channel.fan;
      break;
    case 28:
      ok = iec103_decode_tags_ready(p, avail, tags_ready);
      fan = tags_ready.fan;
      break;
    case 29:
      ok = iec103_decode_tags(p, avail, tags);
      fan = tags.fan;
      break;
    case 30:
      ok = iec103_decode_values(p, avail, values);
      fan = values.fan;
      break;
    case 31:
      ok = iec103_decode_end(p, avail, end);
      fan = end.fan;
      break;
    default:
      return;
  }
  if (!ok) {
    // A count (NOT, NDV) that the bytes do not hold.
    const int need = type_ == 29 ? 7 + 3 * p[4] : 10 + 2 * p[7];
    refuse(iec_format(k_short_error, last_ - first_ + 1, header_len_ + need));
    return;
  }

  // The log of the ASDU.
  if (line != nullptr) {
    switch (type_) {
      case 26:
        *line += text_of(
            " [FUN=%d INF=%d TOV=%d FAN=%d(номер повреждения) NOF=%d(номер повреждения сети) "
            "NOC=%d(число аналоговых каналов) NOE=%d(число элементов информации в канале) "
            "INT=%d(интервал между элементами информации)",
            ready.fun, ready.inf, ready.tov, ready.fan, ready.nof, ready.noc, ready.noe,
            ready.interval);
        *line += iec_time_text(k_cp32_format,
                               iec_cp32_complete(ready.time, reception_ms_, shift_in_), shift_in_);
        break;
      case 27:
        *line += text_of(
            " [FUN=%d INF=%d TOV=%d FAN=%d(номер повреждения) ACC=%d(канал) "
            "RPV=%.4f(номинальное первичное значение) RSV=%.4f(номинальное вторичное значение) "
            "RFA=%.4f(масштабный коэффициент)",
            channel.fun, channel.inf, channel.tov, channel.fan, channel.acc,
            static_cast<double>(channel.rpv), static_cast<double>(channel.rsv),
            static_cast<double>(channel.rfa));
        break;
      case 28:
        *line += text_of(" [FUN=%d INF=%d FAN=%d]", tags_ready.fun, tags_ready.inf, tags_ready.fan);
        break;
      case 29:
        *line += text_of(" [FUN=%d INF=%d FAN=%d NOT=%d(число меток) TAP=%d(положение метки)]",
                         tags.fun, tags.inf, tags.fan, tags.count, tags.tap);
        break;
      case 30:
        *line += text_of(
            " [FUN=%d INF=%d TOV=%d FAN=%d(номер повреждения) ACC=%d(канал) NDV=%d(число "
            "аварийных значений) NFE=%d(номер первого элемента)",
            values.fun, values.inf, values.tov, values.fan, values.acc, values.ndv, values.nfe);
        break;
      default:
        *line += order_text(end.fun, end.inf, end.too, end.tov, end.fan, end.acc);
        break;
    }
  }

  // A refused ASDU: its log closes (ASDU 30 leaves its bracket open for the values) and the
  // reason follows.
  auto refused = [type = type_, line](const std::string& reason) {
    if (line == nullptr) return;
    if (type == 30) *line += "]";
    *line += reason;
  };
  const auto found = iec103_->lists.find(ca_);
  if (found == iec103_->lists.end() || found->second->faults.empty()) {
    refused(" ошибка: неожиданный пакет");
    return;
  }
  t_dislist& d = *found->second;
  t_fault& fault = d.faults.front();
  if (fan != fault.fan) {
    refused(text_of(" ошибка: ожидается FAN=%d", fault.fan));
    // The pending order or acknowledgement is cancelled whole; a fault the device had already
    // ended is finished now, as its acknowledgement would have done.
    d.too = 0;
    d.ack_mode = 0;
    if (d.finish != 0) iec103_->finish_fault(ca_);
    return;
  }
  set_now(d.activity);

  switch (type_) {
    case 26: {
      d.noc = ready.noc;
      d.noe = ready.noe;
      d.interval = ready.interval;
      d.error = 0;
      d.channels = 0;
      d.values = 0;
      d.acc = 0;
      d.analogue_cfg.clear();
      fault.tags.clear();
      fault.rows.clear();
      fault.rows.reserve(d.noe);
      for (int n = 1; n <= d.noe; ++n) fault.rows.push_back(comtrade_row_start(n, d.interval));
      d.too = 2;
      break;
    }
    case 27: {
      d.acc = channel.acc;
      d.values = 0;
      ++d.channels;
      const xqtm_ASDU_par::t_dis* s = dis_->dis_settings();
      const xqtm_ASDU_par::t_dischA* desc = nullptr;
      if (s != nullptr) {
        const auto a = s->analogue.find(channel.acc);
        if (a != s->analogue.end()) desc = a->second;
      }
      d.analogue_cfg += comtrade_analogue_line(d.channels, channel.acc, desc, channel.rpv,
                                               channel.rsv, channel.rfa);
      d.too = 8;
      break;
    }
    case 28:
      d.too = 16;
      break;
    case 29: {
      for (size_t i = 0; i < tags.tags.size(); ++i) {
        const iec103_dis_tag& tag = tags.tags[i];
        const uint16_t key = static_cast<uint16_t>(tag.fun * 256 + tag.inf);
        fault.tags[tags.tap][key] = tag.dpi == 2 ? '1' : '0';
        if (line != nullptr)
          *line +=
              text_of(" {%d FUN=%d INF=%d DPI=%d}", static_cast<int>(i), tag.fun, tag.inf, tag.dpi);
        if (tags.tap != 0) {
          const auto first = fault.tags.find(0);
          if (first == fault.tags.end() || first->second.count(key) == 0) {
            d.error = 1;
            if (line != nullptr) *line += "ERR: нет для TAP=0";
          }
        }
      }
      break;
    }
    case 30: {
      const bool other_acc = values.acc != d.acc;
      const bool beyond = values.nfe + values.ndv > d.noe;
      if (beyond) {
        d.error = 1;
        if (line != nullptr) *line += "(ERR: (NFE+NDV)>NOE)";
      }
      if (other_acc) {
        d.error = 1;
        if (line != nullptr) *line += text_of("(ERR: ожидается ACC=%d)", d.acc);
      }
      for (size_t i = 0; i < values.values.size(); ++i) {
        const std::string v = std::to_string(values.values[i]);
        if (line != nullptr)
          *line += text_of(" SDV%d=%s", static_cast<int>(values.nfe + i), v.c_str());
        if (!beyond && !other_acc) fault.rows[values.nfe + i] += "," + v;
      }
      d.values += values.ndv;
      if (line != nullptr) *line += "]";
      break;
    }
    default:
      end_of(d, end.too, end.acc);
      break;
  }
}
