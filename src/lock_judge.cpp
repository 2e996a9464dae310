// What stands at the lock path, judged and, where no living holder has it,
// cleared.
#include "lock_judge.h"

#include "clock.h"

#include <errno.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// A waiter clears a file only while it holds LOCK_EX on it and the path
// still names it, so nobody else can clear it or create a new lock there in
// between. No flock is ever waited for: a busy one counts as a failed
// attempt, and so does a clearing that fails.
//
// A new lock file is empty for a moment, between its creation and the flock
// and id of its holder, so "empty" alone does not tell a file that stayed
// empty from a racer's fresh lock: an empty or unreadable file is cleared only
// when this process has seen it unchanged for a while, timed on a monotonic
// clock (a file time compared with a wall clock that has been stepped says
// nothing). A creator that was held up for longer than that (a loaded camera,
// a stopped process) may find its file removed once it has the flock: it then
// holds nothing and tries again, as after any failed attempt.
//
// Anything at the path that is not a regular file (a FIFO, a directory, a
// symbolic link) is never read as a lock and never removed: it is opened
// without following links and without blocking, and it stands until the
// deadline.
//
// A stale file that we may not remove (another user's, in a sticky /tmp) but
// may write is taken over where it stands, under the same flock: it becomes
// our lock. Otherwise the file of one user's viewer killed by a signal (or of
// a check run as root) would refuse every other user's viewer until a reboot.
// Only a file with no other name: the rewrite must change the lock alone.

namespace lock_judge {

namespace {

constexpr char proc_prefix[] = "/proc/";
// Where flock is emulated by record locks (some network file systems), an
// exclusive one needs a descriptor open for writing: looks take one where the
// file lets them.
constexpr int judge_flags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

// Takes LOCK_EX on fd without waiting. Sets flocked when it is held, clears
// it where the file system has no flock. False when somebody else holds it.
bool try_flock(int fd, bool &flocked)
{
    flocked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    return flocked || flock_unsupported(errno);
}

// Whether the stale file open on fd, whose removal was refused, can be
// taken over: the refusal was for want of the right to remove it, we hold
// its flock (without one, nothing would keep a waiter from judging it
// meanwhile), may write it, and it has no other name.
bool may_take_over(int fd, int unlink_errno, bool flocked)
{
    struct stat st;
    const int flags = fcntl(fd, F_GETFL);
    return (unlink_errno == EPERM || unlink_errno == EACCES) && flocked && flags >= 0 &&
           (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &st) == 0 && st.st_nlink == 1;
}

// Clears the stale file at path, open on fd: removes it, or takes it over.
Look clear(int fd, const char *path, bool flocked)
{
    if (unlink(path) == 0)
        return Look::removed;
    return may_take_over(fd, errno, flocked) ? Look::taken : Look::failed;
}

// Clears path while it still names the file open on fd and that file still
// reads as judged. With the flock held, nobody can get in between.
Look clear_judged(int fd, const char *path, const PidText &judged, bool flocked)
{
    if (!path_names(path, fd) || !same_text(read_text(fd), judged))
        return Look::failed;
    return clear(fd, path, flocked);
}

// Opens the lock file to judge it: for reading and writing where the file
// lets us, else for reading only.
int open_to_judge(const char *path)
{
    const int fd = open(path, judge_flags);
    return fd >= 0 ? fd : open(path, look_flags);
}

// Opens the lock file for the flock that guards its clearing: for reading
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

// The end of a look: a file taken over stays open, with its flock.
Look keep_if_taken(int fd, Look result, int *taken_fd)
{
    if (result == Look::taken)
        *taken_fd = fd;
    else
        close(fd);  // lets go of the flock
    return result;
}

}  // namespace

// Not EBADF: file systems that emulate flock with record locks refuse LOCK_EX
// on a descriptor open for reading only, though the holder's flock works;
// such a look cannot judge, and counts as busy.
bool flock_unsupported(int err)
{
    return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP;
}

bool path_names(const char *path, int fd)
{
    struct stat held, named;
    return fstat(fd, &held) == 0 && lstat(path, &named) == 0 && S_ISREG(named.st_mode) && same_file(held, named);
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

Look inspect(const char *path, Sighting &seen, int *taken_fd)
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
        result = clear_judged(fd, path, text, flocked);
    }
    return keep_if_taken(fd, result, taken_fd);
}

// One that cannot be opened at all cannot be guarded and is left to the
// deadline.
Look clear_unreadable(const char *path, const Sighting &seen, int *taken_fd)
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
            result = clear(fd, path, flocked);
    }
    return keep_if_taken(fd, result, taken_fd);
}

}  // namespace lock_judge
