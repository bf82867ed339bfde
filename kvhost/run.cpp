// placeholder
#include "commands.h"
// Returns 1 on every call without looking at its arguments.
int run_main(int, char **) { return 1; }
