// Single-instance lock: a file holding the owner's process id.
#pragma once

// Takes the lock file at path, waiting in steps of 100 ms for at most about
// timeout_ms. Clears a lock file that no living holder keeps locked (where
// the file system has no flock: whose id names no process, or that is not an
// id): removes it, or takes it over where it may not be removed but may be
// written (another user's, in a sticky /tmp). Returns only with the lock
// held, its flock kept for the life of the process and its removal
// registered for the process's orderly exit; otherwise prints why and exits
// with status 255.
void get_lock(const char *path, int timeout_ms);

// The same, but false when the deadline passes, with nothing printed and
// nothing registered: for framepusher-check, which reports a lock that a
// viewer took after the check had seen it free.
bool try_lock(const char *path, int timeout_ms);

// Removes the lock file now, as the orderly exit would: for framepusher-check,
// which gives the lock back on every signal that it can catch. Safe in a
// signal handler; does nothing in a child forked after the lock was taken.
void release_lock();
