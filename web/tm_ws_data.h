// The live data sub-protocol "tm_data".
#pragma once

#include <string>

#include "web/tm_ws.h"

class tm_ws_protocol_DATA : public tm_ws_protocol_session {
public:
  using tm_ws_protocol_session::tm_ws_protocol_session;
};
using tm_ws_base_DATA = tm_ws_base_of<tm_ws_protocol_DATA>;

