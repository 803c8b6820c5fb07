// The server texts and messages the automation tests compare against, loaded once for the test
// program. The wording is this test's own (the text files are installation data), so that the
// expected lines below are written out in full.
#include <gtest/gtest.h>

#include "testkit/server_texts.h"
#include "testkit/temp_dir.h"

namespace {

class automate_texts : public ::testing::Environment {
public:
  void SetUp() override {
    tm_test::load_server_texts(dir,
                               "refCheckParInt=Параметр %xml_par% вне %min_vl%..%max_vl%\n"
                               "refCheckParIf=Не задан %xml_par%\n"
                               "refCheckParent=Нет родителя\n"
                               "refCheckParentReal=Нет контейнера\n"
                               "refCheckSig=Не задан сигнал %xml_par%\n"
                               "refCheckSigNo=Нет сигнала %sig_var% для %xml_par%\n"
                               "refCheckSigSys=Системный сигнал %sig_var%\n"
                               "refCheckSigUse=Сигнал %sig_var% уже занят\n",
                               R"({
  "refCheckParentTp": "Родитель должен быть '%parent_type%'",
  "atCmdCancel": "Отмена",
  "atCmd": "Команда",
  "atCmdPause": "Пауза",
  "atCmdMax": "Предел",
  ".start": "start",
  ".stop": "stop",
  ".startpause": "start-pause %sec% sec"
})");
  }
  tm_test::temp_dir dir;
};

const auto* const texts_env = ::testing::AddGlobalTestEnvironment(new automate_texts);

}  // namespace
