// The ISP command API: each command of "/dev/isp_char" issued on the driver's descriptor.
#include "akispsdk_shim.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr const char isp_device_path[] = "/dev/isp_char";

// One descriptor per process, used from the one thread; negative means closed.
int g_fd_isp = -1;

int ensure_isp_fd()
{
    if (g_fd_isp >= 0)
        return 0;
    int fd = open(isp_device_path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    g_fd_isp = fd;
    return 0;
}

// Issued once: an interrupted command is the caller's to repeat, not ours.
int do_isp_ioctl(uint32_t code, const void *attr)
{
    if (ensure_isp_fd() != 0)
        return -1;
    return ioctl(g_fd_isp, code, const_cast<void *>(attr));
}

constexpr bool count_is(IspDir dir, uint32_t expected)
{
    uint32_t n = 0;
    for (const IspCommand &c : isp_commands)
        n += c.dir == dir;
    return n == expected;
}

constexpr bool numbers_unique()
{
    for (uint32_t i = 0; i < isp_command_count; ++i)
        for (uint32_t j = i + 1; j < isp_command_count; ++j)
            if ((isp_commands[i].code & 0xff) == (isp_commands[j].code & 0xff))
                return false;
    return true;
}

constexpr bool top_bytes_match_direction()
{
    for (const IspCommand &c : isp_commands) {
        uint32_t top = c.dir == IspDir::write ? 0x40 : 0x80;
        if (c.code >> 24 != top || (c.code >> 16 & 0xff) != 0x04 || (c.code >> 8 & 0xff) != 0x49)
            return false;
    }
    return true;
}

constexpr uint32_t code_of(std::string_view name)
{
    for (const IspCommand &c : isp_commands)
        if (name == c.name)
            return c.code;
    return 0;
}

static_assert(count_is(IspDir::write, 44) && count_is(IspDir::read, 49));
static_assert(numbers_unique());
static_assert(top_bytes_match_direction());
static_assert(code_of("ak_isp_set_blc_attr") == 0x40044902);
static_assert(code_of("ak_isp_get_blc_attr") == 0x80044901);
static_assert(code_of("ak_isp_set_isp_capturing") == 0x40044972);

}  // namespace

#define AK_ISP_DEFINE(name, dir, number)                         \
    int name(AK_ISP_RECORD_##dir attr)                           \
    {                                                            \
        return do_isp_ioctl(isp_ioc(IspDir::dir, number), attr); \
    }
AK_ISP_COMMANDS(AK_ISP_DEFINE)
#undef AK_ISP_DEFINE

// The driver has no command for this pair; the record is left as it is.
int ak_isp_set_sdpc_attr(const void *)
{
    return ensure_isp_fd();
}

int ak_isp_get_sdpc_attr(void *)
{
    return ensure_isp_fd();
}

int ak_isp_sdk_init()
{
    return ensure_isp_fd();
}

int ak_isp_fd()
{
    return ensure_isp_fd() == 0 ? g_fd_isp : -1;
}

int ak_isp_sdk_exit()
{
    if (g_fd_isp < 0)
        return 0;
    int rc;
    do {
        rc = close(g_fd_isp);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return -1;
    g_fd_isp = -1;
    return 0;
}
