#include "web/tm_ws_text.h"
