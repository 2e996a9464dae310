#pragma once
// Single-instance lock: a file holding the owner's process id.

// Takes the lock file at path, waiting in steps of 100 ms for at most about
// timeout_ms. Clears a lock whose holder is gone or whose content is not a
// process id. Returns only with the lock held and its removal registered for
// the process's orderly exit; otherwise prints why and exits with status 255.
void get_lock(const char *path, int timeout_ms);
