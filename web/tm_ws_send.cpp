#include "web/tm_ws_send.h"
