// The archive list sub-protocols "tm_list" (the events journal) and "tm_ti" (measurement histories).
#pragma once

#include <string>

#include "web/tm_ws.h"

class tm_ws_protocol_LIST : public tm_ws_protocol_session {
public:
  using tm_ws_protocol_session::tm_ws_protocol_session;
};
using tm_ws_base_LIST = tm_ws_base_of<tm_ws_protocol_LIST>;

class tm_ws_protocol_TI : public tm_ws_protocol_session {
public:
  using tm_ws_protocol_session::tm_ws_protocol_session;
};
using tm_ws_base_TI = tm_ws_base_of<tm_ws_protocol_TI>;

