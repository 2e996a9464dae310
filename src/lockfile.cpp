// The single-instance lock file.
#include "lockfile.h"

#include "clock.h"
#include "fatal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Liveness is a flock: the holder takes LOCK_EX on its lock file before it
// writes its id and keeps the file open, and so the flock, for its whole
// life. A lock file that nobody holds locked therefore belongs to no living
// holder, whatever id it names (ids are reused, and a holder ended by a
// signal leaves its file behind). Only where the file system has no flock is
// the id probed in /proc instead.
//
// The same flock guards removal: a waiter removes a file only while it holds
// LOCK_EX on it and the path still names it, so nobody else can remove it or
// create a new lock there in between. No flock is ever waited for: a busy
// one counts as a failed attempt, and so does a removal that fails, so every
// way round the loop but a successful removal sleeps and meets the deadline.
//
// A new lock file is empty for a moment, between its creation and the flock
// and id of its holder, so "empty" alone does not tell a file that stayed
// empty from a racer's fresh lock: an empty or unreadable file is removed only
// when this process has seen it unchanged for a while, timed on a monotonic
// clock (a file time compared with a wall clock that has been stepped says
// nothing). A creator that was held up for longer than that (a loaded camera,
// a stopped process) may find its file removed once it has the flock: it then
// holds nothing and tries again, as after any failed attempt.
//
// Every wait is timed on the monotonic clock: a camera without a real-time
// clock steps its wall clock by hours when it first reaches a time server.
//
// Anything at the path that is not a regular file (a FIFO, a directory, a
// symbolic link) is never read as a lock and never removed: it is opened
// without following links and without blocking, and it stands until the
// deadline.

namespace {

constexpr useconds_t retry_sleep_us = 100000;
constexpr size_t pid_text_max_bytes = 100;
constexpr int failed_reads_max = 5;  // removal tried from the sixth failed read in a row
constexpr char proc_prefix[] = "/proc/";
// Below the five sleeps between the first and the sixth failed read, far
// above the moment between a racer's create and its flock.
constexpr int64_t unreadable_min_age_ms = 300;
// A waiter holds the flock of a fresh lock file only for the moment of one
// look; the new holder tries again this often, for as long as a file it gave
// up would stay anyway before the waiters clear it, timed on the monotonic
// clock (a kernel with a coarse tick sleeps far longer than asked; a crowd of
// waiters on a loaded camera may hold the flock for a while).
constexpr useconds_t own_flock_retry_us = 1000;
constexpr int64_t own_flock_wait_ms = unreadable_min_age_ms;
constexpr int look_flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
// Where flock is emulated by record locks (some network file systems), an
// exclusive one needs a descriptor open for writing: looks take one where the
// file lets them.
constexpr int judge_flags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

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

char *lock_filename;
// Our lock file, open for the life of the process: its flock tells waiters
// that we are alive, and its identity lets the exit handler remove that file
// only (a new file may get the same inode number as soon as ours is gone).
int lock_fd = -1;
bool lock_flocked;
PidText lock_text;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// flock errors that mean the file system offers no flock, as opposed to a
// flock that somebody holds. Not EBADF: file systems that emulate flock with
// record locks refuse LOCK_EX on a descriptor open for reading only, though
// the holder's flock works; such a look cannot judge, and counts as busy.
bool flock_unsupported(int err)
{
    return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP;
}

bool same_sighting(const Sighting &seen, const struct stat &st)
{
    return seen.valid && seen.dev == st.st_dev && seen.ino == st.st_ino && seen.size == st.st_size &&
           seen.ctime.tv_sec == st.st_ctim.tv_sec && seen.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

void note_sighting(Sighting &seen, const struct stat &st)
{
    if (!same_sighting(seen, st))
        seen = Sighting{true, st.st_dev, st.st_ino, st.st_size, st.st_ctim, monotonic_ms()};
}

bool unchanged_for(const Sighting &seen, const struct stat &st, int64_t ms)
{
    return same_sighting(seen, st) && monotonic_ms() - seen.since_ms >= ms;
}

bool all_digits(const PidText &text)
{
    for (ssize_t i = 0; i < text.len; i++) {
        if (text.bytes[i] < '0' || text.bytes[i] > '9')
            return false;
    }
    return true;
}

// Without flock, a holder counts as alive while /proc has an entry for its id.
bool holder_alive(const PidText &text)
{
    if (!all_digits(text))
        return false;
    char probe[sizeof proc_prefix - 1 + pid_text_max_bytes + 1];
    memcpy(probe, proc_prefix, sizeof proc_prefix - 1);
    memcpy(probe + sizeof proc_prefix - 1, text.bytes, static_cast<size_t>(text.len));
    probe[sizeof proc_prefix - 1 + static_cast<size_t>(text.len)] = '\0';
    struct stat st;
    return stat(probe, &st) == 0;
}

PidText read_text(int fd)
{
    PidText text;
    text.len = pread(fd, text.bytes, sizeof text.bytes, 0);
    if (text.len < 0)
        text.len = 0;
    return text;
}

bool same_text(const PidText &a, const PidText &b)
{
    return a.len == b.len && memcmp(a.bytes, b.bytes, static_cast<size_t>(a.len)) == 0;
}

// Whether path still names the regular file open on fd.
bool path_names(const char *path, int fd)
{
    struct stat held, named;
    return fstat(fd, &held) == 0 && lstat(path, &named) == 0 && S_ISREG(named.st_mode) && same_file(held, named);
}

enum class Look {
    removed,     // a stale file is gone: try to create at once
    held,        // a holder is alive, or another waiter is judging the file
    unreadable,  // empty or unreadable: counts towards the failed reads
    failed,      // not a lock file, or it could not be removed: wait
};

// Takes LOCK_EX on fd without waiting. Sets flocked when it is held, clears
// it where the file system has no flock. False when somebody else holds it.
bool try_flock(int fd, bool &flocked)
{
    flocked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    return flocked || flock_unsupported(errno);
}

// Unlinks path while it still names the file open on fd and that file still
// reads as judged. With the flock held, nobody can get in between.
Look remove_judged(int fd, const char *path, const PidText &judged)
{
    if (!path_names(path, fd) || !same_text(read_text(fd), judged))
        return Look::failed;
    return unlink(path) == 0 ? Look::removed : Look::failed;
}

// Opens the lock file to judge it: for reading and writing where the file
// lets us, else for reading only.
int open_to_judge(const char *path)
{
    const int fd = open(path, judge_flags);
    return fd >= 0 ? fd : open(path, look_flags);
}

// Reads the lock file and clears it when no living holder has it.
Look inspect(const char *path, Sighting &seen)
{
    const int fd = open_to_judge(path);
    if (fd < 0) {
        struct stat st;
        if (lstat(path, &st) != 0) {
            seen.valid = false;
            return Look::unreadable;
        }
        if (!S_ISREG(st.st_mode)) {
            seen.valid = false;
            return Look::failed;
        }
        note_sighting(seen, st);
        return Look::unreadable;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        seen.valid = false;
        return Look::failed;
    }
    bool flocked;
    if (!try_flock(fd, flocked)) {
        close(fd);
        return Look::held;
    }
    const PidText text = read_text(fd);
    Look result;
    if (text.len == 0) {
        note_sighting(seen, st);
        result = Look::unreadable;
    } else if (!flocked && holder_alive(text)) {
        result = Look::held;
    } else {
        // Unlocked with an id in it: its holder took the flock before it
        // wrote, so it is gone. Or, without flock, its id names no process.
        result = remove_judged(fd, path, text);
    }
    close(fd);  // lets go of the flock
    return result;
}

// Opens the lock file for the flock that guards its removal: for reading
// (and writing, where the file lets us) when possible, else for writing only.
// readable tells which.
int open_for_removal(const char *path, bool &readable)
{
    int fd = open_to_judge(path);
    readable = fd >= 0;
    if (fd < 0)
        fd = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

// Clears a lock file that stayed unreadable or empty, when this process has
// seen it unchanged for long enough. One that cannot be opened at all cannot
// be guarded and is left to the deadline.
Look remove_unreadable(const char *path, const Sighting &seen)
{
    bool readable;
    const int fd = open_for_removal(path, readable);
    if (fd < 0)
        return Look::failed;
    Look result = Look::failed;
    struct stat st;
    bool flocked;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && unchanged_for(seen, st, unreadable_min_age_ms) &&
        try_flock(fd, flocked)) {
        // Readable now: it must still be empty. Write-only: still unreadable to us.
        if (!path_names(path, fd) || (readable && read_text(fd).len != 0))
            result = Look::failed;
        else
            result = unlink(path) == 0 ? Look::removed : Look::failed;
    }
    close(fd);
    return result;
}

// Without flock, whether the file at the path still holds our id (our own
// descriptor is write-only).
bool still_reads_ours(const char *path)
{
    const int fd = open(path, look_flags);
    if (fd < 0)
        return false;
    const bool ours = path_names(path, lock_fd) && path_names(path, fd) && same_text(read_text(fd), lock_text);
    close(fd);
    return ours;
}

void drop_lock()
{
    if (lock_fd < 0)
        return;
    // With our flock held nobody else removes the file, so a path that still
    // names it names it until the unlink. Without flock the id must still be ours.
    if (path_names(lock_filename, lock_fd) && (lock_flocked || still_reads_ours(lock_filename)))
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
        if (flock_unsupported(errno)) {
            lock_flocked = false;
            return true;
        }
        if (past(deadline_ms))
            return false;
        usleep(own_flock_retry_us);
    }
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
    if (!flock_own(fd) || !path_names(path, fd)) {
        close(fd);
        return false;
    }
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    // Not checked: a failed write leaves an empty file, flocked while we live.
    const ssize_t written = write(fd, text, strlen(text));
    lock_text.len = written > 0 ? written : 0;
    memcpy(lock_text.bytes, text, static_cast<size_t>(lock_text.len));
    lock_fd = fd;
    return true;
}

}  // namespace

void get_lock(const char *path, int timeout_ms)
{
    if (!try_lock(path, timeout_ms))
        give_up(path);
}

bool try_lock(const char *path, int timeout_ms)
{
    lock_filename = strdup(path);

    const int64_t deadline_ms = monotonic_ms() + timeout_ms;

    int failed_reads = 0;
    Sighting seen{};
    for (;;) {
        if (try_create(path)) {
            atexit(drop_lock);
            return true;
        }
        Look look = inspect(path, seen);
        if (look == Look::unreadable && ++failed_reads > failed_reads_max)
            look = remove_unreadable(path, seen);
        if (look == Look::removed) {
            failed_reads = 0;
            continue;  // at once: no sleep, no deadline
        }
        if (look == Look::held)
            failed_reads = 0;

        usleep(retry_sleep_us);
        if (past(deadline_ms))
            return false;
    }
}
