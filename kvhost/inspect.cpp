// placeholder
#include "commands.h"
// Returns 1 on every call; the arguments are unnamed and never read.
int inspect_main(int, char **) { return 1; }
