// The operator tool's program.
#include "AppShell.h"

int main(int argc, char** argv) { return tallydesk::RunApp(argc, argv); }
