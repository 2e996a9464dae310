// What framepusher-check looks at besides the devices: /tmp and the lock,
// the C library, a user's rights, and the login's password hash.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "check_devices.h"

namespace check {

// "/tmp": whether a file can be made there.
Line look_at_tmp();

struct LockState {
    Line line;
    bool held = false;       // a live process holds it: a viewer is watching
    bool can_take = false;   // /tmp takes files and nobody holds the lock
    std::string holder;      // "process 123 (framepusher)" when held
    bool stale = false;      // the file of a viewer gone stands
    std::string gone;        // "the lock file of a viewer gone (process 123)"
    struct stat file {};     // that file, as found
    bool removable = false;  // and this process may remove it (else take it over)
};
// A stale file that this process may neither remove nor take over is a
// fault: the check cannot take the lock, nor can its user's viewers.
LockState look_at_lock(bool tmp_writable);
// The lock line once the check holds the lock: a stale file that it could
// remove is gone, one that it took over stands.
void lock_taken(LockState &s);

// Whether the user uid may remove `file` from /tmp: from a sticky one only
// root, the file's owner and the folder's may.
bool may_remove(uid_t uid, const struct stat &file);
// "nobody (user 65534)", or "user 1234" for a user /etc/passwd does not name.
std::string user_text(uid_t uid);

// Whether the C library's loader runs `program`, asked without running it
// (the loader lists what it resolved and stops before the program starts).
Line look_at_c_library(const std::string &program);

// Whether `user` may open the three devices and read the tuning file. While
// a viewer watches, the devices are judged from their permissions alone.
std::vector<Line> look_at_user(const char *user, bool camera_busy);

// Whether `user`'s viewer can clear the stale lock file `file`: remove it
// (in a sticky /tmp only the file's owner or root may), or take it over (where
// the user may write it, and it has no other name).
Line stale_lock_for_user(const char *user, const struct stat &file);

// Reads one line from standard input and writes its hash as busybox httpd
// takes it (MD5-crypt, what `httpd -m` writes).
int password_hash_command();

}  // namespace check
