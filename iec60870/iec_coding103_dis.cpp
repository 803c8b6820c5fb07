// Decoders and encoder of the IEC 60870-5-103 disturbance-data ASDUs, and the TOO texts.
#include "iec60870/iec_coding103_dis.h"

#include "foundation/xq_byte_order.h"

namespace {

// Reads disturbance-data elements from received bytes into plain records, builds the seven-byte
// order element, and names the types of order. Each decoder first checks the pointer and the fixed
// length, and where a count octet announces a variable part it checks the length again before
// filling the record. The two-byte fields read by the decoders go through u16, so host byte order
// does not matter. The decoders keep nothing between calls, so a caller that needs to join several
// ASDUs has to do so itself.
uint16_t u16(const uint8_t* p) { return xqKIT::xq_byte_order.get_u16_le(p); }

}  // namespace

bool iec103_decode_list(const uint8_t* p, int len, iec103_dis_list& out) {
  if (p == nullptr || len < 2) return false;
  const int body = len - 2;
  // Entries are 10 bytes each, so 22 bytes give two entries and 23 are refused. A bare FUN and INF
  // (length 2) is a valid, empty list.
  if (body % 10 != 0) return false;
  out.fun = p[0];
  out.inf = p[1];
  // A record may be reused from an earlier call; without the clear the new entries would follow
  // the old ones.
  out.entries.clear();
  for (int at = 2; at + 10 <= len; at += 10) {
    iec103_dis_entry e;
    e.fan = u16(p + at);
    e.sof = p[at + 2];
    // The time stays undecoded: bytes 3..9 of the entry are copied in the order they arrived.
    for (int i = 0; i < 7; ++i) e.time[i] = p[at + 3 + i];
    out.entries.push_back(e);
  }
  return true;
}

bool iec103_decode_ready(const uint8_t* p, int len, iec103_dis_ready& out) {
  // The last field starts at offset 13 and takes 4 bytes, hence 17. Further bytes are ignored,
  // unlike in iec103_decode_list.
  if (p == nullptr || len < 17) return false;
  out.fun = p[0];
  out.inf = p[1];
  // Octet 2 is the unused one and is skipped, so TOV sits at offset 3.
  out.tov = p[3];
  out.fan = u16(p + 4);
  out.nof = u16(p + 6);
  out.noc = p[8];
  out.noe = u16(p + 9);
  out.interval = u16(p + 11);
  for (int i = 0; i < 4; ++i) out.time[i] = p[13 + i];
  return true;
}

bool iec103_decode_channel(const uint8_t* p, int len, iec103_dis_channel& out) {
  // Three 4-byte floats start at offset 7, so the last one ends at byte 19.
  if (p == nullptr || len < 19) return false;
  out.fun = p[0];
  out.inf = p[1];
  out.tov = p[3];
  out.fan = u16(p + 4);
  out.acc = p[6];
  out.rpv = xqKIT::xq_byte_order.get_f32_le(p + 7);
  out.rsv = xqKIT::xq_byte_order.get_f32_le(p + 11);
  out.rfa = xqKIT::xq_byte_order.get_f32_le(p + 15);
  return true;
}

bool iec103_decode_tags_ready(const uint8_t* p, int len, iec103_dis_tags_ready& out) {
  if (p == nullptr || len < 6) return false;
  out.fun = p[0];
  out.inf = p[1];
  // Both unused octets, 2 and 3, are stepped over, which keeps FAN at offset 4 as in ASDUs 26, 27,
  // 30 and 31.
  out.fan = u16(p + 4);
  return true;
}

bool iec103_decode_tags(const uint8_t* p, int len, iec103_dis_tags& out) {
  if (p == nullptr || len < 7) return false;
  const int count = p[4];
  // The count octet comes from the sender, so the length is checked again before any tag is read:
  // two tags need 7 + 6 = 13 bytes. A count of 0 is accepted and gives an empty tag list.
  if (len < 7 + 3 * count) return false;
  out.fun = p[0];
  out.inf = p[1];
  // FAN follows INF directly in this ASDU, at offset 2 and not at 4 as in the other fixed layouts
  // here.
  out.fan = u16(p + 2);
  out.count = static_cast<uint8_t>(count);
  out.tap = u16(p + 5);
  out.tags.clear();
  for (int i = 0; i < count; ++i) {
    const uint8_t* t = p + 7 + 3 * i;
    iec103_dis_tag tag;
    tag.fun = t[0];
    tag.inf = t[1];
    tag.dpi = t[2];
    out.tags.push_back(tag);
  }
  return true;
}

bool iec103_decode_values(const uint8_t* p, int len, iec103_dis_values& out) {
  if (p == nullptr || len < 10) return false;
  const int count = p[7];
  // Each value takes two bytes, so the largest count, 255, needs 520 bytes. The sum is done in int
  // and cannot wrap.
  if (len < 10 + 2 * count) return false;
  out.fun = p[0];
  out.inf = p[1];
  out.tov = p[3];
  out.fan = u16(p + 4);
  out.acc = p[6];
  out.ndv = static_cast<uint8_t>(count);
  out.nfe = u16(p + 8);
  out.values.clear();
  // Values are kept in sending order, so the value at index i belongs to element nfe + i of the
  // channel.
  for (int i = 0; i < count; ++i)
    out.values.push_back(xqKIT::xq_byte_order.get_i16_le(p + 10 + 2 * i));
  return true;
}

bool iec103_decode_end(const uint8_t* p, int len, iec103_dis_end& out) {
  if (p == nullptr || len < 7) return false;
  out.fun = p[0];
  out.inf = p[1];
  out.too = p[2];
  out.tov = p[3];
  out.fan = u16(p + 4);
  out.acc = p[6];
  return true;
}

int iec103_encode_order(uint8_t* out, uint8_t fun, uint8_t too, uint16_t fan, uint8_t acc) {
  // The caller must provide room for iec103_order_size bytes, since there is no length parameter
  // to check. The offsets are the ones iec103_decode_end reads: TOO at 2, TOV at 3, FAN at 4 and
  // ACC at 6.
  out[0] = fun;
  out[1] = 0;
  out[2] = too;
  out[3] = 1;
  xqKIT::xq_byte_order.set_u16_le(fan, out + 4);
  out[6] = acc;
  return iec103_order_size;
}

std::string iec103_too_text(int too) {
  const char* text = nullptr;
  switch (too) {
    case 1:
      text = "1(выбор повреждения)";
      break;
    case 2:
      text = "2(запрос данных о нарушениях)";
      break;
    case 3:
      text = "3(преждевременное прекращение данных о нарушениях)";
      break;
    case 8:
      text = "8(запрос канала)";
      break;
    case 9:
      text = "9(преждевременное прекращение канала)";
      break;
    case 16:
      text = "16(запрос меток)";
      break;
    case 17:
      text = "17(преждевременное прекращение меток)";
      break;
    case 24:
      text = "24(запрос списка зарегистрированных нарушений)";
      break;
    case 32:
      text = "32(окончание передачи данных о нарушениях без преждевременного прекращения)";
      break;
    case 33:
      text =
          "33(окончание передачи данных о нарушениях с преждевременным прекращением системой "
          "управления)";
      break;
    case 34:
      text =
          "34(окончание передачи данных о нарушениях с преждевременным прекращением "
          "устройством защиты)";
      break;
    case 35:
      text = "35(окончание передачи канала без преждевременного прекращения)";
      break;
    case 36:
      text = "36(окончание передачи канала с преждевременным прекращением системой управления)";
      break;
    case 37:
      text = "37(окончание передачи канала с преждевременным прекращением устройством защиты)";
      break;
    case 38:
      text = "38(окончание передачи меток без преждевременного прекращения)";
      break;
    case 39:
      text = "39(окончание передачи меток с преждевременным прекращением системой управления)";
      break;
    case 40:
      text =
          "40(окончание передачи меток с преждевременным прекращением по инициативе "
          "устройства защиты)";
      break;
    case 64:
      text = "64(данные о нарушениях переданы успешно (положительно))";
      break;
    case 65:
      text = "65(данные о нарушениях переданы безуспешно (отрицательно))";
      break;
    case 66:
      text = "66(передача канала успешна (положительно))";
      break;
    case 67:
      text = "67(передача канала не успешна (отрицательно))";
      break;
    case 68:
      text = "68(метки переданы успешно (положительно))";
      break;
    case 69:
      text = "69(метки переданы неуспешно (отрицательно))";
      break;
    default:
      break;
  }
  // Numbers without an entry, negative ones included, are still logged: 5 gives "5(резерв)".
  if (text != nullptr) return text;
  return std::to_string(too) + "(резерв)";
}
