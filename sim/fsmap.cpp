#include "fsmap.h"

#include "config.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace camsim {

namespace {
// Only these trees move; "/proc/" and everything else stays the machine's.
constexpr std::string_view mapped_prefixes[] = {"/tmp/", "/usr/local/"};
}

const char* map_path(const char* path, MappedPath& out)
{
    const std::string& root = config().root;
    if (root.empty() || !path)
        return path;
    const std::string_view p{path};
    for (std::string_view prefix : mapped_prefixes) {
        if (!p.starts_with(prefix))
            continue;
        if (root.size() + p.size() + 1 > sizeof out.buf) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        memcpy(out.buf, root.data(), root.size());
        memcpy(out.buf + root.size(), p.data(), p.size() + 1);
        return out.buf;
    }
    return path;
}

} // namespace camsim
