// The server texts and messages the channel tests compare against, loaded once for the test
// program, with the display names of the channel types. The wording is this test's own: the
// server text files are data of the installation.
#include <gtest/gtest.h>

#include "testkit/server_texts.h"
#include "testkit/temp_dir.h"
#include "core/tm_registry.h"

namespace {

class channel_texts : public ::testing::Environment {
public:
  void SetUp() override {
    tm_test::load_server_texts(dir,
                               "refCheckParInt=Параметр %xml_par% вне %min_vl%..%max_vl%\n"
                               "refCheckParIf=Не задан %xml_par%\n"
                               "refCheckParent=Нет родителя\n"
                               "refCheckSig=Не задан сигнал %xml_par%\n"
                               "refCheckSigNo=Нет сигнала %sig_var%\n"
                               "refCheckSigSys=Системный сигнал %sig_var%\n"
                               "refCheckSigUse=Сигнал %sig_var% уже занят\n",
                               "{\"queAlready\": \"%comp% уже есть\","
                               " \"refCheckParentTp\": \"Родитель должен быть '%parent_type%'\","
                               " \".FileFindErr\": \"нет файла\", \".DirFindErr\": \"нет папки\"}");
    component_names_map()["canalTCP"] = "Канал TCP";
    component_names_map()["canalSerial"] = "Канал COM";
    component_names_map()["bridgeTCP"] = "Мост TCP";
  }
  tm_test::temp_dir dir;
};

const auto* const texts_env = ::testing::AddGlobalTestEnvironment(new channel_texts);

}  // namespace
