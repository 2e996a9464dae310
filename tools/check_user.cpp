// A user's rights to what the program opens, and the login's password hash.
// The user is looked up in /etc/passwd and /etc/group themselves: a static
// program on a camera has no name service modules to load.
#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "check_system.h"

// Opens go through the tuning check's wrapper, which keeps the ISP device
// shut (tuning_probe.cpp); a user's rights are tried for real.
// The linker's name for the real open under --wrap=open.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __real_open(const char *path, int flags, ...);

namespace check {

namespace {

// The C library's crypt takes phrases shorter than CRYPT_MAX_PASSPHRASE_SIZE
// and fails on longer ones with ERANGE: a longer password is refused here
// with its own line.
constexpr size_t password_max = CRYPT_MAX_PASSPHRASE_SIZE - 1;
static_assert(password_max == 511, "busybox httpd logins are tested with 511-byte passwords");

// An empty name means not found, which is how find_user tells after its search; the zero ids are
// no answer until the name is set.
struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> f;
    std::stringstream in(line);
    std::string part;
    while (std::getline(in, part, ':'))
        f.push_back(part);
    // getline yields no last field when the line ends in a colon, so it is added here:
    // "video:x:44:" gives four fields, the last one empty, as a group without members should.
    if (!line.empty() && line.back() == ':')
        f.emplace_back();
    return f;
}

// The digit test comes first because stoul alone would also accept leading spaces, a sign or
// trailing text.
bool number(const std::string &s, unsigned long *v)
{
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *v = std::stoul(s);
    return true;
}

// The first well-formed passwd line with the name wins; damaged lines are passed over. The groups
// are then gathered from every group line that lists the user as a member.
bool find_user(const char *name, User *u)
{
    std::ifstream pw("/etc/passwd");
    unsigned long uid = 0;
    unsigned long gid = 0;
    for (std::string line; std::getline(pw, line);) {
        std::vector<std::string> f = fields(line);
        if (f.size() >= 4 && f[0] == name && number(f[2], &uid) && number(f[3], &gid)) {
            u->name = name;
            u->uid = static_cast<uid_t>(uid);
            u->gid = static_cast<gid_t>(gid);
            // The primary group goes in too, since setgroups in try_as replaces the whole list. A
            // user also listed under that group has its id twice.
            u->groups.push_back(u->gid);
            break;
        }
    }
    if (u->name.empty())
        return false;
    std::ifstream gr("/etc/group");
    for (std::string line; std::getline(gr, line);) {
        std::vector<std::string> f = fields(line);
        if (f.size() < 4 || !number(f[2], &gid))
            continue;
        std::stringstream members(f[3]);
        for (std::string m; std::getline(members, m, ',');)
            if (m == name)
                u->groups.push_back(static_cast<gid_t>(gid));
    }
    return true;
}

// 0 when the user may, else the reason's errno: tried in a child that has
// become the user. `by_mode` asks the permissions alone, never the driver.
int try_as(const User &u, const char *path, int flags, bool by_mode)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The user id is changed last: once root is given up, the process may no longer set its
        // groups. Status 255 is kept for this failure and lies above Linux's errno values, which
        // leave as the exit status below.
        if (setgroups(u.groups.size(), u.groups.data()) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0)
            _exit(255);
        // access judges by the real user and group ids, which the calls above have changed. It
        // does not open the device, so a running stream is left alone.
        if (by_mode)
            _exit(access(path, (flags & O_ACCMODE) == O_RDWR ? R_OK | W_OK : R_OK) == 0 ? 0 : errno);
        // O_NONBLOCK keeps the trial from waiting in the open; the descriptor goes when the child
        // exits.
        int fd = __real_open(path, flags | O_CLOEXEC | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    // A failed fork, a failed wait or a child ended by a signal gives no verdict of its own, so
    // all are reported as EIO.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return EIO;
    return WEXITSTATUS(status);
}

// By the file's permission bits, as the kernel judges a write by this user.
bool may_write(const User &u, const struct stat &file)
{
    if (u.uid == 0)
        return true;
    if (file.st_uid == u.uid)
        return file.st_mode & S_IWUSR;
    for (const gid_t g : u.groups)
        if (g == file.st_gid)
            return file.st_mode & S_IWGRP;
    return file.st_mode & S_IWOTH;
}

struct Need {
    const char *path;
    int flags;
    // Decides two things in user_line: whether a watching viewer limits the trial to permissions,
    // and whether the advice speaks of groups or of file modes.
    bool device;
    const char *verb;
};

constexpr Need needs[] = {
    {video_path, O_RDWR, true, "open"},
    {ion_path, O_RDWR, true, "open"},
    {isp_path, O_RDWR, true, "open"},
    {tuning_path, O_RDONLY, false, "read"},
};

Line user_line(const User &u, const Need &n, bool camera_busy)
{
    const std::string name = "user " + u.name;
    // The tuning file is no device, so it is opened for real even while a viewer watches.
    const bool by_mode = n.device && camera_busy;
    const int err = try_as(u, n.path, n.flags, by_mode);
    const std::string how = by_mode ? " (judged from its permissions: a viewer is watching)" : "";
    if (err == 0)
        return {Mark::ok, name, std::string("may ") + n.verb + " " + n.path + how};
    // Nothing was learnt about the user here, so this is a skip and does not count as a fault in
    // the exit status.
    if (err == 255)
        return {Mark::skip, name, "cannot become " + u.name + ": run the check as root"};
    std::string advice = n.device ? "; give " + u.name + " the device's group (adduser " + u.name +
                                        " GROUP) or run the web server as a user who may"
                                  : "; make the file readable for " + u.name;
    return {Mark::fault, name, std::string("may not ") + n.verb + " " + n.path + ": " + strerror(err) + how + advice};
}

}  // namespace

// One line for each entry of needs, or a single fault if the user is unknown, in which case no
// child is started.
std::vector<Line> look_at_user(const char *user, bool camera_busy)
{
    User u;
    if (!find_user(user, &u))
        return {{Mark::fault, std::string("user ") + user, "no such user in /etc/passwd"}};
    std::vector<Line> lines;
    for (const Need &n : needs)
        lines.push_back(user_line(u, n, camera_busy));
    return lines;
}

Line stale_lock_for_user(const char *user, const struct stat &file)
{
    User u;
    if (!find_user(user, &u))
        return {Mark::fault, std::string("user ") + user, "no such user in /etc/passwd"};
    if (may_remove(u.uid, file) || (file.st_nlink == 1 && may_write(u, file)))
        return {Mark::ok, "user " + u.name, std::string("may clear the stale lock file ") + lock_path};
    return {Mark::fault, "user " + u.name,
            std::string("may not clear the stale lock file ") + lock_path + ": it belongs to " +
                user_text(file.st_uid) + ", in a sticky /tmp, and " + u.name + " may not write it, so " + u.name +
                "'s next viewer waits and fails; remove it (rm " + lock_path + ")"};
}

std::string user_text(uid_t uid)
{
    std::ifstream pw("/etc/passwd");
    unsigned long id = 0;
    for (std::string line; std::getline(pw, line);) {
        std::vector<std::string> f = fields(line);
        if (f.size() >= 3 && number(f[2], &id) && id == uid)
            return f[0] + " (user " + std::to_string(uid) + ")";
    }
    return "user " + std::to_string(uid);
}

int password_hash_command()
{
    char pw[password_max + 2] = {};
    if (fgets(pw, sizeof pw, stdin) == nullptr) {
        fputs("framepusher-check: no password on standard input\n", stderr);
        return 1;
    }
    size_t n = strcspn(pw, "\r\n");
    const bool whole = pw[n] != '\0' || feof(stdin);
    pw[n] = '\0';
    if (n == 0 || !whole) {
        explicit_bzero(pw, sizeof pw);
        fputs(n == 0 ? "framepusher-check: the password is empty\n"
                     : "framepusher-check: the password is too long (at most 511 bytes)\n",
              stderr);
        return 1;
    }
    // MD5-crypt: what busybox httpd -m writes and every busybox httpd checks.
    crypt_data data{};
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    const char *hash = nullptr;
    if (crypt_gensalt_rn("$1$", 0, nullptr, 0, salt, sizeof salt) != nullptr)
        hash = crypt_r(pw, salt, &data);
    explicit_bzero(pw, sizeof pw);
    if (hash == nullptr || hash[0] != '$') {
        perror("framepusher-check: crypt");
        return 1;
    }
    printf("%s\n", hash);
    explicit_bzero(&data, sizeof data);
    return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace check
