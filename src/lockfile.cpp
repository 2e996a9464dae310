#include "lockfile.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// Removing a lock file is guarded by flock on the file being removed: every
// remover (a waiter clearing a stale or unreadable lock, and the holder at
// exit) takes LOCK_EX on that file, checks that the path still names it and
// that it is still what was judged, and unlinks while holding the flock.
// Between that check and the unlink nobody else can remove the file (they
// would need the same flock) or create one (the path is taken), so a fresh
// lock written by a winning racer is never removed in its place.

namespace {

constexpr useconds_t retry_sleep_us = 100000;
constexpr size_t pid_text_max_bytes = 100;
constexpr int failed_reads_max = 5;  // removed after the sixth failed read in a row
constexpr char proc_prefix[] = "/proc/";

struct PidText {
    char bytes[pid_text_max_bytes];
    ssize_t len;
};

char *lock_filename;
// The file this process created and what it wrote there, so that its exit
// handler removes that one only. The inode number alone does not tell: a new
// file may get it as soon as ours is gone.
dev_t lock_dev;
ino_t lock_ino;
PidText lock_text;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool all_digits(const PidText &text)
{
    for (ssize_t i = 0; i < text.len; i++) {
        if (text.bytes[i] < '0' || text.bytes[i] > '9')
            return false;
    }
    return true;
}

// A holder counts as alive while /proc has an entry for its id.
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

// Unlinks path while it still names the file open on fd and, when judged is
// given, that file still reads as judged (an empty judged text also matches an
// unreadable file). The flock is released when the caller closes fd.
void remove_if_unchanged(int fd, const char *path, const PidText *judged)
{
    if (flock(fd, LOCK_EX) != 0)
        return;
    struct stat held, named;
    if (fstat(fd, &held) != 0 || stat(path, &named) != 0 || !same_file(held, named))
        return;
    if (judged) {
        PidText now;
        now.len = pread(fd, now.bytes, sizeof now.bytes, 0);
        if (now.len < 0)
            now.len = 0;
        if (now.len != judged->len || memcmp(now.bytes, judged->bytes, static_cast<size_t>(now.len)) != 0)
            return;
    }
    unlink(path);  // a failure leaves the file to the next attempt or the deadline
}

// Opens the lock file for the flock that guards its removal: for reading when
// possible, else for writing. readable tells which.
int open_for_removal(const char *path, bool &readable)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    readable = fd >= 0;
    if (fd < 0)
        fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd;
}

// Clears a lock file that stayed unreadable or empty. It is opened anew, as
// the failed reads may have had no descriptor; one that cannot be opened at
// all cannot be guarded and is left to the deadline.
void remove_unreadable(const char *path)
{
    const PidText empty{{}, 0};
    bool readable;
    int fd = open_for_removal(path, readable);
    if (fd < 0)
        return;
    // Readable now: it must still be empty. Write-only: still unreadable to us.
    remove_if_unchanged(fd, path, readable ? &empty : nullptr);
    close(fd);
}

void drop_lock()
{
    bool readable;
    int fd = open_for_removal(lock_filename, readable);
    if (fd < 0)
        return;  // already gone
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == lock_dev && st.st_ino == lock_ino)
        remove_if_unchanged(fd, lock_filename, readable ? &lock_text : nullptr);
    close(fd);
}

bool try_create(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    // Not checked: a failed write leaves an empty file that waiters clear
    // after their sixth failed read.
    ssize_t written = write(fd, text, strlen(text));
    lock_text.len = written > 0 ? written : 0;
    memcpy(lock_text.bytes, text, static_cast<size_t>(lock_text.len));
    struct stat st;
    if (fstat(fd, &st) == 0) {
        lock_dev = st.st_dev;
        lock_ino = st.st_ino;
    }
    close(fd);
    return true;
}

enum class Holder { alive, stale_removed, unreadable };

// Reads the lock file and clears it when its holder is gone or its content is
// not a process id.
Holder inspect(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Holder::unreadable;
    PidText text;
    text.len = read(fd, text.bytes, sizeof text.bytes);
    Holder result = Holder::unreadable;
    if (text.len > 0) {
        result = holder_alive(text) ? Holder::alive : Holder::stale_removed;
        if (result == Holder::stale_removed)
            remove_if_unchanged(fd, path, &text);
    }
    close(fd);
    return result;
}

bool later_than(const timeval &now, const timeval &deadline)
{
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_usec > deadline.tv_usec);
}

}  // namespace

void get_lock(const char *path, int timeout_ms)
{
    lock_filename = strdup(path);

    timeval deadline;
    gettimeofday(&deadline, nullptr);
    int32_t usec = static_cast<int32_t>(deadline.tv_usec) + timeout_ms * 1000;
    deadline.tv_sec += usec / 1000000;
    deadline.tv_usec = usec % 1000000;

    int failed_reads = 0;
    for (;;) {
        if (try_create(path)) {
            atexit(drop_lock);
            return;
        }
        switch (inspect(path)) {
        case Holder::stale_removed:
            failed_reads = 0;
            continue;  // at once: no sleep, no deadline
        case Holder::alive:
            failed_reads = 0;
            break;
        case Holder::unreadable:
            if (++failed_reads > failed_reads_max) {
                remove_unreadable(path);
                failed_reads = 0;
                continue;
            }
            break;
        }

        usleep(retry_sleep_us);
        timeval now;
        gettimeofday(&now, nullptr);
        if (later_than(now, deadline)) {
            fprintf(stderr, "couldn't obtain lock '%s'\n", path);
            exit(-1);
        }
    }
}
