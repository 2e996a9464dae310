#include "log.h"

#include "config.h"
#include "faults.h"
#include "real.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <string>

namespace camsim {

namespace {
int log_fd = -1;
}

void log_open_file(const char *path)
{
    log_fd = REAL(open)(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (log_fd < 0)
        config_error("CAMSIM_LOG", path, "cannot open the file for appending");
    // Opened before the program's main, the log would take a standard
    // descriptor that the program was started without, where on the camera
    // nothing is opened before main: it moves above them.
    if (log_fd <= 2) {
        const int above = fcntl(log_fd, F_DUPFD_CLOEXEC, 3);
        REAL(close)(log_fd);
        log_fd = above;
        if (log_fd < 0)
            config_error("CAMSIM_LOG", path, "cannot move the descriptor above 2");
    }
}

void log_call(std::string_view device, std::string_view request, bool has_code, unsigned long code, long result,
              int err, std::string_view note)
{
    const bool late = fault_held_late();
    if (log_fd < 0)
        return;
    char head[160];
    char code_text[24] = "-";
    if (has_code)
        snprintf(code_text, sizeof code_text, "0x%08lx", code);
    const int n =
        snprintf(head, sizeof head, "%.*s %.*s %s %ld %s", static_cast<int>(device.size()), device.data(),
                 static_cast<int>(request.size()), request.data(), code_text, result, err ? errno_name(err) : "-");
    std::string line{head, static_cast<size_t>(n < 0 ? 0 : std::min<int>(n, sizeof head - 1))};
    if (!note.empty()) {
        line += ' ';
        line += note;
    }
    if (late)
        line += " late";
    line += '\n';
    // One write per line: processes that share the log do not interleave.
    const ssize_t ignored = write(log_fd, line.data(), line.size());
    (void)ignored;
}

}  // namespace camsim
