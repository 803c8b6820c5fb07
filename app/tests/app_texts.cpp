// The server texts and messages of the application tests, loaded once for the test program. The
// wording is this test's own (the localisation files are installation data), so the expected
// lines below are plain literals.
#include <gtest/gtest.h>

#include "testkit/server_texts.h"
#include "testkit/temp_dir.h"

namespace {

class app_texts : public ::testing::Environment {
public:
  void SetUp() override {
    tm_test::load_server_texts(dir,
                               ".tmServer=ТМ-сервер\n"
                               ".START=СТАРТ\n"
                               ".STOP=СТОП\n"
                               ".reboot=перезапуск\n"
                               ".reserve=Резервный\n"
                               "ThErrEnd=завершился поток\n"
                               "SvrErrStartConf=Ошибка запуска конфигурации\n"
                               "SvrWarStartRestart=Перезапуск с\n",
                               R"({
  "DbReset": "сброс БД",
  ".start": "старт",
  ".stop": "стоп",
  ".MesDelFile": "удалён файл",
  ".FileDelErr": "не удалось удалить файл",
  ".FileReadErr": "не удалось прочитать файл",
  ".FileWriteErr": "не удалось записать файл",
  "queConfLoad": "Load configuration"
})");
  }
  tm_test::temp_dir dir;
};

const auto* const texts_env = ::testing::AddGlobalTestEnvironment(new app_texts);

}  // namespace
