// What stands at the lock path, judged for the lock: a living holder's lock,
// a lock file to clear, or something that is no lock file.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

namespace lock_judge {

constexpr size_t pid_text_max_bytes = 100;
// Below the five sleeps between the first and the sixth failed read, far
// above the moment between a racer's create and its flock.
constexpr int64_t unreadable_min_age_ms = 300;
constexpr int look_flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// The start of a lock file, as read.
struct PidText {
    char bytes[pid_text_max_bytes];
    ssize_t len;
};

// What this process last saw at the path while it was empty or unreadable,
// and since when, on the monotonic clock.
struct Sighting {
    bool valid;
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec ctime;
    int64_t since_ms;
};

enum class Look {
    removed,     // a stale file is gone: try to create at once
    taken,       // a stale file that may not be removed is ours, open and flocked
    held,        // a holder is alive, or another waiter is judging the file
    unreadable,  // empty or unreadable: counts towards the failed reads
    failed,      // not a lock file, or it could not be cleared: wait
};

// Reads the lock file and clears it when no living holder has it. With
// Look::taken, *taken_fd is the file's descriptor, whose flock we hold.
Look inspect(const char *path, Sighting &seen, int *taken_fd);

// Clears a lock file that stayed unreadable or empty, when this process has
// seen it unchanged for long enough; *taken_fd as for inspect.
Look clear_unreadable(const char *path, const Sighting &seen, int *taken_fd);

// flock errors that mean the file system offers no flock, as opposed to a
// flock that somebody holds.
bool flock_unsupported(int err);
// Whether path still names the regular file open on fd.
bool path_names(const char *path, int fd);
PidText read_text(int fd);
bool same_text(const PidText &a, const PidText &b);

}  // namespace lock_judge
