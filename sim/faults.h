// Faults on command (CAMSIM_FAIL): a comma-separated list of
// NAME[:ERRNO][@N]. Each rule counts the calls of its name and fails every
// one, or only the Nth. In place of ERRNO, "late" holds the call 3 s before
// it goes on and "never" until a signal comes (a signal ends either wait with
// EINTR), and "short" makes a read return half of what it would and end that
// frame there.
#pragma once

#include <string_view>

namespace camsim {

constexpr int fault_short_read = 1;
// VIDIOC_DQBUF:index answers with the index of a buffer that does not exist.
constexpr int fault_bad_index = 3;

void faults_init(std::string_view list);

// 0 to go on (after the wait of a late call), -errno to fail,
// fault_short_read or fault_bad_index.
int fault_hit(std::string_view name);

// Whether the calling thread's last fault_hit held its call late; asking
// forgets it. The call log says so: nothing else shows the wait.
bool fault_held_late();

// Symbolic errno names, both ways; "EIO" <-> EIO.
int errno_from_name(std::string_view name);
const char *errno_name(int err);

}  // namespace camsim
