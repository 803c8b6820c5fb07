#include "web/tm_ws_list.h"
