#include "web/tm_ws_data.h"
