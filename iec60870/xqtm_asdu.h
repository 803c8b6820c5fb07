// The IEC 60870-5-101/104 application layer: one protocol engine that plays the controlling role
// (polls a field station through an xqtm_iec_in data set) and the controlled role (serves a
// control centre from an xqtm_iec_out data set), decided only by which data sets the station
// hands over.
//
// The engine is a parser (xq_buf_parser) that is never used alone: a framing layer derives from
// it (the 104 control layer over TCP, the FT1.2 link layer on serial lines), implements process,
// takes frames out of the receive area, calls process_asdu for every received ASDU and
// next_asdu whenever it may send one, and completes the frame around the ASDU that next_asdu
// wrote into the send area at the ASDU offset.
//
// Logs: the station log of the parameter block. Decoded texts are appended to the current line
// of log_filter() only while the filter is enabled for the kind the framing layer set; the
// framing layer begins that line before it hands a frame over and writes it afterwards. Errors
// are written as error lines whatever the kind; before one, the current line is written and
// emptied, so the texts keep their order.
//
// The IEC 60870-5-103 variant is chosen by a disturbance interface in the parameter block: its
// own receive and send handlers and cause texts are selected at construction (xqtm_asdu103.cpp),
// and it fetches disturbance records and writes them as COMTRADE files (xqtm_dis103.cpp).
//
// Threads: one engine is driven by one channel thread; the data-set interfaces are called on it
// and lock their own state. The engine copies the parameter block at construction and keeps
// pointers only to the data sets, the log and the disturbance interface (none owned).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log_filter.h"
#include "iec60870/iec_types.h"

class xqtm_ASDU : public xqKIT::xq_buf_parser {
public:
  // Bytes of the receive area and of the send area.
  static constexpr int recv_area_size = 300;
  static constexpr int send_area_size = 265;
  // No ASDU the engine builds makes the frame (ASDU offset included) longer than this.
  static constexpr int max_frame_octets = 253;

  // asdu_offset: where the ASDU starts in the send area (6 for 104, link-address length + 5 for
  // FT1.2; clamped to 0..64). The block is copied; init runs at once.
  xqtm_ASDU(int asdu_offset, const iec_asdu_params& params);
  // Releases the input data set and leaves the output data set (when attached).
  ~xqtm_ASDU() override;
  xqtm_ASDU(const xqtm_ASDU&) = delete;
  xqtm_ASDU& operator=(const xqtm_ASDU&) = delete;

  // ---- The parser contract (process belongs to the framing layer) ----------------------------
  uint8_t* recv_buf() override;  // the receive area at its fill level
  int recv_space() override;     // 300 minus the bytes held
  uint8_t* send_buf() override;  // the send area
  int send_len() override;       // what the framing layer prepared (0: nothing)
  void sent() override;          // nothing here
  xqKIT::xq_log* dump_log() override;  // the station log
  std::string name() override;         // empty here
  // Above 0: transmission delay in ms = 12000 * (15 + field lengths) / speed.
  void set_speed(int bits_per_second) override;
  int timeout_ms() override;  // 1 unless the framing layer set another

  // Restarts the link layer; nothing here (FT1.2 restarts its link).
  virtual void reset_link();

  // Applies the copied parameter block again and restarts every task (at construction and when
  // the framing layer restarts the application layer). Logs "INIT".
  void init();

  // One received ASDU at positions first..last (inclusive) of the receive area: decoded, handed
  // to the data sets, answered through the send list. A last position of 300 or more throws
  // xq_exception (the framing layer ends the connection); an ASDU shorter than its header or
  // than its objects is logged as an error and dropped, never read beyond last.
  void process_asdu(int first, int last);
  // Writes the next ASDU at the ASDU offset of the send area and returns its end position (the
  // frame length the framing layer completes), 0 when there is nothing to send. send_number and
  // ack_number are handed to the output data set with the spontaneous request.
  int next_asdu(uint16_t send_number, uint16_t ack_number);

protected:
  // ---- What the framing layers use -----------------------------------------------------------
  uint8_t* send_area() { return send_; }
  int asdu_offset() const { return asdu_offset_; }
  void set_send_len(int len) { send_len_ = len; }
  uint8_t* recv_area() { return recv_; }
  int recv_fill() const { return recv_fill_; }
  // Clamped to 0..300.
  void set_recv_fill(int fill);
  // The traffic dump: the framing layer sets its mask (set(log, mask, 0); kept over init) and
  // the kind of every frame before handing it over or asking for one.
  xqKIT::xq_log_filter& log_filter() { return filter_; }
  void set_timeout_ms(int ms) { timeout_ms_ = ms; }
  // The last spontaneous request of the controlled role came back empty.
  bool no_more_data() const { return no_more_data_; }
  int transmission_delay_ms() const { return tx_delay_ms_; }
  // Clock-synchronisation delay added to a sent synchronisation (measured by FT1.2).
  int sync_delay_ms() const { return sync_delay_ms_; }
  void set_sync_delay_ms(int ms) { sync_delay_ms_ = ms; }
  // Set when next_asdu built a clock synchronisation; the framing layer clears it.
  bool sync_just_built() const { return sync_built_; }
  void clear_sync_just_built() { sync_built_ = false; }
  // The end of initialisation still to be sent (a parked 104 connection keeps it).
  bool eoi_pending() const { return eoi_pending_; }
  void set_eoi_pending(bool pending) { eoi_pending_ = pending; }
  bool has_controlling_role() const { return in_ != nullptr; }
  bool has_controlled_role() const { return out_ != nullptr; }
  xqtm_iec_out* output_data_set() const { return out_; }
  const std::string& client_name() const { return client_; }
  xqtm_ASDU_par::i_iec103_dis* disturbance() const { return dis_; }
  xqKIT::xq_log* station_log() const { return log_; }

  // The state of the 103 variant (xqtm_asdu103.h).
  struct t_fault;
  struct t_dislist;
  class t_iec103;

private:
  using receive_handler = void (xqtm_ASDU::*)();
  using send_handler = int (xqtm_ASDU::*)(uint16_t, uint16_t);
  using cause_text_fn = std::string (*)(int);

  // A parameter of measured value with the engine's due base.
  struct par_state {
    const xqtm_ASDU_par::in_par* par = nullptr;
    int64_t due_base = 0;
  };
  // A command whose select was sent, with the time it was selected (monotonic ns).
  struct selection {
    iec_cmd_item cmd;
    int64_t at = 0;
  };

  // ---- Receiving (xqtm_asdu.cpp) ---------------------------------------------------------------
  void receive_standard();
  // Reads the data unit identifier at first_ (type, SQ, count, cause, common address), sets pos_
  // behind it and the reception time, and logs it with the cause's cause_mask bits (see
  // log_header). False (logged) when the ASDU is shorter than the identifier.
  bool decode_header(uint16_t cause_mask);
  // Checks the header count against the bytes of the ASDU; false (logged) on a mismatch. element:
  // the bytes of one object behind its address (time tag included); address_len: the bytes of an
  // object address; sq: only the first object carries its address.
  bool check_count(int element, int address_len, bool sq);
  // The same for the standard elements: payload bytes, the ASDU's tag, ioa_len_, sq_.
  bool check_count(int payload) { return check_count(payload + tag_len_, ioa_len_, sq_ != 0); }
  uint32_t read_ioa(int at) const;
  // The bits a common address and an object address of the configured lengths keep.
  uint16_t ca_mask() const { return ca_len_ == 1 ? 0xFF : 0xFFFF; }
  uint32_t ioa_mask() const { return ioa_len_ == 1 ? 0xFFu : ioa_len_ == 2 ? 0xFFFFu : 0xFFFFFFu; }
  // The log format of a time tag of that many bytes ("]" without one).
  static const char* tag_format(int tag_len);
  // The address of element i; moves at past an address it reads.
  uint32_t next_ioa(int i, int& at, uint32_t previous) const;
  void decode_monitored(int kind);
  void decode_143();
  void decode_commands(int kind);
  void decode_system();
  void hand_values(int kind);
  // The time of a received element: the tag's time but never later than the reception, or the
  // reception time without a tag or when the station ignores the tags of that class (points:
  // single and double points and command answers; otherwise the other monitored kinds).
  int64_t element_time(bool points, bool tagged, int64_t tag_ms) const;
  bool tags_ignored(bool points) const;
  void refuse(const std::string& text);
  bool logging() const { return filter_.enabled(); }
  // Adds the data unit identifier to the log line: the cause text of cause & cause_mask, and the
  // negative confirmation when the mask leaves out bit 6 and it is set (the 103 cause is the
  // whole octet: mask 0xFF).
  void log_header(uint8_t type, uint8_t sq, int count, uint16_t cause, uint16_t ca,
                  uint16_t cause_mask = 0x3F);

  // ---- Reactions and sending (xqtm_asdu_procedures.cpp) ----------------------------------------
  int send_standard(uint16_t send_number, uint16_t ack_number);
  void on_command(const iec_cmd_item& cmd, int64_t element_ms);
  void on_end_of_init();
  void on_interrogation(uint8_t qoi);
  void on_counter_interrogation(uint8_t qcc);
  void on_clock_sync(int64_t ms);
  // The next station of the input table in turn (the table is not empty).
  std::map<uint16_t, xqtm_ASDU_par::in_asdu>::iterator next_in_station();
  int controlling_tasks();
  int interrogation_step();
  int build_from(iec_out_data& record);
  int build_command(const iec_cmd_item& cmd);
  int build_system(uint8_t type, uint16_t cause, uint16_t ca, uint8_t qualifier);
  int build_clock_sync(uint16_t cause, uint16_t ca, int64_t ms, int64_t shift);
  int build_parameter(uint16_t ca, const xqtm_ASDU_par::in_par& par);
  // Writes and logs the header at the ASDU offset; returns the position after it.
  int put_header(uint8_t type, uint8_t sq, int count, uint16_t cause, uint16_t ca);
  int put_ioa(int at, uint32_t ioa);
  // The base of a periodic task after (re)start and the base after a run.
  int64_t due_base(int64_t period_ns, int alignment, int64_t tick, int64_t wall_ms) const;
  static int64_t next_base(int64_t base, int64_t period_ns, int alignment, int64_t tick);
  template <class Fn>
  void for_out_stations(uint16_t ca, Fn fn);

  // ---- The IEC 60870-5-103 variant (xqtm_asdu103.cpp) -----------------------------------------
  // At construction: the 103 state, the separate log when the settings ask for it.
  void create_103();
  // The 103 part of init.
  void init_103();
  void receive_103();
  int send_103(uint16_t send_number, uint16_t ack_number);

  // ---- Disturbance transfer (xqtm_dis103.cpp) --------------------------------------------------
  // A received type 23 or 26..31 (the header is decoded, pos_ at FUN).
  void dis_receive();
  // The disturbance step of next_asdu for the station: an order or acknowledgement due is built
  // (its end returned), the idle time-out applied; 0 when nothing was built.
  int dis_step(uint16_t ca);
  // Type 24 (order) or 25 (acknowledgement), cause 31, SQ 1, one object: FUN, INF 0, TOO,
  // TOV 1, FAN, ACC; logged. Returns the end position.
  int build_dis_asdu(uint8_t type, uint16_t ca, uint8_t fun, uint8_t too, uint16_t fan,
                     uint8_t acc);

  // ---- Copied configuration -----------------------------------------------------------------
  const iec_asdu_params params_;
  const int asdu_offset_;
  receive_handler receive_handler_;
  send_handler send_handler_;
  cause_text_fn cause_text_;

  int ca_len_ = 2;
  int cause_len_ = 2;
  int ioa_len_ = 3;
  int header_len_ = 6;
  xqKIT::xq_log* log_ = nullptr;
  int64_t zone_in_ms_ = 0;  // zone offsets, and the shifts the tags carry
  int64_t zone_out_ms_ = 0;
  int64_t shift_in_ = 0;
  int64_t shift_out_ = 0;
  int frame_len_ = 253;
  xqtm_ASDU_par::i_iec103_dis* dis_ = nullptr;
  std::unique_ptr<t_iec103> iec103_;  // the 103 variant only
  int64_t sync_period_ = 0;  // ns when above 0; -1 once, -2 done
  std::map<uint16_t, xqtm_ASDU_par::in_asdu> in_table_;
  std::map<uint16_t, std::list<par_state>> in_pars_;
  xqtm_iec_in* in_ = nullptr;
  std::map<uint16_t, iec_out_station> out_table_;
  xqtm_iec_out* out_ = nullptr;
  bool accept_sync_ = false;
  bool cp56_ = false;
  std::string client_;
  uint16_t broadcast_ = 0xFFFF;
  int out_tag_len_ = 3;
  int max_payload_ = 10;

  // ---- The ASDU being decoded ------------------------------------------------------------------
  int first_ = 0;
  int last_ = 0;
  int pos_ = 0;
  uint8_t type_ = 0;
  uint8_t sq_ = 0;
  int count_ = 0;
  uint16_t cause_word_ = 0;
  uint16_t ca_ = 0;
  int tag_len_ = 0;
  const char* tag_format_ = "]";
  int64_t reception_ms_ = 0;
  int64_t shift_ = 0;  // the shift of the zone in use
  iec_value_list values_;

  // ---- Station procedures ----------------------------------------------------------------------
  std::list<iec_cmd_item> send_list_;
  std::list<selection> selections_;
  bool in_started_ = false;  // rotation over the input table
  uint16_t in_last_ = 0;
  bool out_past_end_ = true;  // rotation of the interrogation step
  uint16_t out_last_ = 0;
  bool eoi_started_ = false;
  uint16_t eoi_last_ = 0;
  int64_t last_command_ = 0;
  bool command_due_ = true;
  int64_t command_pause_ = 2000000000;
  int64_t gi_restart_ = 10000000000;
  int64_t selection_life_ = 60000000000;
  bool eoi_pending_ = false;
  bool first_pass_ = true;
  bool no_more_data_ = false;
  int tx_delay_ms_ = 0;
  int sync_delay_ms_ = 0;
  bool sync_built_ = false;
  int64_t sync_received_ms_ = 0;  // the last received synchronisation time
  iec_out_data gi_record_;
  iec_out_data spont_record_;

  // ---- Areas -----------------------------------------------------------------------------------
  xqKIT::xq_log_filter filter_;
  int timeout_ms_ = 1;
  uint8_t recv_[recv_area_size] = {};
  int recv_fill_ = 0;
  uint8_t send_[send_area_size] = {};
  int send_len_ = 0;
};
