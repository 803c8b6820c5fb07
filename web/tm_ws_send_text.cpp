#include "web/tm_ws_send_text.h"
