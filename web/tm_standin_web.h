// What the application object uses of the web subsystem: the web server (tm_ws.h), the
// process-wide session table and users store (tm_ws_sessions.h, tm_users.h) and the
// system-script call tm_sys_start (tm_sys_start.h).
#pragma once

#include "web/tm_sys_start.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"
#include "web/tm_ws_sessions.h"
