// The server texts and messages of the application tests, loaded once for the test program. The
// wording is this test's own (the localisation files are installation data), so the expected
// lines below are plain literals.
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "xq_file.h"
#include "xq_locmes.h"

namespace {

class app_texts : public ::testing::Environment {
public:
  void SetUp() override {
    const std::string cfg = dir.file("svr_RU.cfg");
    xqKIT::xq_file_write_str(cfg,
                             ".tmServer=ТМ-сервер\n"
                             ".START=СТАРТ\n"
                             ".STOP=СТОП\n"
                             ".reboot=перезапуск\n"
                             ".reserve=Резервный\n"
                             "ThErrEnd=завершился поток\n"
                             "SvrErrStartConf=Ошибка запуска конфигурации\n"
                             "SvrWarStartRestart=Перезапуск с\n",
                             false);
    ASSERT_EQ(xqKIT::xq_svr_locstr().load("RU", cfg), 1);
    const std::string json = dir.file("svr_RU.json");
    xqKIT::xq_file_write_str(json,
                             R"({
  "DbReset": "сброс БД",
  ".start": "старт",
  ".stop": "стоп",
  ".MesDelFile": "удалён файл",
  ".FileDelErr": "не удалось удалить файл",
  ".FileReadErr": "не удалось прочитать файл",
  ".FileWriteErr": "не удалось записать файл",
  "queConfLoad": "Load configuration"
})",
                             false);
    std::string errors;
    ASSERT_EQ(xqKIT::xq_svr_locmes().load_json("RU", json, errors), 1) << errors;
  }
  tm_test::temp_dir dir;
};

const auto* const texts_env = ::testing::AddGlobalTestEnvironment(new app_texts);

}  // namespace
