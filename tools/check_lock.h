// framepusher-check's own hold of the program's lock, for its looks at the
// devices and its speed line.
#pragma once

namespace check {

// Takes the program's lock, waiting at most wait_ms; false when a viewer
// holds it meanwhile. From the first attempt on, every signal whose default
// action would end the check removes its lock file first (those that the
// check was started with ignored stay ignored). Should the check be killed
// all the same, any user's viewer may take the file it leaves over.
bool take_lock(int wait_ms);

}  // namespace check
