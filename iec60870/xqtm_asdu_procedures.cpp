// Station procedures of the application layer engine: what next_asdu sends and when (the
// controlling role's tasks, the send list, the controlled role's end of initialisation,
// interrogations, cyclic and spontaneous data), how one ASDU is built from a data record, and the
// reactions to received commands and system ASDUs.
#include <algorithm>
#include <iterator>

#include "foundation/xq_byte_order.h"
#include "foundation/xq_time.h"
#include "iec60870/iec_coding.h"
#include "iec60870/xqtm_asdu.h"

namespace {


// Two commands are the same when kind, time-tag flag, addresses and select flag agree and their
// command elements are equal as sent (so values compare as the line carries them).
bool same_command(const iec_cmd_item& a, const iec_cmd_item& b, uint16_t ca_mask,
                  uint32_t ioa_mask) {
  // All three fields must agree exactly; the select flag matters because a selection and its
  // execution are otherwise the same command.
  if (a.kind != b.kind || a.time_tag != b.time_tag || a.select != b.select) return false;
  // XOR leaves only the differing bits and the mask drops those that do not count: under a mask of
  // 0xFFFF, 0x10005 and 0x0005 are the same address.
  if (((a.asdu ^ b.asdu) & ca_mask) != 0 || ((a.ioa ^ b.ioa) & ioa_mask) != 0) return false;
  const int size = iec_command_size(a.kind);
  // Such a size does not fit the eight-byte buffers below, so nothing is encoded and the match
  // rests on the fields already compared.
  if (size < 1 || size > 8) return size == iec_command_size(b.kind);
  uint8_t ea[8] = {};
  uint8_t eb[8] = {};
  iec_encode_command(a, ea);
  iec_encode_command(b, eb);
  return std::equal(ea, ea + size, eb);
}

}  // namespace

// ---- Due bases ---------------------------------------------------------------------------------

int64_t xqtm_ASDU::due_base(int64_t period_ns, int alignment, int64_t tick,
                            int64_t wall_ms) const {
  // The callers treat an item as due once tick - base >= period, so the base is placed in the past
  // to make it due. With a period of 15 min at 10:07, alignment 1 gives 09:45 (due now, and
  // next_base moves it to 10:00, so the next is due at 10:15), alignment 2 gives 10:00 (first due
  // at 10:15), and other alignments give 09:52 (due now).
  int64_t base = tick;
  const int64_t period = period_ns > 0 ? period_ns : 0;
  if (alignment == 1 || alignment == 2) {
    // Back to the last multiple of the period counted from local midnight (wall clock).
    const int64_t step = period < 1000000000 ? 60000000000 : period;
    // The step used below is never zero: periods under one second are aligned to the minute
    // instead.
    int64_t since_ms = wall_ms - xqKIT::xq_time_day_start(wall_ms);
    // 90000000 ms are 25 h, which leaves room for a day lengthened by a clock change. Anything
    // outside counts as no offset, so the base then starts from tick.
    if (since_ms < 0 || since_ms > 90000000) since_ms = 0;
    base -= (since_ms * 1000000) % step;
  }
  // Alignment 2 waits for the next multiple; the others are due at once.
  if (alignment != 2) base -= period;
  return base;
}

// Aligned items advance from their old base and not from tick, so a late send does not shift the
// grid: base 10:00 and period 15 min, sent at 10:15:02, gives 10:15. After a long gap the base
// lags and the item stays due until it has caught up.
int64_t xqtm_ASDU::next_base(int64_t base, int64_t period_ns, int alignment, int64_t tick) {
  if (alignment != 1 && alignment != 2) return tick;
  return base + (period_ns > 0 ? period_ns : 0);
}

// The broadcast address reaches every station of the output table; an address not in the table is
// ignored silently.
template <class Fn>
void xqtm_ASDU::for_out_stations(uint16_t ca, Fn fn) {
  if (ca == broadcast_) {
    for (auto& entry : out_table_) fn(entry.second);
    return;
  }
  const auto it = out_table_.find(ca);
  if (it != out_table_.end()) fn(it->second);
}

// ---- Reactions to received commands and system ASDUs -------------------------------------------

void xqtm_ASDU::on_command(const iec_cmd_item& cmd, int64_t element_ms) {
  // The low six bits are the cause proper; 0x40 marks a negative confirmation, 0x80 a test, and
  // the high octet is carried through into the replies.
  const int cause = cmd.cause & 0x3F;
  if (cause == 6) {
    if (out_ == nullptr) return;
    iec_value_item item;
    item.ioa = cmd.ioa;
    item.value.value = cmd.value;
    item.value.status = 0;
    item.value.time = element_ms;
    // The data set returns the complete cause of the reply, negative bit included; 0 means that no
    // reply is sent.
    const uint16_t answer = cmd.select != 0 ? out_->select(client_, cmd.asdu, item, cmd.kind)
                                            : out_->execute(client_, cmd.asdu, item, cmd.kind);
    if (answer == 0) return;
    iec_cmd_item reply = cmd;
    reply.cause = answer;
    send_list_.push_back(reply);
    // The mask keeps the negative bit, so only a positive confirmation of an execution is followed
    // by a termination: 0x0107 queues a second reply with 0x010A, while 0x0147 queues none. The
    // list is sent from the front, so the confirmation goes first.
    if (cmd.select == 0 && (answer & 0x7F) == 7) {
      reply.cause = static_cast<uint16_t>((answer & 0xFF00) | 10);
      send_list_.push_back(reply);
    }
  } else if (cause == 7) {
    if (in_ == nullptr || cmd.select == 0) return;
    // A confirmed selection turns into its execution. Only commands remembered by
    // controlling_tasks match; an expired or unknown one is ignored.
    for (auto it = selections_.begin(); it != selections_.end(); ++it) {
      if (!same_command(it->cmd, cmd, ca_mask(), ioa_mask())) continue;
      // The copy has to be taken before the erase, which invalidates the iterator.
      iec_cmd_item execute = it->cmd;
      selections_.erase(it);
      // A negative confirmation still removes the selection, but no execution follows.
      if ((cmd.cause & 0x40) == 0) {
        execute.select = 0;
        execute.cause = static_cast<uint16_t>((execute.cause & 0xFF00) | 6);
        send_list_.push_back(execute);
      }
      return;
    }
  } else if (cause == 8) {
    // Lets the next command poll in controlling_tasks run without waiting for command_pause_.
    command_due_ = true;
    iec_cmd_item reply = cmd;
    reply.select = 0;
    reply.cause = static_cast<uint16_t>((cmd.cause & 0xFF00) | 9);
    send_list_.push_back(reply);
  } else if (cause == 10) {
    command_due_ = true;
  }
}

// Until this mark is set, controlling_tasks sends the station nothing. The 103 receive handler
// calls this too, when an identification arrives.
void xqtm_ASDU::on_end_of_init() {
  const auto it = in_table_.find(ca_);
  if (it != in_table_.end()) it->second.wait_init = 1;  // station active
}

// An activation only sets gi_state; interrogation_step then moves it from 6 (confirm) to 7
// (request the data) to 10 (terminate once the data is sent) and back to 0. A termination re-arms
// the station's next interrogation only if gi_enabled is set, and clears gi_running, which holds
// back counter interrogations.
void xqtm_ASDU::on_interrogation(uint8_t qoi) {
  const int cause = cause_word_ & 0x3F;
  if (cause == 6) {
    if (out_ == nullptr) return;
    for_out_stations(ca_, [qoi](iec_out_station& st) {
      st.gi_state = 6;
      st.qoi = qoi;
    });
  } else if (cause == 10) {
    const auto it = in_table_.find(ca_);
    if (it == in_table_.end()) return;
    it->second.gi_running = 0;
    it->second.gi_ready = it->second.gi_enabled;
  }
}

void xqtm_ASDU::on_counter_interrogation(uint8_t qcc) {
  const int cause = cause_word_ & 0x3F;
  if (cause == 6) {
    // Only the general request with read is answered. The answer's qualifier (37) is implied
    // by the state, so a running general interrogation keeps its own qualifier.
    if (out_ == nullptr || qcc != 5) return;
    for_out_stations(ca_, [](iec_out_station& st) { st.ci_state = 6; });
  } else if (cause == 10) {
    const auto it = in_table_.find(ca_);
    if (it != in_table_.end()) it->second.ci_ready = it->second.ci_enabled;
  }
}

// The clock is set to the received time plus the transmission delay, but the time kept for the
// confirmation is the received one. If the data set refuses the time, no confirmation is due.
void xqtm_ASDU::on_clock_sync(int64_t ms) {
  if ((cause_word_ & 0x3F) != 6 || !accept_sync_ || out_ == nullptr) return;
  if (out_->set_clock(ms + tx_delay_ms_) == 0) return;
  sync_received_ms_ = ms;
  for_out_stations(ca_, [](iec_out_station& st) { st.sync_confirm = 1; });
}

// ---- One send opportunity ----------------------------------------------------------------------

int xqtm_ASDU::next_asdu(uint16_t send_number, uint16_t ack_number) {
  return (this->*send_handler_)(send_number, ack_number);
}

// Returns the end offset of the one ASDU built, or 0 when there is nothing to send. Queued
// commands and replies go before the controlled role's data, and a command that controlling_tasks
// has just queued can leave in the same call.
int xqtm_ASDU::send_standard(uint16_t send_number, uint16_t ack_number) {
  if (in_ != nullptr && !in_table_.empty()) {
    const int end = controlling_tasks();
    if (end != 0) return end;
  }
  while (!send_list_.empty()) {
    const iec_cmd_item cmd = send_list_.front();
    send_list_.pop_front();
    const int end = build_command(cmd);
    if (end != 0) return end;  // a record of no known kind is dropped
  }
  if (out_ == nullptr) return 0;

  // One end of initialisation goes out per call, in ascending address order, resuming after
  // eoi_last_. Data of the controlled role waits until the last station has had its turn.
  if (eoi_pending_) {
    auto it = eoi_started_ ? out_table_.upper_bound(eoi_last_) : out_table_.begin();
    if (it != out_table_.end()) {
      eoi_started_ = true;
      eoi_last_ = it->first;
      if (std::next(it) == out_table_.end()) eoi_pending_ = false;
      return build_system(70, 4, it->first, 0);
    }
    eoi_pending_ = false;
  }

  spont_record_.client = &client_;
  spont_record_.send_number = send_number;
  spont_record_.ack_number = ack_number;
  spont_record_.cause = 3;
  // The record is a member and keeps what earlier calls did not send, so its emptiness, not this
  // call alone, decides whether spontaneous data is left.
  out_->spontaneous(spont_record_);
  no_more_data_ = spont_record_.empty();
  iec_out_data* record = &spont_record_;
  // Spontaneous data normally comes first. The first pass is the exception: interrogation_step
  // runs once even if such data is waiting, which then stays in its record for a later call.
  if (no_more_data_ || first_pass_) {
    first_pass_ = false;
    const int end = interrogation_step();
    if (end != 0) return end;
    record = &gi_record_;
  }
  return build_from(*record);
}

// Round robin over the input stations: the search resumes after the last address and wraps at the
// end. The table must not be empty, which both callers check, because the iterator is
// dereferenced.
std::map<uint16_t, xqtm_ASDU_par::in_asdu>::iterator xqtm_ASDU::next_in_station() {
  auto it = in_started_ ? in_table_.upper_bound(in_last_) : in_table_.begin();
  if (it == in_table_.end()) it = in_table_.begin();
  in_started_ = true;
  in_last_ = it->first;
  return it;
}

int xqtm_ASDU::controlling_tasks() {
  const auto it = next_in_station();
  const uint16_t ca = it->first;
  xqtm_ASDU_par::in_asdu& st = it->second;
  if (st.wait_init == 0) return 0;  // waiting for the station's end of initialisation

  const int64_t tick = xqKIT::xq_tick();
  const int64_t wall = xqKIT::xq_time_ms();

  // Clock synchronisation.
  if ((sync_period_ > 0 && tick - st.last_sync >= sync_period_) || sync_period_ == -1) {
    // -1 asks for a single synchronisation; with -2 neither half of the condition holds again.
    if (sync_period_ == -1) sync_period_ = -2;
    st.last_sync = tick;
    sync_built_ = true;
    return build_clock_sync(6, ca, wall + sync_delay_ms_, shift_in_);
  }

  // General interrogation, or else the parameters of measured values.
  if (st.gi_ready != 0) {
    if (tick - st.gi_base >= st.gi_period) {
      st.gi_running = 1;
      // Stays cleared until the termination arrives or gi_restart_ has run out, so interrogations
      // of one station do not overlap.
      st.gi_ready = 0;
      st.gi_base = next_base(st.gi_base, st.gi_period, st.alignment, tick);
      st.gi_start = tick;
      return build_system(100, 6, ca, 20);
    }
    std::list<par_state>& pars = in_pars_[ca];
    for (auto p = pars.begin(); p != pars.end(); ++p) {
      if (tick - p->due_base < p->par->period) continue;
      // Copied before the entry is erased. A periodic parameter goes back to the end of the list
      // so that others get their turn; one without a positive period is sent once. The break is
      // needed because p is no longer valid.
      par_state s = *p;
      s.due_base = next_base(s.due_base, s.par->period, s.par->alignment, tick);
      pars.erase(p);
      if (s.par->period > 0) pars.push_back(s);
      const int end = build_parameter(ca, *s.par);
      if (end != 0) return end;
      break;
    }
  } else if (st.gi_enabled != 0 && tick - st.gi_start >= gi_restart_) {
    // A termination that never came does not block the station.
    st.gi_running = 0;
    st.gi_ready = 1;
  }

  // Counter interrogation.
  if (st.ci_ready == 0 && st.ci_enabled != 0 && tick - st.ci_start >= gi_restart_)
    st.ci_ready = 1;
  // A counter interrogation waits until no general interrogation of the same station is running.
  // Its base is always advanced on the aligned grid.
  if (st.ci_ready != 0 && st.gi_running == 0 && tick - st.ci_base >= st.ci_period) {
    st.ci_ready = 0;
    st.ci_base = next_base(st.ci_base, st.ci_period, 1, tick);
    st.ci_start = tick;
    return build_system(101, 6, ca, 5);
  }

  // Selections that were never confirmed, then the command poll.
  const int64_t life = selection_life_;
  selections_.remove_if([tick, life](const selection& s) { return tick - s.at > life; });
  if (command_due_ || tick - last_command_ >= command_pause_) {
    iec_cmd_item cmd;
    if (in_->next_command(cmd) != 0) {
      // Replaces the cause octet with activation and keeps the high octet: 0x0300 becomes 0x0306.
      cmd.cause = static_cast<uint16_t>((cmd.cause & 0xFF00) | 6);
      send_list_.push_back(cmd);
      last_command_ = tick;
      command_due_ = false;
      if (cmd.select != 0) {
        // A repeated selection is not stored twice and keeps its first time, so repeating it does
        // not extend its life.
        bool known = false;
        for (const selection& s : selections_)
          if (same_command(s.cmd, cmd, ca_mask(), ioa_mask())) known = true;
        if (!known) {
          selection s;
          s.cmd = cmd;
          s.at = tick;
          selections_.push_back(s);
        }
      }
    }
  }
  // A command queued above is not lost by returning 0: send_standard goes on to empty the send
  // list.
  return 0;
}

// Returns the end of a confirmation or termination it built, or 0 after filling gi_record_, which
// send_standard then passes to build_from. The scan resumes after the last station visited.
int xqtm_ASDU::interrogation_step() {
  // While data of an earlier request is still unsent, stations only get confirmations and
  // terminations. No new request is made, so answers are not mixed in the record.
  const bool had_data = !gi_record_.empty();
  const int64_t tick = xqKIT::xq_tick();
  auto it = out_past_end_ ? out_table_.begin() : out_table_.upper_bound(out_last_);
  for (; it != out_table_.end(); ++it) {
    const uint16_t ca = it->first;
    iec_out_station& st = it->second;
    out_past_end_ = false;
    out_last_ = ca;
    if (st.sync_confirm != 0) {
      st.sync_confirm = 0;
      return build_clock_sync(7, ca, sync_received_ms_, shift_out_);
    }
    if (st.gi_state == 6) {
      st.gi_state = 7;
      return build_system(100, 7, ca, static_cast<uint8_t>(st.qoi));
    }
    const bool left = gi_record_.asdus.count(ca) != 0;
    // The termination must follow the last data ASDU, so it waits until the record holds nothing
    // more for this address.
    if (st.gi_state == 10 && !left) {
      st.gi_state = 0;
      return build_system(100, 10, ca, static_cast<uint8_t>(st.qoi));
    }
    if (st.ci_state == 6) {
      st.ci_state = 7;
      return build_system(101, 7, ca, 5);
    }
    if (st.ci_state == 10 && !left) {
      st.ci_state = 0;
      return build_system(101, 10, ca, 5);
    }
    if (had_data) continue;

    gi_record_.client = &client_;
    if (st.gi_state == 7) {
      // Set before the request, so a station that delivers nothing still gets its termination on a
      // later visit.
      st.gi_state = 10;
      gi_record_.cause = st.qoi;
      out_->request(ca, nullptr, gi_record_);
    } else {
      for (xqtm_ASDU_par::out_asdu& d : st.asdus) {
        // A negative period switches the cyclic request off. Several due data sets of one station
        // may fill the record together.
        if (d.period < 0 || tick - d.last_request < d.period) continue;
        gi_record_.cause = 1;
        out_->request(ca, d.identity, gi_record_);
        d.last_request = tick;
      }
    }
    if (!gi_record_.empty()) return 0;
    if (st.ci_state == 7) {
      st.ci_state = 10;
      // 37 is the cause for a general counter interrogation. The filter is reset afterwards
      // because the same record serves the other requests.
      gi_record_.cause = 37;
      gi_record_.kind_filter = 7;
      out_->request(ca, nullptr, gi_record_);
      gi_record_.kind_filter = 0;
      if (!gi_record_.empty()) return 0;
    }
  }
  // Ends the call after reaching the table's end; the next one starts again at the first station.
  out_past_end_ = true;
  return 0;
}

// ---- Building ASDUs ----------------------------------------------------------------------------

int xqtm_ASDU::put_header(uint8_t type, uint8_t sq, int count, uint16_t cause, uint16_t ca) {
  // The second octet holds the SQ bit above a seven-bit count: SQ 1 with five objects gives 0x85.
  // With a one-octet cause or address the high octet is dropped, in the log as well.
  int at = asdu_offset_;
  send_[at++] = type;
  send_[at++] = static_cast<uint8_t>((sq != 0 ? 0x80 : 0) | (count & 0x7F));
  if (cause_len_ == 2) {
    xqKIT::xq_byte_order.set_u16_le(cause, send_ + at);
    at += 2;
  } else {
    send_[at++] = static_cast<uint8_t>(cause & 0xFF);
  }
  if (ca_len_ == 2) {
    xqKIT::xq_byte_order.set_u16_le(ca, send_ + at);
    at += 2;
  } else {
    send_[at++] = static_cast<uint8_t>(ca & 0xFF);
  }
  if (logging())
    log_header(type, sq, count, cause_len_ == 2 ? cause : (cause & 0xFF),
               ca_len_ == 2 ? ca : (ca & 0xFF));
  return at;
}

// With three octets, address 0x012345 is written as 45 23 01; with two, the 01 is dropped.
int xqtm_ASDU::put_ioa(int at, uint32_t ioa) {
  // Least significant byte first, one byte at a time (the same on any host).
  send_[at] = static_cast<uint8_t>(ioa & 0xFF);
  if (ioa_len_ > 1) send_[at + 1] = static_cast<uint8_t>((ioa >> 8) & 0xFF);
  if (ioa_len_ > 2) send_[at + 2] = static_cast<uint8_t>((ioa >> 16) & 0xFF);
  return at + ioa_len_;
}

int xqtm_ASDU::build_system(uint8_t type, uint16_t cause, uint16_t ca, uint8_t qualifier) {
  int at = put_header(type, 0, 1, cause, ca);
  at = put_ioa(at, 0);
  send_[at++] = qualifier;
  if (logging()) {
    if (type == 70) iec_log_end_of_init(filter_.line(), qualifier);
    if (type == 100) iec_log_interrogation(filter_.line(), qualifier);
    if (type == 101) iec_log_counter_interrogation(filter_.line(), qualifier);
  }
  return at;
}

int xqtm_ASDU::build_clock_sync(uint16_t cause, uint16_t ca, int64_t ms, int64_t shift) {
  int at = put_header(103, 0, 1, cause, ca);
  at = put_ioa(at, 0);
  iec_cp56_write(send_ + at, ms, shift);
  at += 7;
  if (logging())
    filter_.line() += " Синхронизация часов [" +
                      iec_time_text("CP56=%Y.%m.%d %H:%M:%S.%V", ms, shift) + "] " +
                      std::to_string(sync_delay_ms_);
  return at;
}

int xqtm_ASDU::build_parameter(uint16_t ca, const xqtm_ASDU_par::in_par& par) {
  const int size = iec_parameter_size(par.type);
  // Checked before the header, so an unknown type leaves neither octets nor a log line behind.
  if (size < 1) return 0;
  int at = put_header(par.type, 0, 1, 6, ca);
  at = put_ioa(at, par.ioa);
  iec_encode_parameter(par.type, par.value, par.qpm, send_ + at);
  if (logging()) iec_log_parameter(filter_.line(), par.type, par.ioa, send_ + at);
  return at + size;
}

int xqtm_ASDU::build_command(const iec_cmd_item& cmd) {
  const uint8_t type = iec_command_type(cmd.kind, cmd.time_tag != 0);
  const int size = iec_command_size(cmd.kind);
  if (type == 0 || size < 1) return 0;
  int at = put_header(type, 0, 1, cmd.cause, cmd.asdu);
  at = put_ioa(at, cmd.ioa);
  uint8_t* element = send_ + at;
  iec_encode_command(cmd, element);
  at += size;
  const bool tagged = type == 58 || type == 59;
  int64_t tag_ms = 0;
  if (tagged) {
    // A record without time-tag bytes is sent with the current time.
    if (cmd.time_len >= 7) {
      for (int b = 0; b < 7; ++b) send_[at + b] = cmd.time[b];
    } else {
      iec_cp56_write(send_ + at, xqKIT::xq_time_ms(), shift_in_);
    }
    // Read back from the send buffer, so the log shows the time as sent, whichever branch wrote
    // it.
    tag_ms = iec_cp56_read(send_ + at, shift_in_);
    at += 7;
  }
  if (logging()) {
    std::string& line = filter_.line();
    iec_log_command(line, cmd.kind, cmd.ioa, element);
    line += tagged ? iec_time_text(tag_format(7), tag_ms, shift_in_) : std::string("]");
  }
  return at;
}

// Builds one ASDU from the first group of the first address and removes what it sent; the rest
// stays for later calls. An empty or unencodable group is dropped and the call returns 0, leaving
// the next group to the next call.
int xqtm_ASDU::build_from(iec_out_data& record) {
  if (record.asdus.empty()) return 0;
  auto address = record.asdus.begin();
  auto& groups = address->second;
  if (groups.empty()) {
    record.asdus.erase(address);
    return 0;
  }
  auto first = groups.begin();
  iec_out_group& group = first->second;
  const int kind = group.kind;
  const int tag = group.time_tag != 0 ? out_tag_len_ : 0;
  const uint8_t type = iec_monitored_type(kind, tag);
  const int size = iec_element_size(kind);
  if (group.values.empty() || type == 0 || size < 1) {
    groups.erase(first);
    if (groups.empty()) record.asdus.erase(address);
    return 0;
  }
  // Objects with a seven-octet time tag are always sent with their own addresses.
  const bool sq = group.sq != 0 && tag != 7;
  const int element = size + tag + (sq ? 0 : ioa_len_);
  // With SQ 1 the first object address takes its room too.
  const int room = max_payload_ - (sq ? ioa_len_ : 0);
  // With a room of 240, one-octet elements, a seven-octet tag and three-octet addresses, an object
  // takes 11 octets and 21 fit. With SQ 1 and no tag, 237 would fit, and the limit of 127 from the
  // seven-bit count applies.
  size_t n = room > 0 ? static_cast<size_t>(room / element) : 0;
  if (n > group.values.size()) n = group.values.size();
  if (n < 1) n = 1;
  if (n > 127) n = 127;

  int at = put_header(type, sq ? 1 : 0, static_cast<int>(n), group.cause, address->first);
  const uint32_t mask = ioa_mask();
  const uint32_t first_ioa = group.values.front().ioa;
  if (sq) at = put_ioa(at, first_ioa);
  const char* format = tag_format(tag);
  const bool log = logging();
  for (size_t i = 0; i < n; ++i) {
    const iec_value_item& v = group.values.front();
    // With SQ 1 the receiver counts addresses up from the first, so the stored addresses of the
    // later values are not used; the group has to hold consecutive objects.
    const uint32_t ioa = sq ? ((first_ioa + static_cast<uint32_t>(i)) & mask) : v.ioa;
    if (!sq) at = put_ioa(at, ioa);
    uint8_t* bytes = send_ + at;
    iec_encode_monitored(kind, v.value, bytes);
    at += size;
    if (tag != 0) {
      uint8_t cp56[7];
      iec_cp56_write(cp56, v.value.time, shift_out_);
      // The shorter tag is the beginning of the long one: its three octets are the milliseconds
      // and minutes of CP56.
      for (int b = 0; b < tag; ++b) send_[at + b] = cp56[b];
      at += tag;
    }
    if (log) {
      std::string& line = filter_.line();
      iec_log_monitored(line, kind, ioa, bytes);
      line += tag != 0 ? iec_time_text(format, v.value.time, shift_out_) : std::string("]");
    }
    // Only now, because v refers to the front element and the log above still reads it.
    group.values.pop_front();
  }
  if (group.values.empty()) {
    groups.erase(first);
    if (groups.empty()) record.asdus.erase(address);
  }
  return at;
}
