// The looks of framepusher-check that need no camera device.
#include "check_system.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace check {

namespace {

std::string errtext(int err)
{
    return strerror(err);
}

// Gives the first line without its newline, or an empty string when the file cannot be opened or
// read, as for a process that has ended.
std::string read_small(const std::string &path)
{
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

std::string holder_text(const std::string &pid)
{
    if (pid.empty())
        return "a process whose id is not written yet";
    std::string comm = read_small("/proc/" + pid + "/comm");
    return "process " + pid + (comm.empty() ? "" : " (" + comm + ")");
}

bool all_digits(const std::string &s)
{
    // The empty check comes first because find_first_not_of also returns npos for an empty string.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The id later becomes part of a /proc path, so anything but plain digits counts as no id: "123"
// gives "123", while "12a", an empty file or a failed read gives "".
std::string read_pid(int fd)
{
    char buf[100];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    std::string s = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    return all_digits(s) ? s : "";
}

// Whether this process may write the lock file, and so take it over.
bool may_write_lock()
{
    // Neither O_CREAT nor O_TRUNC is given, so the try leaves the file's content as it was.
    const int fd = open(lock_path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Only its owner or root may remove it now.
Line unclearable(const LockState &s)
{
    const uid_t owner = s.file.st_uid;
    const std::string runs = user_text(geteuid());
    const std::string by = owner == 0 ? "as root" : "as root or " + user_text(owner);
    return {Mark::fault, "lock",
            std::string(lock_path) + ", " + s.gone + ", belongs to " + user_text(owner) +
                ", in a sticky /tmp: " + runs +
                ", who runs this check, may neither remove it nor take it over, so each viewer run as this "
                "user waits and ends with \"couldn't obtain lock\"; remove it " +
                by + " (rm " + lock_path + ")"};
}

// can_take stays false here, so run_checks neither tries the lock nor opens the devices.
LockState held_by(const std::string &pid)
{
    LockState s;
    s.held = true;
    s.holder = holder_text(pid);
    s.line = {Mark::busy, "lock", std::string(lock_path) + " is held by " + s.holder + ": a viewer is watching"};
    return s;
}

}  // namespace

Line look_at_tmp()
{
    const std::string probe = "/tmp/framepusher-check." + std::to_string(getpid());
    // With O_EXCL the open fails if the name already exists, so the unlink below removes just the
    // file made here.
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return {Mark::fault, "/tmp",
                "cannot make a file there: " + errtext(errno) +
                    "; the lock file /tmp/framepusher.pid needs a writable /tmp (a tmpfs mounted there)"};
    close(fd);
    unlink(probe.c_str());
    return {Mark::ok, "/tmp", "writable"};
}

LockState look_at_lock(bool tmp_writable)
{
    LockState s;
    // O_NOFOLLOW makes a symbolic link fail here and end as a fault below; O_NONBLOCK keeps a FIFO
    // of this name from blocking the open until a writer comes.
    int fd = open(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        s.can_take = tmp_writable;
        s.line = {Mark::ok, "lock", "free: no viewer is watching"};
        return s;
    }
    if (fd < 0) {
        s.line = {Mark::fault, "lock",
                  std::string("cannot read ") + lock_path + ": " + errtext(errno) +
                      "; no viewer can take the lock while it stands: remove it"};
        return s;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        s.line = {Mark::fault, "lock",
                  std::string(lock_path) +
                      " is not a regular file; no viewer can take the lock while it stands: remove it"};
        return s;
    }
    const std::string pid = read_pid(fd);
    // A shared lock is refused while another open file holds an exclusive one, and LOCK_NB returns
    // at once instead of waiting for it.
    const int rc = flock(fd, LOCK_SH | LOCK_NB);
    // Saved before close, which may change errno.
    const int err = errno;
    // Closing also drops the shared lock, so the look itself leaves nothing held.
    close(fd);
    // Where the file system has no flock the program probes the id in /proc.
    const bool no_flock = rc != 0 && err != EWOULDBLOCK;
    // If flock fails with ENOLCK, say, and the file reads "123", an existing /proc/123 means held;
    // with no readable id the file counts as stale.
    if ((rc != 0 && err == EWOULDBLOCK) || (no_flock && !pid.empty() && access(("/proc/" + pid).c_str(), F_OK) == 0))
        return held_by(pid);
    s.stale = true;
    s.file = st;
    s.gone = "the lock file of a viewer gone" + (pid.empty() ? "" : " (process " + pid + ")");
    s.removable = may_remove(geteuid(), st);
    // The program takes over what it may write but not remove, under the
    // file's flock, where the file has no other name.
    if (!s.removable && (no_flock || st.st_nlink != 1 || !may_write_lock())) {
        // held and can_take both stay false: run_checks still looks at the devices, but without
        // the lock, and this fault makes it exit with 1.
        s.line = unclearable(s);
        return s;
    }
    s.can_take = tmp_writable;
    s.line = {Mark::ok, "lock", "free: " + s.gone + " stands; the next viewer clears it"};
    return s;
}

// Call it after take_lock has succeeded. Where the file was taken over, stale stays true, which
// makes run_checks also judge the file for the --user name.
void lock_taken(LockState &s)
{
    if (!s.stale)
        return;
    if (s.removable) {
        s.stale = false;
        s.line.text = "free: the check cleared " + s.gone;
    } else {
        s.line.text = "free: " + s.gone + " belongs to " + user_text(s.file.st_uid) +
                      ": the check took it over, and so does every viewer who may write it";
    }
}

// In a sticky /tmp owned by root, a file of user 1000 may be removed by users 0 and 1000, but not
// by 1001.
bool may_remove(uid_t uid, const struct stat &file)
{
    struct stat tmp {};
    const bool sticky = stat("/tmp", &tmp) == 0 && (tmp.st_mode & S_ISVTX) != 0;
    return uid == 0 || !sticky || file.st_uid == uid || tmp.st_uid == uid;
}

}  // namespace check
