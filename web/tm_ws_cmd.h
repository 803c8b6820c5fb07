// The web commands: the small operations of the configurator and the client, each a "tm_send"
// "send" frame whose payload is "cmd", "#", the command word, "#" and the command's fields or
// rest. web_file_command serves the words that read, list or delete the web server's own files
// (language and plug-in files, configuration copies, schemes, maps, logs, disturbance records,
// log archives, scripts, sounds); web_system_command those that reach beyond them (the signal
// engine, the application, system tools and scripts, sessions and passwords, the database
// location, the disturbance folder's cleaner). Each command answers once through reply (or not
// at all where it has no answer) and the connection then closes.
//
// Threads: everything here runs on the "tm_send" worker, in the connection's run(), holding no
// connection mutex: the commands log and call what logs.
#pragma once

#include <string>

#include "web/tm_ws_send.h"

// The handler of "send" "cmd#...": the request holds the payload, the parse position stands
// behind the field "cmd".
void web_file_command(tm_ws_protocol_SEND& c);

// Every command handler of "tm_send" that the web server provides: "cmd", "test", "apply",
// "backupdb" and the stored copy of a posted "conf.xml".
tm_ws_send_handlers tm_ws_command_handlers();

// The commands that reach beyond the web server's files (engine, application, system tools,
// sessions and passwords), in a unit of their own: true when word is one of them (it then has
// answered or closed), false otherwise. The parse position stands behind the command word.
bool web_system_command(tm_ws_protocol_SEND& c, const std::string& word);
