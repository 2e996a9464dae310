#include "endpoint.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "clock.h"

namespace {

bool parse_port(std::string_view text, uint16_t &port)
{
    if (text.empty() || text.size() > 5)
        return false;
    uint32_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v == 0 || v > 65535)
        return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// inet_pton wants a terminated string; an address is short.
bool parse_address(std::string_view text, int family, void *out)
{
    char buf[INET6_ADDRSTRLEN];
    if (text.empty() || text.size() >= sizeof buf)
        return false;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return inet_pton(family, buf, out) == 1;
}

std::string host_of(const sockaddr_storage &ss)
{
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(ss);
        inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
        return buf;
    }
    if (ss.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(ss);
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
            inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
            return buf;
        }
        inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
        return std::string("[") + buf + "]";
    }
    return "";
}

}  // namespace

bool parse_endpoint(std::string_view text, Endpoint &out)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view host = text.substr(0, colon);
    uint16_t port = 0;
    if (!parse_port(text.substr(colon + 1), port))
        return false;
    out = Endpoint{};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto &a = reinterpret_cast<sockaddr_in6 &>(out.addr);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        out.len = sizeof a;
        return parse_address(host.substr(1, host.size() - 2), AF_INET6, &a.sin6_addr);
    }
    auto &a = reinterpret_cast<sockaddr_in &>(out.addr);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    out.len = sizeof a;
    return parse_address(host, AF_INET, &a.sin_addr);
}

uint16_t endpoint_port(const Endpoint &e)
{
    if (e.addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(e.addr).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in &>(e.addr).sin_port);
}

std::string endpoint_host(const Endpoint &e)
{
    return host_of(e.addr);
}

int listen_on(const Endpoint &e)
{
    const int fd = socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&e.addr), e.len) != 0 || listen(fd, 128) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int connect_to(const Endpoint &e, int timeout_ms)
{
    const int fd = socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int err = 0;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&e.addr), e.len) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            socklen_t len = sizeof err;
            if (poll(&p, 1, timeout_ms) != 1)
                err = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::string local_host(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return "";
    return host_of(ss);
}

bool wait_ready(int fd, short events, int64_t deadline_ms)
{
    for (;;) {
        const int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return true;  // the call that follows meets the fault itself
    }
}
