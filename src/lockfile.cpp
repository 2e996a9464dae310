#include "lockfile.h"

// Temporary stand-in until the lock module lands.
void get_lock(const char *, int) {}
