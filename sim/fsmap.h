// The file-system root (CAMSIM_ROOT): entries directly in "/tmp/" and
// "/usr/local/" resolve inside it; deeper paths stay the machine's.
#pragma once

#include <climits>
#include <cstddef>

namespace camsim {

struct MappedPath {
    char buf[PATH_MAX];
};

// The path to use for `path`: `path` itself, or its place under the root in
// `out`. Null (errno ENAMETOOLONG) when the mapped path does not fit.
const char *map_path(const char *path, MappedPath &out);

}  // namespace camsim
