// Configuration copies, test and apply over "tm_send".
//
// A saved configuration becomes a numbered copy in the configuration copies folder (the oldest
// go so that at most "CONF_MAX_BACK" copies stay). "test" loads a configuration into a private
// signal buffer in check mode and streams the load's messages to the client as they are
// written; "apply" does the same and, when the load succeeds and the application allows it,
// replaces conf.xml and conf_back.xml and restarts the application.
//
// Threads: the handlers run on the "tm_send" worker; the copies functions on any thread (two
// saves at once are not coordinated).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class tm_ws_protocol_SEND;

// Writes the text as a new numbered copy of the configuration copies folder: 1 when written.
int tm_ws_save_conf_copy(const char* text, size_t length);
// The sorted paths of the stored copies; returns the copies folder.
std::string tm_ws_list_conf_copies(std::vector<std::string>& list);
// The handler of "post" "conf.xml" (right 9 checked by the caller): the payload from the parse
// position becomes a new copy; the reply is "OK" or "ERR".
void tm_ws_post_conf_copy(tm_ws_protocol_SEND& c);
// "test" (apply 0, right 8) and "apply" (apply 1, right 7): the configuration text is the
// payload. The check's messages are streamed to the connection as they are written (no count),
// ending with "OK." or "Ошибка инициализации."; then the connection closes. A client that lets
// more than tm_ws_protocol_SEND::k_max_log_tail bytes wait is dropped (the check still runs to
// its end). The check log is deleted on every way out. An apply asks the
// server's application (tm_ws::owner) first; when conf.xml cannot be replaced the running file
// stays and no restart is asked for. Without an application the files are written and nothing
// is restarted.
void tm_ws_test_apply(tm_ws_protocol_SEND& c, int apply);
