// What framepusher-check looks at besides the devices: /tmp and the lock,
// the C library, a user's rights, and the login's password hash.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "check_devices.h"

namespace check {

// "/tmp": whether a file can be made there.
Line look_at_tmp();

struct LockState {
    Line line;
    bool held = false;      // a live process holds it: a viewer is watching
    bool can_take = false;  // /tmp takes files and nobody holds the lock
    std::string holder;     // "process 123 (framepusher)" when held
    bool stale = false;     // the file of a viewer gone stands
    uid_t owner = 0;        // and belongs to this user
};
LockState look_at_lock(bool tmp_writable);

// Whether the C library's loader runs `program`, asked without running it
// (the loader lists what it resolved and stops before the program starts).
Line look_at_c_library(const std::string &program);

// Whether `user` may open the three devices and read the tuning file. While
// a viewer watches, the devices are judged from their permissions alone.
std::vector<Line> look_at_user(const char *user, bool camera_busy);

// Whether `user`'s viewer can clear the stale lock file of `owner`: in a
// sticky /tmp only the file's owner (or root) may remove it.
Line stale_lock_for_user(const char *user, uid_t owner);

// Reads one line from standard input and writes its hash as busybox httpd
// takes it (MD5-crypt, what `httpd -m` writes).
int password_hash_command();

}  // namespace check
