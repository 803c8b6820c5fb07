// Block images, group nodes and the line-poll answers of the Granit controlled station.
#include "devices/granit/granit_blocks.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/xq_byte_order.h"

namespace granit {

namespace {

// A TI group covers 16 image bytes in either kind, 16 values of one byte or 8 of two, so
// poll_answer can copy from 16 * index for both.
int group_size(item_kind kind) {
  switch (kind) {
    case item_kind::ts: return 64;
    case item_kind::ti: return 16;
    case item_kind::ti_ext: return 8;
  }
  return 64;
}

size_t image_size(item_kind kind) {
  switch (kind) {
    case item_kind::ts: return 16;
    case item_kind::ti: return 32;
    case item_kind::ti_ext: return 64;
  }
  return 16;
}

// Truncated towards zero and held inside [lo, hi]; NaN gives 0.
long saturate(double v, long lo, long hi) {
  // NaN fails both comparisons below and would reach the cast. Converting NaN or an out-of-range
  // double to long is undefined, so the bounds are checked while the value is still a double.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<long>(v);
}

std::string format(const char* f, int a, int b) {
  char text[64];
  std::snprintf(text, sizeof text, f, a, b);
  return text;
}

}  // namespace

bool blocks::add_block(int afb, item_kind kind) {
  if (afb < 0 || afb >= block_count || images_[afb] != nullptr) return false;
  const size_t size = image_size(kind);
  images_[afb].reset(new uint8_t[size]);
  std::memset(images_[afb].get(), 0, size);
  // All 64 states start at 0, so their complement must start as all ones; write keeps the two
  // halves opposite from then on.
  if (kind == item_kind::ts) std::memset(images_[afb].get() + 8, 0xFF, 8);
  kinds_[afb] = kind;
  return true;
}

int blocks::add_position(int afb, item_kind kind) {
  if (!has_block(afb) || kinds_[afb] != kind) return -1;
  std::vector<group_node>& list = kind == item_kind::ts ? ts_ : ti_;
  group_node* last = nullptr;
  for (group_node& g : list) {
    if (g.afb == afb) last = &g;
  }
  // The block's newest node carries the running total for the whole block, so the next position is
  // read from it without summing the nodes.
  const int position = last != nullptr ? last->count : 0;
  if (position >= limit(kind)) return -1;
  const int size = group_size(kind);
  // The 17th TI position is 16: with the last node at index 0, 16 >= 16 * 1 opens a node with
  // index 1 and flags 0x40. Extended TI reaches index 24 / 8 = 3 at most, which still fits the two
  // index bits.
  if (last == nullptr || position >= size * (last->index() + 1)) {
    group_node g;
    g.afb = static_cast<uint8_t>(afb);
    g.flags = static_cast<uint8_t>((position / size) << 6);
    if (kind == item_kind::ti_ext) g.flags |= flag_extended;
    list.push_back(g);
    // push_back may move the nodes, so the pointer is taken again from the list.
    last = &list.back();
  }
  last->count = static_cast<uint8_t>(position + 1);
  return position;
}

void blocks::reset_current() {
  ts_current_ = 0;
  ti_current_ = 0;
}

group_node* blocks::find(std::vector<group_node>& list, int afb, int index) {
  for (group_node& g : list) {
    if (g.afb == afb && g.index() == index) return &g;
  }
  return nullptr;
}

double blocks::write(uint32_t key, item_kind kind, double v) {
  const int afb = static_cast<int>(key >> 8);
  const int p = static_cast<int>(key & 0xFF);
  if (!has_block(afb) || kinds_[afb] != kind || p >= limit(kind)) return 0.0;
  uint8_t* image = images_[afb].get();
  double stored = 0.0;
  group_node* group = nullptr;
  switch (kind) {
    case item_kind::ts: {
      // Point 10 has mask 0x20 in byte 1, and its complement is the same bit of byte 9.
      const uint8_t bit = static_cast<uint8_t>(0x80 >> (p % 8));
      if (v != 0.0) {
        image[p / 8] = static_cast<uint8_t>(image[p / 8] | bit);
        image[p / 8 + 8] = static_cast<uint8_t>(image[p / 8 + 8] & ~bit);
        stored = 1.0;
      } else {
        image[p / 8] = static_cast<uint8_t>(image[p / 8] & ~bit);
        image[p / 8 + 8] = static_cast<uint8_t>(image[p / 8 + 8] | bit);
      }
      group = find(ts_, afb, 0);
      break;
    }
    case item_kind::ti: {
      const long b = saturate(v, 0, 255);
      image[p] = static_cast<uint8_t>(b);
      stored = static_cast<double>(b);
      // The group is null when no position was handed out for this part of the block; the image is
      // still changed, but nothing becomes pending.
      group = find(ti_, afb, p / 16);
      break;
    }
    case item_kind::ti_ext: {
      const long w = saturate(v, -32768, 32767);
      // Position 9 goes to bytes 18 and 19 and belongs to group 1; a value of -2 is stored as FF
      // FE.
      xqKIT::xq_byte_order.set_u16_be(static_cast<uint16_t>(static_cast<int16_t>(w)), image + 2 * p);
      stored = static_cast<double>(w);
      group = find(ti_, afb, p / 8);
      break;
    }
  }
  // A new state is pending and not yet sent: a receipt still due for an earlier answer must not
  // clear it before it went out.
  if (group != nullptr) group->flags = static_cast<uint8_t>((group->flags | flag_pending) & ~flag_sent);
  return stored;
}

void blocks::request(bool ts) {
  for (group_node& g : ts ? ts_ : ti_) {
    g.flags = static_cast<uint8_t>((g.flags | flag_pending) & ~flag_sent);
  }
}

// Only the nodes at the two current indexes are looked at, the ones next_pending chose last. If
// write or request cleared the sent bit after the answer, the pending bit survives and the group
// is sent again.
void blocks::receipt(int afb) {
  const auto clear = [afb](std::vector<group_node>& list, size_t current) {
    if (current >= list.size()) return;
    group_node& g = list[current];
    if (g.afb != afb) return;
    if ((g.flags & flag_sent) != 0) g.flags = static_cast<uint8_t>(g.flags & ~flag_pending);
    g.flags = static_cast<uint8_t>(g.flags & ~flag_sent);
  };
  clear(ts_, ts_current_);
  clear(ti_, ti_current_);
}

group_node* blocks::next_pending(std::vector<group_node>& list, size_t& current) {
  if (list.empty()) return nullptr;
  if (current >= list.size()) current = 0;
  // The search begins at the current node itself, so a group whose receipt has not come is
  // answered again at the next poll. With three nodes and current 2 the order is 2, 0, 1. When
  // nothing is pending, current stays put for receipt.
  for (size_t k = 0; k < list.size(); ++k) {
    const size_t i = (current + k) % list.size();
    if ((list[i].flags & flag_pending) != 0) {
      current = i;
      return &list[i];
    }
  }
  return nullptr;
}

size_t blocks::poll_answer(uint8_t* out, std::string& line) {
  // TI groups are reached only when no TS group is pending.
  if (group_node* g = next_pending(ts_, ts_current_)) {
    g->flags |= flag_sent;
    const uint8_t* image = images_[g->afb].get();
    out[0] = static_cast<uint8_t>(g->afb * 16 + 4);
    out[1] = 2;
    // The 16 bytes are the states and their complement together.
    std::memcpy(out + 2, image, 16);
    line = "ТС:АФБ=" + std::to_string(g->afb);
    for (int byte = 0; byte < 8; ++byte) {
      line += " " + std::to_string(byte * 8) + ":";
      // Bit 7 holds the lowest point of the byte, so counting down prints the states in point
      // order.
      for (int bit = 7; bit >= 0; --bit) line += (image[byte] >> bit) & 1 ? '1' : '0';
    }
    return 18;
  }
  if (group_node* g = next_pending(ti_, ti_current_)) {
    g->flags |= flag_sent;
    const uint8_t* image = images_[g->afb].get();
    const int index = g->index();
    if (!g->extended()) {
      out[0] = static_cast<uint8_t>(g->afb * 16 + 4);
      // Group 1 gives 0x16.
      out[1] = static_cast<uint8_t>(index * 16 + 6);
      std::memcpy(out + 2, image + 16 * index, 16);
      line = format("ТИ:АФБ=%d:ГР=%d", g->afb, index);
      for (int j = 0; j < 16; ++j) {
        if (j % 8 == 0) line += " " + std::to_string(j) + ":";
        else line += " ";
        line += std::to_string(out[2 + j]);
      }
      return 18;
    }
    out[0] = static_cast<uint8_t>(counter_ * 16 + 15);
    // The counter wraps from 15 to 0 to stay within the high four bits of the first byte; it
    // advances for a repeated answer too.
    counter_ = (counter_ + 1) % 16;
    out[1] = 2;
    out[2] = 0x91;
    // Group 3 of block 5 gives 0x35.
    out[3] = static_cast<uint8_t>(index * 16 + g->afb);
    std::memcpy(out + 4, image + 16 * index, 16);
    line = format("ТИ(расш):АФБ=%d:ГР=%d", g->afb, index);
    for (int j = 0; j < 8; ++j) {
      // The values are read back from the answer, so the line shows what is sent, with the sign
      // restored by the cast.
      const int16_t v = static_cast<int16_t>(xqKIT::xq_byte_order.get_u16_be(out + 4 + 2 * j));
      line += " " + std::to_string(v);
    }
    return 20;
  }
  out[0] = 0x19;
  out[1] = 0;
  out[2] = 0;
  line = "нет данных";
  return 3;
}

}  // namespace granit
