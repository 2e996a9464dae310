#pragma once
// Temporary stand-in until the lock module lands.
void get_lock(const char *path, int timeout_ms);
