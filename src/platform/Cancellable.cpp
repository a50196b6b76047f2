// Published.h is header-only; this unit keeps the library non-empty and checks the header builds
// on its own.
#include "platform/Published.h"
