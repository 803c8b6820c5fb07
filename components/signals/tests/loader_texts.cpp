// The server texts and messages the loader tests compare against, loaded once for the test
// program. The server texts are this test's own wording (the text file is installation data);
// the messages are the English texts the program falls back on, so that the expected lines
// below read as the system writes them without a translation.
#include <gtest/gtest.h>

#include "testkit/server_texts.h"
#include "testkit/temp_dir.h"

namespace {

class loader_texts : public ::testing::Environment {
public:
  void SetUp() override {
    tm_test::load_server_texts(dir,
                               "refCheckParInt=Параметр %xml_par% вне %min_vl%..%max_vl%\n"
                               "refCheckParIf=Не задан %xml_par%\n"
                               "refCheckParent=Нет родителя\n"
                               "refCheckNmCh=Недопустимые символы\n"
                               "ecUNASSIGNABLE_TOKEN=Неизвестное имя \"$TOK$\" в позиции $POS$\n",
                               R"({
  "queConfLoad": "Load configuration",
  "queInit": "Initialization",
  "queInitErrCount": "Total initialization errors %errs%",
  "queXmlVer": "Not supported by '%conf_xml%' version %ver_xml%. The version of %ver% is supported.",
  "queExpTest": "Checking signals",
  "queExpDef": "define of identifiers",
  "queExpCount": "Total signals %count%",
  "queExpErrs": "Total signals errors %count%",
  "queSigVarUnErr": "Signal identifiers must be unique.\n Identifier '%var%' is assigned to signals:\n '%sig1%',\n '%sig2%'.",
  "queExpErr": "Error (%err%) in the expression%num% (position %pos%):\n symbol: '%var%'\n message: %mes%\n expression: %exp%",
  "queExpThisErr": "The identifier '%var%' enters into its expression - the calculation of the expression is impossible.",
  "queExpCyclErr": "Cyclic dependence of identifiers in expressions or standards identifiers:\n%var1% ==> %var2%",
  "refCheckParentTp": "Parent must be '%parent_type%'"
})");
  }
  tm_test::temp_dir dir;
};

const auto* const texts_env = ::testing::AddGlobalTestEnvironment(new loader_texts);

}  // namespace
