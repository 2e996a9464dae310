// The call log (CAMSIM_LOG): one line per device open, close and request.
#pragma once

#include <string_view>

namespace camsim {

void log_open_file(const char *path);

// `code` is printed in hex, or "-" when `has_code` is false; `result` is
// the value returned to the caller and `err` its errno (0 on success).
void log_call(std::string_view device, std::string_view request, bool has_code, unsigned long code, long result,
              int err, std::string_view note);

}  // namespace camsim
