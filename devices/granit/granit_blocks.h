// The block images and group lists of the Granit controlled station: one image per functional
// block number (АФБ 0..15) that has a TS or TI group element, the group nodes the control
// station's requests, line polls and receipts walk through, and the writes of values into the
// images.
//
// TS image: 16 bytes, bytes 0..7 the 64 states (point p in bit 7 - p mod 8 of byte p / 8),
// bytes 8..15 their complement. TI image: 32 bytes, one byte per value, groups of 16; extended
// TI image: 32 values of 16 bits stored high byte first, groups of 8.
//
// A group node's flags: bit 3 sent, bit 4 pending, bit 5 extended, bits 6-7 the group's index in
// its block. A group is pending from a write into its part of the image (or a request) until a
// receipt for its block comes after it was sent.
//
// Pure logic. Threads: not locked itself; the station holds one mutex around every use, so the
// channel thread's answers and flag changes and the value thread's writes never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace granit {

enum class item_kind : uint8_t { ts = 0, ti = 1, ti_ext = 2 };

constexpr int block_count = 16;
constexpr uint8_t flag_sent = 0x08;
constexpr uint8_t flag_pending = 0x10;
constexpr uint8_t flag_extended = 0x20;

// Value key of a TS or TI item: position | АФБ << 8.
inline uint32_t value_key(int afb, int position) {
  return static_cast<uint32_t>(position) | static_cast<uint32_t>(afb) << 8;
}

struct group_node {
  uint8_t afb = 0;
  uint8_t flags = 0;
  uint8_t count = 0;  // positions handed out so far in this АФБ
  int index() const { return flags >> 6; }
  bool extended() const { return (flags & flag_extended) != 0; }
};

class blocks {
 public:
  // Creates the image of afb (0..15) for kind; false when afb already has one.
  bool add_block(int afb, item_kind kind);
  bool has_block(int afb) const { return afb >= 0 && afb < block_count && images_[afb] != nullptr; }
  // The most positions a block of kind holds (TS 64, TI 32).
  static int limit(item_kind kind) { return kind == item_kind::ts ? 64 : 32; }
  // Hands out the next position of afb's block (made by add_block with the same kind), adding
  // a group node when the last one is full; -1 when the block holds limit(kind) positions.
  int add_position(int afb, item_kind kind);
  // Phase 2: both current groups go to the first nodes.
  void reset_current();

  // Writes v into the image at the value key and makes its group pending and not sent (a receipt
  // for an answer sent before the write leaves it pending); returns what the
  // image now holds as a number (TS: 1.0 for any v other than 0.0, else 0.0; TI: v truncated
  // and saturated to 0..255, extended TI to -32768..32767; NaN gives 0). Unknown keys: 0.0.
  double write(uint32_t key, item_kind kind, double v);

  // "запрос ТС" / "запрос ТИ": every group of the list pending, its sent bit cleared.
  void request(bool ts);
  // The receipt for afb: the current TS and TI group of that block lose their pending bit when
  // they were sent, and their sent bit.
  void receipt(int afb);
  // The answer to a line poll from the function byte on (room for 24 bytes) and its protocol
  // line: the next pending TS group, else the next pending TI group (either gets its sent bit),
  // else "нет данных" (0x19, 0, 0). Returns the length written.
  size_t poll_answer(uint8_t* out, std::string& line);

  // ---- Inspection ----
  const uint8_t* image(int afb) const { return has_block(afb) ? images_[afb].get() : nullptr; }
  const std::vector<group_node>& ts_groups() const { return ts_; }
  const std::vector<group_node>& ti_groups() const { return ti_; }
  int extended_counter() const { return counter_; }

 private:
  group_node* find(std::vector<group_node>& list, int afb, int index);
  // Moves current to the next pending node of list, from current round the list; the node or
  // null when none is pending.
  group_node* next_pending(std::vector<group_node>& list, size_t& current);

  std::unique_ptr<uint8_t[]> images_[block_count];
  item_kind kinds_[block_count] = {};
  std::vector<group_node> ts_;
  std::vector<group_node> ti_;
  size_t ts_current_ = 0;
  size_t ti_current_ = 0;
  int counter_ = 0;  // the extended answers' 4-bit counter
};

}  // namespace granit
