// The server texts and messages the configuration-check tests compare against, loaded once for
// the test program that lists this file among its sources, with a few display names. The texts
// are the tests' own wording: the server text file is data of the installation.
#include <gtest/gtest.h>

#include "testkit/server_texts.h"
#include "testkit/temp_dir.h"
#include "core/tm_registry.h"

namespace {

class check_texts : public ::testing::Environment {
public:
  void SetUp() override {
    tm_test::load_server_texts(
        dir,
        "refCheckParInt=Параметр %xml_par% (%xml_par_nm%) вне %min_vl%..%max_vl%\n"
        "refCheckParIntSet=%xml_par_nm%: одно из %vl_set%\n"
        "refCheckParIf=Не задан %xml_par_nm%\n"
        "refCheckParStrSz=%xml_par%: длина %szmin%..%szmax%\n"
        "refCheckParent=Нет родителя\n"
        "refCheckParentReal=Нет контейнера\n"
        "refCheckOne=Только один %type_par%\n"
        "refCheckNmCh=Недопустимые символы\n"
        "refCheckSig=Не задан сигнал %xml_par%\n"
        "refCheckSigNo=Нет сигнала %sig_var% (%xml_par_nm%)\n"
        "refCheckSigSys=Системный сигнал %sig_var%\n"
        "refCheckSigUse=Сигнал %sig_var% (%xml_par%) уже занят\n"
        "refNoNames=Текст %min_vl%\n",
        "{\"queAlready\": \"%comp% уже есть\"}");
    component_names_map()["probe"] = "Зонд";
    param_names_map()["port"] = "Порт";
    param_names_map()["nm"] = "Имя";
    param_names_map()["var_ok"] = "Сигнал исправности";
  }
  tm_test::temp_dir dir;
};

const auto* const texts_env = ::testing::AddGlobalTestEnvironment(new check_texts);

}  // namespace
