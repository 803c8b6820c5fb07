// Log texts of the application layer: causes of transmission, causes of initialisation, and the
// qualifiers of interrogation and counter interrogation, compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec60870/iec_coding.h"

namespace {

struct text_row {
  int code;
  const char* text;
};

TEST(iec_cause_text, rows_of_the_cause_table) {
  const std::vector<text_row> rows = {
      {0, "0(не используется)"},
      {1, "1(периодически,циклически)"},
      {3, "3(СПОРАДИЧЕСКИ)"},
      {7, "7(подтверждение активации)"},
      {11, "11(обратная информация, вызванная удаленной командой)"},
      {13, "13(передача файлов)"},
      {14, "14(резерв)"},
      {19, "19(резерв)"},
      {20, "20(ответ на опрос станции)"},
      {21, "21(ответ на опрос группы 1)"},
      {36, "36(ответ на опрос группы 16)"},
      {37, "37(ответ на общий запрос счетчиков)"},
      {38, "38(ответ на запрос группы счетчиков 1)"},
      {41, "41(ответ на запрос группы счетчиков 4)"},
      {42, "42(резерв)"},
      {44, "44(неизвестный идентификатор типа)"},
      {46, "46(неизвестный общий адрес ASDU)"},
      {47, "47(неизвестный адрес объекта информации)"},
      {48, "48(частный диапазон)"},
      {50, "50(частный диапазон)"},
      {63, "63(частный диапазон)"},
      // The field has 6 bits: anything else is only its number.
      {64, "64"},
      {255, "255"},
      {-1, "-1"},
  };
  for (const text_row& r : rows) EXPECT_EQ(iec_cause_text(r.code), r.text) << r.code;
}

// Every cause shows its own number, so a row missing from the table cannot shift the rest.
TEST(iec_cause_text, every_cause_starts_with_its_number_and_groups_count_on) {
  for (int cause = 0; cause <= 63; ++cause) {
    const std::string text = iec_cause_text(cause);
    EXPECT_EQ(text.rfind(std::to_string(cause) + "(", 0), 0u) << text;
    EXPECT_EQ(text.back(), ')') << text;
  }
  for (int group = 1; group <= 16; ++group)
    EXPECT_EQ(iec_cause_text(20 + group), std::to_string(20 + group) + "(ответ на опрос группы " +
                                              std::to_string(group) + ")");
}

// The caller closes the text: ")" or the changed-parameters suffix.
TEST(iec_coi_text, causes_of_initialisation_without_closing_parenthesis) {
  const std::vector<text_row> rows = {
      {0, "0(местное включение питания"},
      {1, "1(местный ручной возврат в исходное состояние"},
      {2, "2(удаленный возврат в исходное состояние"},
      {3, "3(резерв для стандартных определений (совместимый диапазон)"},
      {31, "31(резерв для стандартных определений (совместимый диапазон)"},
      {32, "32(резерв для специального применения (частный диапазон)"},
      {127, "127(резерв для специального применения (частный диапазон)"},
      // Bit 7 (local parameters changed) is not part of the cause.
      {0x81, "1(местный ручной возврат в исходное состояние"},
      {0xA0, "32(резерв для специального применения (частный диапазон)"},
  };
  for (const text_row& r : rows) EXPECT_EQ(iec_coi_text(r.code), r.text) << r.code;
}

TEST(iec_qoi_text, qualifiers_of_interrogation) {
  const std::vector<text_row> rows = {
      {0, "0(не используется)"},
      {1, "1(резерв)"},
      {19, "19(резерв)"},
      {20, "20(общий)"},
      {21, "21(опрос группы 1)"},
      {28, "28(опрос группы 8)"},
      {36, "36(опрос группы 16)"},
      {37, "37(резерв)"},
      {255, "255(резерв)"},
  };
  for (const text_row& r : rows) EXPECT_EQ(iec_qoi_text(r.code), r.text) << r.code;
}

TEST(iec_qcc_text, request_and_freeze_parts) {
  const std::vector<text_row> rows = {
      {0x01, "запрос счетчика группы 1 (считывание)"},
      {0x04, "запрос счетчика группы 4 (считывание)"},
      {0x05, "общий запрос счетчиков (считывание)"},
      {0x42, "запрос счетчика группы 2 (фиксация)"},
      {0x85, "общий запрос счетчиков (фиксация и сброс)"},
      {0xC5, "общий запрос счетчиков (сброс)"},
      // Requests without a text leave only the freeze part.
      {0x00, " (считывание)"},
      {0x06, " (считывание)"},
      {0x7F, " (фиксация)"},
      {0xFF, " (сброс)"},
  };
  for (const text_row& r : rows) EXPECT_EQ(iec_qcc_text(r.code), r.text) << r.code;
}

}  // namespace
