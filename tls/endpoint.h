// Numeric socket addresses from "ADDR:PORT" text, and the few socket calls
// the front makes on them. Only numbers: the tarball's programs are static,
// and a static program cannot load the C library's name services.
#pragma once

#include <stdint.h>
#include <string>
#include <string_view>
#include <sys/socket.h>

struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// "192.168.1.5:443" or "[2001:db8::5]:443" (no zone, no name); false when
// the text is none of them or the port is not 1 to 65535.
bool parse_endpoint(std::string_view text, Endpoint &out);

uint16_t endpoint_port(const Endpoint &e);

// The address alone as a URL's host: "192.168.1.5" or "[2001:db8::5]".
std::string endpoint_host(const Endpoint &e);

// A listening socket (close on exec, non-blocking, address reused), or -1
// with errno set.
int listen_on(const Endpoint &e);

// A connected non-blocking socket, or -1 with errno set; the connection is
// made within `timeout_ms`.
int connect_to(const Endpoint &e, int timeout_ms);

// The local address of a connected socket as a URL's host, "" when unknown.
std::string local_host(int fd);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or has ended, at
// most until `deadline_ms` of the monotonic clock; false when it passed.
bool wait_ready(int fd, short events, int64_t deadline_ms);
