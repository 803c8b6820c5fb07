// The program tm_server. The application it runs is chosen here: the stand-in until the
// application object takes its place through the same factory seam.
#include "tm_app_standin.h"
#include "tm_main.h"

int main(int argc, char** argv) { return tm_main(argc, argv, &tm_app_standin_create); }
