#include "relay.h"

#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/net_sockets.h>

#include "clock.h"

namespace {

// One record's worth each way: what is held while the other side is slow,
// so a viewer who stops reading stalls the web server behind at once.
constexpr size_t relay_buffer_bytes = 16384;
// Each socket of the relay buffers this little in the kernel (which doubles
// it): enough for a stream over Wi-Fi, and a viewer who stops reading
// stalls the relay within a few pictures instead of after megabytes, so
// that the stall reaches the program, or the idle deadline ends it, soon.
// It also bounds the kernel's memory per connection.
constexpr int socket_buffer_bytes = 65536;
constexpr int connect_ms = 5000;

// The library's I/O on the non-blocking client socket.
int send_bytes(void *ctx, const unsigned char *buf, size_t len)
{
    const ssize_t n = send(*static_cast<int *>(ctx), buf, len, MSG_NOSIGNAL);
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    return errno == EPIPE || errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int recv_bytes(void *ctx, unsigned char *buf, size_t len)
{
    const ssize_t n = recv(*static_cast<int *>(ctx), buf, len, 0);
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}

bool wants_io(int r)
{
    return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE;
}

// Bytes read from one side and not yet written to the other.
struct Held {
    unsigned char data[relay_buffer_bytes];
    size_t len = 0;
    size_t off = 0;
};

struct Relay {
    mbedtls_ssl_context *ssl;
    int backend;
    Held up;    // viewer to web server
    Held down;  // web server to viewer
    bool viewer_done = false;
    bool server_done = false;
    bool failed = false;
};

bool handshake(mbedtls_ssl_context &ssl, int client, int handshake_ms)
{
    const int64_t deadline = monotonic_ms() + handshake_ms;
    for (;;) {
        const int r = mbedtls_ssl_handshake(&ssl);
        if (r == 0)
            return true;
        if (!wants_io(r))
            return false;  // the client's fault; nothing worth a line
        if (!wait_ready(client, r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, deadline))
            return false;
    }
}

// Viewer to web server. True when anything moved.
bool move_up(Relay &r)
{
    bool moved = false;
    if (!r.viewer_done && r.up.len == 0) {
        const int n = mbedtls_ssl_read(r.ssl, r.up.data, sizeof r.up.data);
        if (n > 0) {
            r.up.len = static_cast<size_t>(n);
            r.up.off = 0;
            moved = true;
        } else if (n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            r.viewer_done = moved = true;
            shutdown(r.backend, SHUT_WR);
        } else if (!wants_io(n)) {
            r.failed = true;
        }
    }
    if (r.up.len > 0) {
        const ssize_t n = send(r.backend, r.up.data + r.up.off, r.up.len - r.up.off, MSG_NOSIGNAL);
        if (n > 0) {
            r.up.off += static_cast<size_t>(n);
            if (r.up.off == r.up.len)
                r.up.len = 0;
            moved = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            r.failed = true;
        }
    }
    return moved;
}

// Web server to viewer. True when anything moved.
bool move_down(Relay &r)
{
    bool moved = false;
    if (!r.server_done && r.down.len == 0) {
        const ssize_t n = recv(r.backend, r.down.data, sizeof r.down.data, 0);
        if (n > 0) {
            r.down.len = static_cast<size_t>(n);
            r.down.off = 0;
            moved = true;
        } else if (n == 0) {
            r.server_done = moved = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            r.failed = true;
        }
    }
    if (r.down.len > 0) {
        const int n = mbedtls_ssl_write(r.ssl, r.down.data + r.down.off, r.down.len - r.down.off);
        if (n > 0) {
            r.down.off += static_cast<size_t>(n);
            if (r.down.off == r.down.len)
                r.down.len = 0;
            moved = true;
        } else if (!wants_io(n)) {
            r.failed = true;
        }
    }
    return moved;
}

// Waits for either side as the held bytes ask; false when the idle time
// passed without anything ready.
bool wait_either(Relay &r, int client, int64_t deadline)
{
    pollfd p[2] = {{client, 0, 0}, {r.backend, 0, 0}};
    if (!r.viewer_done && r.up.len == 0)
        p[0].events |= POLLIN;
    if (r.down.len > 0)
        p[0].events |= POLLOUT;
    if (r.up.len > 0)
        p[1].events |= POLLOUT;
    if (!r.server_done && r.down.len == 0)
        p[1].events |= POLLIN;
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            return false;
        const int n = poll(p, 2, static_cast<int>(left));
        if (n == 0 || (n < 0 && errno == EINTR))
            continue;
        // A viewer gone while nothing is read from it would wake every poll
        // at once until the idle deadline: nothing more can reach it.
        if ((p[0].revents & (POLLERR | POLLHUP)) && !(p[0].events & POLLIN))
            r.failed = true;
        return true;
    }
}

// Relays until an end; true when it was an orderly one.
bool relay(Relay &r, int client, int idle_ms)
{
    int64_t deadline = monotonic_ms() + idle_ms;
    for (;;) {
        const bool moved = move_up(r) | move_down(r);
        if (r.failed)
            return false;
        if (r.server_done && r.down.len == 0)
            return true;
        // Decrypted bytes the library still holds are ready without the socket.
        const bool pending = !r.viewer_done && r.up.len == 0 && mbedtls_ssl_check_pending(r.ssl);
        if (moved || pending) {
            deadline = monotonic_ms() + idle_ms;
            continue;
        }
        if (!wait_either(r, client, deadline))
            return true;  // idle: the end the deadline gives
        if (r.failed)
            return false;
    }
}

}  // namespace

int relay_client(TlsServer &s, int client, const Endpoint &to, const RelayBounds &bounds)
{
    mbedtls_ssl_context ssl;
    mbedtls_ssl_init(&ssl);
    if (mbedtls_ssl_setup(&ssl, &s.conf) != 0)
        return 1;
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &socket_buffer_bytes, sizeof socket_buffer_bytes);
    mbedtls_ssl_set_bio(&ssl, &client, send_bytes, recv_bytes, nullptr);
    if (!handshake(ssl, client, bounds.handshake_ms))
        return 0;
    // Only now does the web server hear of the client.
    const int backend = connect_to(to, connect_ms);
    if (backend < 0) {
        std::perror("framepusher-tls: connecting to the web server");
        mbedtls_ssl_close_notify(&ssl);
        return 1;
    }
    setsockopt(backend, SOL_SOCKET, SO_RCVBUF, &socket_buffer_bytes, sizeof socket_buffer_bytes);
    static Relay r;  // one connection per process; its buffers stay off the stack
    r.ssl = &ssl;
    r.backend = backend;
    const bool orderly = relay(r, client, bounds.idle_ms);
    if (orderly)
        mbedtls_ssl_close_notify(&ssl);
    close(backend);
    mbedtls_ssl_free(&ssl);
    return 0;
}
