// placeholder
#include "demo.h"
