// placeholder
#include "commands.h"
// Ignores both arguments, does no work and returns 1 every time.
int picture_main(int, char **) { return 1; }
