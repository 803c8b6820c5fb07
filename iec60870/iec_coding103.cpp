// The pure coding of the IEC 60870-5-103 profile: packed addresses, cause texts, measurands,
// identification and the command element.
#include "iec60870/iec_coding103.h"

#include <cstdio>

// Packs FUN, INF and a third byte into one address, gives causes their log text, splits a
// measurand word, and builds the identification text and the command octet. The functions share no
// state and need no order of calls; the device text ends with what iec103_id_text returns. In the
// address, a part outside 0..255 leaves its byte zero and sets its flag bit instead. Without that
// test FUN 300 shifted by 16 would set bit 24, which is the flag of the third byte.
uint32_t iec103_addr(int fun, int inf, int third) {
  uint32_t addr = 0;
  if (fun < 0 || fun > 255) addr |= iec103_flag_fun; else addr |= static_cast<uint32_t>(fun) << 16;
  if (inf < 0 || inf > 255) addr |= iec103_flag_inf; else addr |= static_cast<uint32_t>(inf) << 8;
  if (third < 0 || third > 255) addr |= iec103_flag_third; else addr |= static_cast<uint32_t>(third);
  return addr;
}

std::string iec103_cause_text(int cause) {
  const char* text = nullptr;
  switch (cause) {
    case 1: text = "1(спорадическая)"; break;
    case 2: text = "2(циклическая)"; break;
    case 3: text = "3(сброс бита счета кадров (FCB))"; break;
    case 4: text = "4(сброс подсистемы связи (CU))"; break;
    case 5: text = "5(старт/рестарт)"; break;
    case 6: text = "6(включение питания)"; break;
    case 7: text = "7(тестовый режим)"; break;
    case 8: text = "8(синхронизация времени)"; break;
    case 9: text = "9(общий опрос)"; break;
    case 10: text = "10(завершение общего опроса)"; break;
    case 11: text = "11(местная операция)"; break;
    case 12: text = "12(удаленная операция)"; break;
    case 20: text = "20(общая команда)"; break;
    case 21: text = "21(отрицательное подтверждение общей команды)"; break;
    case 31: text = "31(передача данных о нарушениях)"; break;
    case 40: text = "40(групповая команда записи)"; break;
    case 41: text = "41(отрицательное подтверждение групповой команды записи)"; break;
    case 42: text = "42(групповая команда считывания)"; break;
    case 43:
      text = "43(ответ на групповую команду считывания данными, среди которых могут быть "
             "неправильные)";
      break;
    case 44: text = "44(подтверждение групповой записи)"; break;
    default: break;
  }
  // A null text means the cause has no entry above, so the number itself is printed: 13 falls in
  // the unused range, 70 in the private one.
  if (text != nullptr) return text;
  return std::to_string(cause) + (cause >= 64 ? "(частный диапазон)" : "(не используется)");
}

iec103_mea iec103_decode_mea(uint16_t word) {
  iec103_mea m;
  int raw = word >> 3;  // 13 bits
  // Sign extension from 13 bits: 0x1FFF becomes 8191 - 8192 = -1 and 0x1000 becomes -4096. Bit 2
  // of the word was shifted out with ER and OV and is not reported.
  if ((raw & 0x1000) != 0) raw -= 0x2000;
  m.value = raw;
  m.er = (word & 0x02) != 0;
  m.ov = (word & 0x01) != 0;
  m.status = (m.er ? 0x80u : 0u) | (m.ov ? 0x01u : 0u);
  return m;
}

std::string iec103_id_text(const uint8_t* id4) {
  char hex[9];
  // Eight hex digits and the terminating NUL fill the nine bytes exactly.
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", id4[0], id4[1], id4[2], id4[3]);
  return hex;
}

std::string iec103_device_text(const uint8_t* chars8, const uint8_t* id4) {
  int begin = 0;
  int end = 8;
  while (begin < end && chars8[begin] == ' ') ++begin;
  while (end > begin && chars8[end - 1] == ' ') --end;
  std::string text;
  // Runs of inner spaces keep their length: "AB  CD  " gives "AB__CD". Eight blanks leave begin
  // equal to end, so the result is just "_" and the octets.
  for (int i = begin; i < end; ++i) text += chars8[i] == ' ' ? '_' : static_cast<char>(chars8[i]);
  return text + "_" + iec103_id_text(id4);
}

uint8_t iec103_dco(double value, bool select) {
  return static_cast<uint8_t>((value != 0.0 ? 2 : 1) | (select ? 0x80 : 0));
}
