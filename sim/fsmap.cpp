#include "fsmap.h"

#include "config.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace camsim {

namespace {
// The camera's program keeps its files directly in these folders (the lock
// file in "/tmp", the tuning file in "/usr/local"), so only their direct
// entries move. Deeper paths stay the machine's: a checkout, a build tree or
// a scratch folder under /tmp is reached as it is, also by the programs that
// run on the simulated camera. "/proc/" and everything else stays too.
constexpr std::string_view mapped_folders[] = {"/tmp/", "/usr/local/"};

bool is_mapped(std::string_view p)
{
    for (std::string_view folder : mapped_folders)
        if (p.starts_with(folder) && p.size() > folder.size() && p.find('/', folder.size()) == std::string_view::npos)
            return true;
    return false;
}
}  // namespace

const char *map_path(const char *path, MappedPath &out)
{
    const std::string &root = config().root;
    if (root.empty() || !path)
        return path;
    const std::string_view p{path};
    if (!is_mapped(p))
        return path;
    if (root.size() + p.size() + 1 > sizeof out.buf) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(out.buf, root.data(), root.size());
    memcpy(out.buf + root.size(), p.data(), p.size() + 1);
    return out.buf;
}

}  // namespace camsim
