// The texts shipped with the sample installation (sample/bin/html/loc/svr_RU.cfg and
// svr_RU.json): both files load without complaint, every key the server looks up there has a
// text, the text holds the placeholders a reader needs, and it holds no placeholder the server
// does not fill (that one would reach the log as it stands). The key tables below are written
// out from the places that look the keys up; a key added there belongs here and in the files.
// The files are read from the source tree, found next to this file; nothing is written.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "foundation/xq_locmes.h"

namespace {

// The sample's localisation folder, from this file's place in the source tree.
std::string sample_loc_dir() {
  std::string here = __FILE__;
  const size_t cut = here.rfind("/app/tests/");
  if (cut == std::string::npos) return {};
  return here.substr(0, cut) + "/sample/bin/html/loc/";
}

// The %name% and $NAME$ placeholders of a text.
std::set<std::string> placeholders_of(const std::string& text) {
  std::set<std::string> found;
  for (const char mark : {'%', '$'}) {
    size_t from = 0;
    for (;;) {
      const size_t open = text.find(mark, from);
      if (open == std::string::npos) break;
      size_t end = open + 1;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 ||
                                   text[end] == '_'))
        ++end;
      if (end < text.size() && text[end] == mark && end > open + 1) {
        found.insert(text.substr(open, end - open + 1));
        from = end + 1;
      } else {
        from = open + 1;
      }
    }
  }
  return found;
}

struct key_case {
  const char* key;
  const char* required;  // placeholders the text must hold, blank-separated
  const char* optional;  // further placeholders the server fills, blank-separated
};

std::set<std::string> words(const char* list) {
  std::set<std::string> out;
  std::string word;
  for (const char* p = list;; ++p) {
    if (*p == ' ' || *p == 0) {
      if (!word.empty()) out.insert(word);
      word.clear();
      if (*p == 0) break;
    } else {
      word += *p;
    }
  }
  return out;
}

void expect_text(const key_case& c, const std::string& text) {
  SCOPED_TRACE(c.key);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find(" not UTF-8"), std::string::npos) << text;
  const std::set<std::string> present = placeholders_of(text);
  const std::set<std::string> required = words(c.required);
  std::set<std::string> filled = words(c.optional);
  filled.insert(required.begin(), required.end());
  for (const std::string& p : required) EXPECT_EQ(present.count(p), 1u) << p << " in " << text;
  for (const std::string& p : present) EXPECT_EQ(filled.count(p), 1u) << p << " in " << text;
}

// Server texts: a missing key gives only "<key>", so each one must be in the file.
const key_case server_keys[] = {
    {".tmServer", "", ""},
    {".START", "", ""},
    {".STOP", "", ""},
    {".reboot", "", ""},
    {".reserve", "", ""},
    {"ThErrEnd", "", ""},
    {"SvrErrStartConf", "", ""},
    {"SvrWarStartRestart", "", ""},
    {"queSigsTmErr", "", ""},
    {"refCheckParent", "", ""},
    {"refCheckParentReal", "", ""},
    {"refCheckOne", "%type_par%", ""},
    {"refCheckNmCh", "", ""},
    {"refCheckParInt", "%xml_par_nm% %min_vl% %max_vl%", "%xml_par%"},
    {"refCheckParIntSet", "%xml_par_nm% %vl_set%", "%xml_par%"},
    {"refCheckParIf", "%xml_par_nm%", "%xml_par%"},
    {"refCheckParStrSz", "%xml_par_nm% %szmin% %szmax%", "%xml_par%"},
    {"refCheckSig", "%xml_par_nm%", "%xml_par%"},
    {"refCheckSigNo", "%xml_par_nm% %sig_var%", "%xml_par%"},
    {"refCheckSigSys", "%xml_par_nm% %sig_var%", "%xml_par%"},
    {"refCheckSigUse", "%xml_par_nm% %sig_var%", "%xml_par%"},
    {"refCheckTsNR", "%sig_var%", "%xml_par% %xml_par_nm%"},
    {"refCheckTsNRno", "%sig_var%", "%xml_par% %xml_par_nm%"},
    {"refCheckTsNZ", "%sig_var%", "%xml_par% %xml_par_nm%"},
    {"refCheckTsNZno", "%sig_var%", "%xml_par% %xml_par_nm%"},
    {"refCheckTuON", "%sig_var%", "%xml_par% %xml_par_nm%"},
    {"refCheckTuOFF", "%sig_var%", "%xml_par% %xml_par_nm%"},
    {"refCheckTuOFFno", "%sig_var%", "%xml_par% %xml_par_nm%"},
    {"refCheckTuONno", "%sig_var%", "%xml_par% %xml_par_nm%"},
    {"refCheckTuCOM", "%xml_par_nm%", "%xml_par%"},
    {"refCheckTuGR", "%gr_num%", "%xml_par% %xml_par_nm%"},
    {"refCheckTuGRsig", "%gr_num%", "%xml_par% %xml_par_nm%"},
    {"refCheckTuGRno", "%gr_num%", "%xml_par% %xml_par_nm%"},
    {"ecUNEXPECTED_OPERATOR", "$TOK$ $POS$", ""},
    {"ecUNASSIGNABLE_TOKEN", "$TOK$ $POS$", ""},
    {"ecUNEXPECTED_EOF", "$POS$", "$TOK$"},
    {"ecUNEXPECTED_ARG_SEP", "$POS$", "$TOK$"},
    {"ecUNEXPECTED_ARG", "$POS$", "$TOK$"},
    {"ecUNEXPECTED_VAL", "$TOK$ $POS$", ""},
    {"ecUNEXPECTED_VAR", "$TOK$ $POS$", ""},
    {"ecUNEXPECTED_PARENS", "$TOK$ $POS$", ""},
    {"ecUNEXPECTED_STR", "$POS$", "$TOK$"},
    {"ecSTRING_EXPECTED", "$POS$", "$TOK$"},
    {"ecVAL_EXPECTED", "$POS$", "$TOK$"},
    {"ecMISSING_PARENS", "", "$TOK$ $POS$"},
    {"ecUNEXPECTED_FUN", "$TOK$ $POS$", ""},
    {"ecUNTERMINATED_STRING", "$POS$", "$TOK$"},
    {"ecTOO_MANY_PARAMS", "$TOK$ $POS$", ""},
    {"ecTOO_FEW_PARAMS", "$TOK$ $POS$", ""},
    {"ecOPRT_TYPE_CONFLICT", "$POS$", "$TOK$"},
    {"ecSTR_RESULT", "", "$TOK$ $POS$"},
    {"ecINVALID_NAME", "$TOK$", "$POS$"},
    {"ecBUILTIN_OVERLOAD", "$TOK$", "$POS$"},
    {"ecINVALID_FUN_PTR", "$TOK$", "$POS$"},
    {"ecINVALID_VAR_PTR", "$TOK$", "$POS$"},
    {"ecEMPTY_EXPRESSION", "", "$TOK$ $POS$"},
    {"ecNAME_CONFLICT", "$TOK$", "$POS$"},
    {"ecOPT_PRI", "", "$TOK$ $POS$"},
    {"ecDOMAIN_ERROR", "", "$TOK$ $POS$"},
    {"ecDIV_BY_ZERO", "", "$TOK$ $POS$"},
    {"ecGENERIC", "", "$TOK$ $POS$"},
    {"ecLOCALE", "", "$TOK$ $POS$"},
    {"ecINTERNAL_ERROR", "", "$TOK$ $POS$"},
};

// Messages: a missing key would show as "<key>: " and the English default.
const key_case message_keys[] = {
    {".START", "", ""},
    {".STOP", "", ""},
    {".start", "", ""},
    {".stop", "", ""},
    {".startpause", "%sec%", ""},
    {".work", "", ""},
    {".wait", "", ""},
    {".verErr", "", ""},
    {".FileRenameErr", "%fn_old% %fn_new%", ""},
    {".FileCopyErr", "%fn_old% %fn_new%", ""},
    {".FileReadErr", "", ""},
    {".FileWriteErr", "", ""},
    {".FileDelErr", "", ""},
    {".FileFindErr", "", ""},
    {".DirFindErr", "", ""},
    {".DirMkErr", "", ""},
    {".MesDelFile", "", ""},
    {".ProcessOpenErr", "", ""},
    {".ProcessRet", "", ""},
    {".ProcessCloseErr", "", ""},
    {"DbReset", "", ""},
    {"queConfLoad", "", ""},
    {"queXmlVer", "%conf_xml% %ver_xml% %ver%", ""},
    {"queInit", "", ""},
    {"queInitErrCount", "%errs%", ""},
    {"queCfgSysLoad", "%fn%", ""},
    {"queTimeSyncSrc", "%tmsrc%", ""},
    {"queTimeSyncReboot", "%sec%", ""},
    {"queTmCorDetect", "", ""},
    {"queSigsRead", "", ""},
    {"queSigsWrite", "", ""},
    {"queRDemptyPUB", "%rawid%", ""},
    {"queRDemptySUB", "%rawid%", ""},
    {"queExpTest", "", ""},
    {"queExpDef", "", ""},
    {"queExpCount", "%count%", ""},
    {"queExpErrs", "%count%", ""},
    {"queExpErr", "%err% %num% %pos% %var% %mes% %exp%", ""},
    {"queExpRepl", "%sig_var% %sig_repl%", ""},
    {"queExpRes", "%var%", ""},
    {"queExpResErr", "%var%", ""},
    {"queExpThisErr", "%var%", ""},
    {"queExpCyclErr", "%var1% %var2%", ""},
    {"queExpPauseErr", "", ""},
    {"queSigMaxSz", "%sz% %var%", ""},
    {"queSigVarUnErr", "%var% %sig1% %sig2%", ""},
    {"queVarErr", "%err% %var% %mes%", ""},
    {"queAlready", "%comp%", ""},
    {"queRepeat", "%PAR% %VL%", ""},
    {"refCheckParentTp", "%parent_type%", ""},
    {"refCheckChildTp", "%child_type%", ""},
    {"refCheckChildOne", "%child_type%", ""},
    {"atCmd", "", ""},
    {"atCmdCancel", "", ""},
    {"atCmdPause", "", ""},
    {"atCmdMax", "", ""},
};

TEST(sample_texts, server_text_file_every_key_has_its_text) {
  const std::string dir = sample_loc_dir();
  ASSERT_FALSE(dir.empty()) << __FILE__;
  xqKIT::xq_locstr texts;
  ASSERT_EQ(texts.load("RU", dir + "svr_RU.cfg"), 1) << dir;
  for (const key_case& c : server_keys) {
    if (!texts.has(c.key)) {
      ADD_FAILURE() << "missing " << c.key;
      continue;
    }
    expect_text(c, texts.get(c.key));
  }
}

TEST(sample_texts, messages_file_loads_cleanly_every_key_has_its_text) {
  const std::string dir = sample_loc_dir();
  ASSERT_FALSE(dir.empty()) << __FILE__;
  xqKIT::xq_locmes messages;
  std::string errors;
  ASSERT_EQ(messages.load_json("RU", dir + "svr_RU.json", errors), 1) << errors;
  EXPECT_EQ(errors, "");
  for (const key_case& c : message_keys) {
    const auto found = messages.table().find(c.key);
    if (found == messages.table().end()) {
      ADD_FAILURE() << "missing " << c.key;
      continue;
    }
    expect_text(c, found->second);
  }
}

// The run of the sample in continuous integration looks for this line in the main log.
TEST(sample_texts, messages_file_init_error_count_keeps_the_line_the_sample_run_looks_for) {
  xqKIT::xq_locmes messages;
  std::string errors;
  ASSERT_EQ(messages.load_json("RU", sample_loc_dir() + "svr_RU.json", errors), 1) << errors;
  EXPECT_EQ(messages.format("queInitErrCount", "", "%errs%", "0", nullptr),
            "Total initialization errors 0");
}

}  // namespace
