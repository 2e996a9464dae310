#include "atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool sync_folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Some file systems (FAT, as on a camera's card) refuse to sync a folder;
    // their rename is as good as it gets.
    const bool ok = fsync(fd) == 0 || errno == EINVAL;
    close(fd);
    return ok;
}

bool write_whole(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

bool write_file_atomic(const std::string &path, std::string_view text, mode_t mode)
{
    const std::string temp = path + ".new";
    // Whatever an earlier cut left at the temporary name goes, a link
    // included: the file is made new, with its own mode, never through one.
    if (unlink(temp.c_str()) != 0 && errno != ENOENT)
        return false;
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // The mode as asked, whatever the umask.
    bool ok = fchmod(fd, mode) == 0 && write_whole(fd, text) && fsync(fd) == 0;
    const int saved = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        errno = saved;
        return false;
    }
    return rename(temp.c_str(), path.c_str()) == 0 && sync_folder_of(path);
}

bool remove_synced(const std::string &path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return false;
    return sync_folder_of(path);
}
