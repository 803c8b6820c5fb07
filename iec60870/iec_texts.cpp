// Log texts of the application layer: the cause of transmission of every ASDU header, and the
// qualifiers of the end of initialisation, the interrogation and the counter interrogation.
#include <string>

#include "iec60870/iec_coding.h"

#include "foundation/xq_str.h"

namespace {

// Causes 0..47 as the log shows them; 48..63 are the private range.
const char* const kCauses[48] = {
    "0(не используется)",
    "1(периодически,циклически)",
    "2(фоновое сканирование)",
    "3(СПОРАДИЧЕСКИ)",
    "4(сообщение об инициализации)",
    "5(запрос или запрашиваемые данные)",
    "6(активация)",
    "7(подтверждение активации)",
    "8(деактивация)",
    "9(подтверждение деактивации)",
    "10(завершение активации)",
    "11(обратная информация, вызванная удаленной командой)",
    "12(обратная информация, вызванная местной командой)",
    "13(передача файлов)",
    "14(резерв)",
    "15(резерв)",
    "16(резерв)",
    "17(резерв)",
    "18(резерв)",
    "19(резерв)",
    "20(ответ на опрос станции)",
    "21(ответ на опрос группы 1)",
    "22(ответ на опрос группы 2)",
    "23(ответ на опрос группы 3)",
    "24(ответ на опрос группы 4)",
    "25(ответ на опрос группы 5)",
    "26(ответ на опрос группы 6)",
    "27(ответ на опрос группы 7)",
    "28(ответ на опрос группы 8)",
    "29(ответ на опрос группы 9)",
    "30(ответ на опрос группы 10)",
    "31(ответ на опрос группы 11)",
    "32(ответ на опрос группы 12)",
    "33(ответ на опрос группы 13)",
    "34(ответ на опрос группы 14)",
    "35(ответ на опрос группы 15)",
    "36(ответ на опрос группы 16)",
    "37(ответ на общий запрос счетчиков)",
    "38(ответ на запрос группы счетчиков 1)",
    "39(ответ на запрос группы счетчиков 2)",
    "40(ответ на запрос группы счетчиков 3)",
    "41(ответ на запрос группы счетчиков 4)",
    "42(резерв)",
    "43(резерв)",
    "44(неизвестный идентификатор типа)",
    "45(неизвестная причина передачи)",
    "46(неизвестный общий адрес ASDU)",
    "47(неизвестный адрес объекта информации)",
};

// Indexed by the top two bits of the counter interrogation qualifier, so the order of the four
// texts is fixed by the code values 0 to 3.
const char* const kFreeze[4] = {"считывание", "фиксация", "фиксация и сброс", "сброс"};

}  // namespace

// Expects the bare cause number. The P/N bit 0x40 and test bit 0x80 that share its byte in a cause
// word must be masked off first: 0x47, a cause 7 with P/N set, is 71 here and comes out as plain
// "71".
std::string iec_cause_text(int cause) {
  // The parameter is signed, so both bounds are needed to keep the table index within 0..47.
  if (cause >= 0 && cause < 48) return kCauses[cause];
  if (cause >= 48 && cause <= 63) return std::to_string(cause) + "(частный диапазон)";
  // The cause field has 6 bits; anything else is shown as the bare number.
  return std::to_string(cause);
}

std::string iec_coi_text(int coi) {
  // The mask also confines the result to 0..127, whatever the argument: 0x82 gives 2.
  const int cause = coi & 0x7F;  // bit 7 (changed local parameters) is the caller's
  switch (cause) {
    case 0:
      return "0(местное включение питания";
    case 1:
      return "1(местный ручной возврат в исходное состояние";
    case 2:
      return "2(удаленный возврат в исходное состояние";
    default:
      break;
  }
  if (cause < 32) return std::to_string(cause) + "(резерв для стандартных определений (совместимый диапазон)";
  return std::to_string(cause) + "(резерв для специального применения (частный диапазон)";
}

// The qualifier is not masked, so a number outside one byte is printed as it stands and labelled
// reserved.
std::string iec_qoi_text(int qoi) {
  if (qoi == 0) return "0(не используется)";
  if (qoi == 20) return "20(общий)";
  const std::string number = std::to_string(qoi);
  // Group number is the qualifier less 20: 21 is group 1, 25 is group 5, 36 is group 16.
  if (qoi >= 21 && qoi <= 36) return number + "(" + "опрос группы " + std::to_string(qoi - 20) + ")";
  return number + "(" + "резерв)";
}

// Splits the byte into the request (bits 0-5) and the freeze action (bits 6-7). For example, 0x45
// has request 5 and freeze 1, giving "общий запрос счетчиков (фиксация)".
std::string iec_qcc_text(int qcc) {
  const unsigned byte = static_cast<unsigned>(qcc) & 0xFFu;
  const unsigned rqt = byte & 0x3Fu;
  // Since only the low byte was kept, this is at most 3 and stays inside kFreeze.
  const unsigned frz = byte >> 6;
  std::string text;
  // Request 0 and those above 5 leave the text empty; the result is then just the freeze action in
  // parentheses after a space.
  if (rqt >= 1 && rqt <= 4)
    text = "запрос счетчика группы " + std::to_string(rqt);
  else if (rqt == 5)
    text = "общий запрос счетчиков";
  return text + " (" + kFreeze[frz] + ")";
}

// All three integers are passed on at every call, so the format may refer to no more than three
// arguments, each an int.
std::string iec_format(const char* format, int a, int b, int c) {
  std::string text;
  xqKIT::xq_format_alloc(text, 500, format, a, b, c);
  return text;
}
