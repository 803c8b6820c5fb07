// The program tm_server: the entry point (tm_main.h) running the application object
// (tm_server.h).
#include "app/tm_main.h"
#include "app/tm_server.h"

int main(int argc, char** argv) { return tm_main(argc, argv, &tm_server_create); }
