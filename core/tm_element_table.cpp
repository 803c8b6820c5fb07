/*
 * Holds the constant table of element types and derives two lookups from it: a flat list of module
 * names and a set of element names. Each is built on the first call and kept in a function-local
 * static, so both derived forms follow the table without a second list to maintain. Row order
 * decides the order of the flat list but has no effect on the set.
 */
#include "core/tm_element_table.h"

#include <set>

// Being a local static, the table is built when first asked for, so code running during static
// initialisation in another source file can already use it. The returned reference stays valid
// until the statics are destroyed at exit.
const std::vector<tm_element_module>& element_table() {
  // A row with an empty middle list adds elements but no module name: the four rows after "IEC
  // 60870-5" have none, so "dcon" directly follows "iec104" in the flat list.
  static const std::vector<tm_element_module> table = {
      {"IEC 60870-5",
       {"iec101", "iec103", "iec104"},
       {"iec104", "iec103", "iec101", "iecIn103", "iecIn", "asduIn103", "asduIn", "iecOut",
        "asduOut", "objIn103", "objIn", "objOut", "cmdRecv", "cmdSend103", "cmdSend", "dis103",
        "dis103a", "dis103d", "iecPar"}},
      {"channels", {}, {"INPUT", "OUTPUT", "canalTCP", "canalSerial", "bridgeTCP", "SSL"}},
      {"component framework", {}, {"folder"}},
      {"signals", {}, {"SIGS", "vol", "sig", "sigClass", "sigClPar"}},
      {"I/O module bus", {}, {"IReg", "IRegTU", "IRegTI"}},
      {"DCON modules", {"dcon"}, {"IMod87kTU", "IMod87kTS", "IMod87kTI"}},
      {"shared port", {}, {"port"}},
      {"Modbus",
       {"modbus"},
       {"MBsvr", "MBiREGs", "MBoREGs", "MBireg", "MBoreg", "MBclient", "MBfnRead", "MBRegR",
        "MBRegTU", "MBfnWrite", "MBRegW", "MBts2", "MBtu2", "MBmodTU", "MBparR", "MBstructR"}},
      {"ASCII output devices", {"Wxx"}, {"devWxx"}},
      {"PC6806", {"pc6806"}, {"PC6806", "PC6806ts", "PC6806ti", "PC6806tu"}},
      {"Mercury meters", {"mercury"}, {"Mercury", "MerTI", "MerProf", "MerEn"}},
      {"CRQ server", {"crq"}, {"CRQch", "CRQsvr"}},
      {"NTP status", {"ntpq"}, {"ntpqVal", "ntpqTest"}},
      {"router GPIO", {"irzgpio"}, {"irzGPIO", "irzGPIOts", "irzGPIOtu"}},
      {"SNMP", {"snmp"}, {"SMTPGvl", "SNMPG"}},
      {"Granit",
       {"granit"},
       {"Granit", "GranitTSs", "GranitTIs", "GranitTS", "GranitTI", "GranitTUs", "GranitTU"}},
      {"3020 instruments", {"xx3020"}, {"xx3020", "xx3020vl"}},
      {"MS1218C", {"ms1218c"}, {"MS1218C", "MS1218CRegT"}},
      {"1-wire sensors", {"w1gpio"}, {"W1GPIOvl", "W1GPIO"}},
      {"commands and files", {"runcmd"}, {"RunCMDvl", "RunCMD", "RunFILEvl", "RunRAWread"}},
      {"DNP3 master", {"dnp3"}, {"DNP3INstation", "DNP3OUTreg", "DNP3INreg", "DNP3master"}},
      {"OPC UA server", {"opcuas"}, {"opcuaNode", "opcuaSvr"}},
      {"MMS client",
       {"mmsc"},
       {"cmmsDA", "cmmsDO", "cmmsLN", "cmmsLD", "cmms", "cmmsRP", "cmmsCO"}},
      {"MMS server",
       {"mmss"},
       {"smmsLD", "smmsLN", "smmsDO", "smmsDAO", "smmsDS", "smmsRP", "smmsprecl", "smmsGOOSEpub",
        "smms"}},
      {"GOOSE",
       {"goose"},
       {"GOOSEsubDS", "GOOSEsubAR", "GOOSEsubVLts", "GOOSEsubVLti", "GOOSEsubTS", "GOOSEsubTI",
        "GOOSEsub", "GOOSEpub", "GOOSEpubDS", "GOOSEpubVL"}},
      {"MQTT client",
       {"mqtt"},
       {"mqttTopic", "mqttPub", "mqttSub", "mqttSubRaw", "mqttPubRaw", "mqttClient"}},
      {"automation", {}, {"automateCmd", "automate"}},
      {"LoRaWAN modem", {"LoRaWANen"}, {"LoRaWANenPAR", "LoRaWANen"}},
      {"script source", {}, {"luaSource"}},
      {"Lua scripts",
       {"Lua"},
       {"luaPrx", "luaPar", "luaIn", "luaOut", "luaInRaw", "luaOutRaw", "luaScript"}},
      {"web-client description",
       {},
       {"clientUser", "clientBtn", "clientSch", "clientInRaw", "clientPars", "clientMap"}},
      {"raw devices", {}, {"rawDev"}},
  };
  return table;
}

const std::vector<const char*>& element_table_module_names() {
  static const std::vector<const char*> names = [] {
    std::vector<const char*> all;
    for (const auto& module : element_table()) {
      // Appending at the end keeps row order and the order inside each row. Only pointers are
      // copied; they refer to string literals, which live as long as the program.
      all.insert(all.end(), module.module_names.begin(), module.module_names.end());
    }
    return all;
  }();
  return names;
}

// The match is exact and case-sensitive, and looks at element names alone: "Mercury" is found,
// while "mercury" and "dcon", which are only module names, are not.
bool element_table_has(const std::string& type_name) {
  // The set holds std::string so that names compare by content; a set of const char* would compare
  // addresses.
  static const std::set<std::string> names = [] {
    std::set<std::string> all;
    // A name listed twice collapses into one entry here without any error.
    for (const auto& module : element_table()) all.insert(module.elements.begin(), module.elements.end());
    return all;
  }();
  return names.count(type_name) != 0;
}
