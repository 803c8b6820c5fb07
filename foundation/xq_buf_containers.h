// Parser containers: one parser that a shared port hands to its transport and that shares the
// line among the port's children (the components' own parsers).
//   xq_buf_passive  every child sees every received byte; their answers go out together;
//   xq_buf_active   the children get the line in turn, with an optional cycle time and a pause
//                   before each transmission of a child that keeps the line;
//   xq_buf_listen   every child parses all traffic and nobody transmits.
//
// Ownership: a container keeps a copy of the child list; it deletes, when destroyed, the children
// whose owned_by_channel answers true, and leaves the others to their components. Threads: a
// container is driven by its connection's thread only, like any parser; it reads the monotonic
// clock through the seam of xq_time.h.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/xq_buf_parser.h"

namespace xqKIT {

// Children answer on their own; the container concatenates what they prepared.
class xq_buf_passive : public xq_buf_parser {
public:
  // The receive size is size - 10 (0 when that is negative); children: not null.
  xq_buf_passive(int size, const std::vector<xq_buf_parser*>& children);
  ~xq_buf_passive() override;
  xq_buf_passive(const xq_buf_passive&) = delete;
  xq_buf_passive& operator=(const xq_buf_passive&) = delete;

  uint8_t* recv_buf() override;
  // The receive size, lowered after each pass to the least space of the children still going.
  int recv_space() override;
  // Offers each child (in list order) the first bytes that fit its receive space and collects
  // its result; children that answer xq_pass_end count as finished. xq_pass_end when every
  // child finished (prepared answers are then not sent); else the last child result other than
  // xq_pass_end, with the children's answers gathered into one send area in list order.
  int process(int n) override;
  uint8_t* send_buf() override;
  int send_len() override;
  void sent() override;
  // Each child's part of the gathered send area goes to the child that prepared it.
  void mask_dump(uint8_t* copy, int len) override;
  // The longest wait any child still going asked for in the last pass; 0 before the first.
  int timeout_ms() override;

  const std::vector<xq_buf_parser*>& children() const { return children_; }

private:
  int recv_size_;
  int recv_space_;
  int wait_ms_;
  xq_buff<uint8_t> recv_data_;
  int answer_len_;
  std::vector<uint8_t> answer_;
  // The children whose answers answer_ holds, with their lengths, in order.
  std::vector<std::pair<xq_buf_parser*, int>> answer_parts_;
  std::vector<xq_buf_parser*> children_;
};

// Children get the line one at a time. A child keeps its turn while it answers
// xq_pass_continue; any other result passes the line on (xq_pass_end counting as a finished
// turn, answered to the transport as xq_pass_continue). After the last child the first one
// comes again, when a cycle time is set no sooner than one cycle after the previous round began.
// A child gets its turn only when its line_level is not below the line state the previous child
// left (else it is skipped with xq_pass_unchanged). After more than three rounds in which every
// child answered xq_pass_end the container answers xq_pass_end and the connection ends.
class xq_buf_active : public xq_buf_parser {
public:
  // children: not null; cycle_ms 0 = no cycle; pause_ms slept before a transmission of a child
  // that keeps the line.
  xq_buf_active(const std::vector<xq_buf_parser*>& children, int cycle_ms, int pause_ms);
  ~xq_buf_active() override;
  xq_buf_active(const xq_buf_active&) = delete;
  xq_buf_active& operator=(const xq_buf_active&) = delete;

  // The current child's areas (null and 0 without children).
  uint8_t* recv_buf() override;
  int recv_space() override;
  int process(int n) override;
  uint8_t* send_buf() override;
  int send_len() override;
  void sent() override;
  // Passed to the current child, whose send area send_buf gives.
  void mask_dump(uint8_t* copy, int len) override;
  // A pending next wait once (in whole ms: a poll after a child passed the line on, the rest
  // of the cycle after the last child), otherwise the current child's own wait.
  int timeout_ms() override;
  // Passed to every child in list order.
  void stopped() override;

  const std::vector<xq_buf_parser*>& children() const { return children_; }
  // Position of the child that has the line.
  size_t current() const { return current_; }
  // Rounds in which every child answered xq_pass_end; never reset.
  int idle_cycles() const { return idle_cycles_; }

protected:
  // The pause before a transmission; tests replace it.
  virtual void sleep_ms(int ms);

  size_t current_;
  std::vector<xq_buf_parser*> children_;
  int64_t cycle_ns_;
  int64_t next_wait_ns_;
  int finished_;
  int idle_cycles_;
  int64_t cycle_start_;
  int pause_ms_;
  int line_state_;
};

// Every child parses every pass and none transmits: an answer a child prepared is dropped
// (its sent is called). With a listen time-out, a line silent for longer than it ends the
// connection.
class xq_buf_listen : public xq_buf_active {
public:
  // listen_ms 0 = no time-out.
  xq_buf_listen(const std::vector<xq_buf_parser*>& children, int listen_ms);

  // xq_pass_end when the line stayed silent too long or every child answered xq_pass_end in
  // this pass; else the last child result other than xq_pass_end (xq_pass_continue when there
  // is none).
  int process(int n) override;
};

}  // namespace xqKIT
