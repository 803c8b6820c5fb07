// The server texts and display names the register tests compare against, loaded once for the
// test program. The wording is this test's own: the server text file is data of the installation.
#include <gtest/gtest.h>

#include "testkit/server_texts.h"
#include "testkit/temp_dir.h"
#include "core/tm_registry.h"

namespace {

// Installs the texts and names before the first test runs, so that expected strings in the tests
// can be written out literally. Changing a wording here means changing it in the tests that
// compare it.
class register_texts : public ::testing::Environment {
public:
  void SetUp() override {
    // Each line is a key, "=" and a template whose %...% marks are filled in when the error is
    // raised: refCheckParInt with otp, 0 and 6 gives "otp вне 0..6".
    tm_test::load_server_texts(dir,
                               "refCheckParInt=%xml_par% вне %min_vl%..%max_vl%\n"
                               "refCheckParent=Нет родителя\n"
                               "refCheckParentReal=Нет контейнера\n"
                               "refCheckSig=Не задан сигнал %xml_par%\n"
                               "refCheckSigNo=Нет сигнала %sig_var%\n"
                               "refCheckSigSys=Системный сигнал %sig_var%\n"
                               "refCheckSigUse=Сигнал %sig_var% уже занят\n"
                               "refCheckTsNR=Две первые половины %sig_var%\n"
                               "refCheckTsNRno=Нет первой половины %sig_var%\n"
                               "refCheckTsNZ=Две вторые половины %sig_var%\n"
                               "refCheckTsNZno=Нет второй половины %sig_var%\n"
                               "refCheckTuON=Два выхода вкл %sig_var%\n"
                               "refCheckTuOFF=Два выхода откл %sig_var%\n"
                               "refCheckTuCOM=Лишний %xml_par% (%xml_par_nm%)\n"
                               "refCheckTuGR=Два выхода одного типа в группе %gr_num%\n"
                               "refCheckTuOFFno=Нет выхода откл %sig_var%\n"
                               "refCheckTuONno=Нет выхода вкл %sig_var%\n"
                               "refCheckTuGRsig=Нет команд группы %gr_num%\n"
                               "refCheckTuGRno=Нет выхода группы %gr_num%\n");
    // These names appear quoted in the error tail, as in 'ТУ', and stand in the path for a
    // register without "nm".
    component_names_map()["dev"] = "Устройство";
    component_names_map()["ts"] = "ТС";
    component_names_map()["tu"] = "ТУ";
    component_names_map()["ti"] = "ТИ";
    param_names_map()["ocmd"] = "Команда";
  }
  tm_test::temp_dir dir;
};

// Registration happens during static initialization, ahead of the test run. GoogleTest owns the
// object and deletes it, so it must not be deleted here.
const auto* const texts_env = ::testing::AddGlobalTestEnvironment(new register_texts);

}  // namespace
