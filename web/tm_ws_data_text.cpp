#include "web/tm_ws_data_text.h"
