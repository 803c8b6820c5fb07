// The command sub-protocol "tm_send".
#pragma once

#include <string>

#include "web/tm_ws.h"

class tm_ws_protocol_SEND : public tm_ws_protocol_session {
public:
  using tm_ws_protocol_session::tm_ws_protocol_session;
};
using tm_ws_base_SEND = tm_ws_base_of<tm_ws_protocol_SEND>;

