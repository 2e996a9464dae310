// The single-instance lock file.
#include "lockfile.h"

#include "clock.h"
#include "fatal.h"
#include "lock_judge.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

// Liveness is a flock: the holder takes LOCK_EX on its lock file before it
// writes its id and keeps the file open, and so the flock, for its whole
// life. A lock file that nobody holds locked therefore belongs to no living
// holder, whatever id it names (ids are reused, and a holder ended by a
// signal leaves its file behind). Only where the file system has no flock is
// the id probed in /proc instead. How a file found at the path is judged and
// cleared: lock_judge.cpp. Every way round the loop but a removal sleeps and
// meets the deadline.
//
// Every wait is timed on the monotonic clock: a camera without a real-time
// clock steps its wall clock by hours when it first reaches a time server.

using lock_judge::Look;
using lock_judge::PidText;

namespace {

constexpr useconds_t retry_sleep_us = 100000;
constexpr int failed_reads_max = 5;  // removal tried from the sixth failed read in a row
// A waiter holds the flock of a fresh lock file only for the moment of one
// look; the new holder tries again this often, for as long as a file it gave
// up would stay anyway before the waiters clear it, timed on the monotonic
// clock (a kernel with a coarse tick sleeps far longer than asked; a crowd of
// waiters on a loaded camera may hold the flock for a while).
constexpr useconds_t own_flock_retry_us = 1000;
constexpr int64_t own_flock_wait_ms = lock_judge::unreadable_min_age_ms;

char *lock_filename;
// Our lock file, open for the life of the process: its flock tells waiters
// that we are alive, and its identity lets the exit handler remove that file
// only (a new file may get the same inode number as soon as ours is gone).
int lock_fd = -1;
bool lock_flocked;
PidText lock_text;
// Who took it: a child forked since shares the descriptor, not the lock.
pid_t lock_pid;

// Without flock, whether the file at the path still holds our id (our own
// descriptor is write-only).
bool still_reads_ours(const char *path)
{
    const int fd = open(path, lock_judge::look_flags);
    if (fd < 0)
        return false;
    const bool ours = lock_judge::path_names(path, lock_fd) && lock_judge::path_names(path, fd) &&
                      lock_judge::same_text(lock_judge::read_text(fd), lock_text);
    close(fd);
    return ours;
}

void drop_lock()
{
    if (lock_fd < 0)
        return;
    // With our flock held nobody else removes the file, so a path that still
    // names it names it until the unlink. Without flock the id must still be
    // ours. A file taken over from another user stays: its unlink fails, and
    // the next viewer takes it over in turn.
    if (lock_judge::path_names(lock_filename, lock_fd) && (lock_flocked || still_reads_ours(lock_filename)))
        unlink(lock_filename);
}

bool past(int64_t deadline_ms)
{
    return monotonic_ms() > deadline_ms;
}

[[noreturn]] void give_up(const char *path)
{
    die_format("couldn't obtain lock '%s'\n", path);
}

// The flock of a file we have just created. A waiter that looks at it in
// this moment holds it briefly, so it is tried for up to 300 ms, never
// waited for. Sets lock_flocked; false when it stayed busy.
bool flock_own(int fd)
{
    const int64_t deadline_ms = monotonic_ms() + own_flock_wait_ms;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lock_flocked = true;
            return true;
        }
        if (lock_judge::flock_unsupported(errno)) {
            lock_flocked = false;
            return true;
        }
        if (past(deadline_ms))
            return false;
        usleep(own_flock_retry_us);
    }
}

// Our id, in one write at the start of the file open on fd (a descriptor
// just opened, read only with pread), which is then our lock. Not checked: a
// failed write leaves the file without our id, flocked while we live.
void write_id(int fd)
{
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    const ssize_t written = write(fd, text, strlen(text));
    lock_text.len = written > 0 ? written : 0;
    memcpy(lock_text.bytes, text, static_cast<size_t>(lock_text.len));
    lock_fd = fd;
    lock_pid = getpid();
}

// A stale file taken over, open on fd with our flock: our id replaces the
// dead holder's, whatever its length.
void take_over(int fd)
{
    lock_flocked = true;
    write_id(fd);
    (void)!ftruncate(fd, lock_text.len);  // not checked either: the flock tells
}

// The exclusive create, then our flock and id. A file whose flock stays busy
// is left as it is, unlocked and empty, for the waiters' judgement (only a
// flock holder may remove it); one that lost its name before we had its flock
// was judged stale and removed: it is no lock, and the attempt failed.
bool try_create(const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (!flock_own(fd) || !lock_judge::path_names(path, fd)) {
        close(fd);
        return false;
    }
    write_id(fd);
    return true;
}

// One attempt: the create, else a look at what stands at the path.
Look attempt(const char *path, lock_judge::Sighting &seen, int &failed_reads)
{
    if (try_create(path))
        return Look::taken;
    int taken_fd = -1;
    Look look = lock_judge::inspect(path, seen, &taken_fd);
    if (look == Look::unreadable && ++failed_reads > failed_reads_max)
        look = lock_judge::clear_unreadable(path, seen, &taken_fd);
    if (look == Look::taken)
        take_over(taken_fd);
    return look;
}

}  // namespace

void get_lock(const char *path, int timeout_ms)
{
    if (!try_lock(path, timeout_ms))
        give_up(path);
}

void release_lock()
{
    if (lock_fd >= 0 && getpid() == lock_pid)
        drop_lock();
}

bool try_lock(const char *path, int timeout_ms)
{
    lock_filename = strdup(path);

    const int64_t deadline_ms = monotonic_ms() + timeout_ms;

    int failed_reads = 0;
    lock_judge::Sighting seen{};
    for (;;) {
        const Look look = attempt(path, seen, failed_reads);
        if (look == Look::taken) {
            atexit(drop_lock);
            return true;
        }
        if (look == Look::removed || look == Look::held)
            failed_reads = 0;
        if (look == Look::removed)
            continue;  // at once: no sleep, no deadline

        usleep(retry_sleep_us);
        if (past(deadline_ms))
            return false;
    }
}
