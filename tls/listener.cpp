#include "listener.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "plain_port.h"
#include "relay.h"

namespace {

struct Port {
    int fd = -1;
    bool tls = true;
    std::vector<pid_t> children;
    bool full = false;  // at its maximum: said once, until it is not
};

// Only wakes the poll below: installed without SA_RESTART.
void on_child(int /*signal*/) {}

void reap(std::vector<Port> &ports)
{
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)
        for (auto &p : ports)
            std::erase(p.children, pid);
}

// The child's whole life: one connection.
[[noreturn]] void serve_child(TlsServer &s, const FrontOptions &o, std::vector<Port> &ports, const Port &port,
                              int client, const Endpoint &to, uint16_t https_port)
{
    // A front that is stopped takes its connections with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGCHLD, SIG_DFL);
    for (const auto &p : ports)
        close(p.fd);
    int status = 1;
    if (!port.tls)
        status = answer_plain(client, https_port, o.handshake_s * 1000);
    else if (tls_server_fork_random(s) == 0)
        status = relay_client(s, client, to, {o.handshake_s * 1000, o.idle_s * 1000});
    _exit(status);
}

void accept_all(TlsServer &s, const FrontOptions &o, std::vector<Port> &ports, Port &port, const Endpoint &to,
                uint16_t https_port)
{
    reap(ports);
    for (;;) {
        const int client = accept4(port.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0)
            return;  // none left (EAGAIN), or one that went before it was taken
        if (port.children.size() >= static_cast<size_t>(o.max_connections)) {
            close(client);
            if (!port.full)
                std::fprintf(stderr, "framepusher-tls: %d connections at once on the %s port: new ones are closed\n",
                             o.max_connections, port.tls ? "HTTPS" : "HTTP");
            port.full = true;
            continue;
        }
        port.full = false;
        const pid_t pid = fork();
        if (pid == 0)
            serve_child(s, o, ports, port, client, to, https_port);
        if (pid < 0)
            std::perror("framepusher-tls: fork");
        else
            port.children.push_back(pid);
        close(client);
    }
}

}  // namespace

int run_front(TlsServer &s, const FrontOptions &o, const Endpoint &listen, const Endpoint &to, const Endpoint *redirect)
{
    std::vector<Port> ports(redirect ? 2 : 1);
    ports[0].fd = listen_on(listen);
    if (redirect) {
        ports[1].fd = listen_on(*redirect);
        ports[1].tls = false;
    }
    for (const auto &p : ports)
        if (p.fd < 0) {
            std::perror(p.tls ? "framepusher-tls: listening on --listen" : "framepusher-tls: listening on --redirect");
            return 1;
        }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_child;
    sigaction(SIGCHLD, &sa, nullptr);
    const uint16_t https_port = endpoint_port(listen);
    std::fprintf(stderr, "framepusher-tls: HTTPS on %s:%u to %s:%u\n", endpoint_host(listen).c_str(), https_port,
                 endpoint_host(to).c_str(), endpoint_port(to));
    std::vector<pollfd> fds(ports.size());
    for (size_t i = 0; i < ports.size(); ++i)
        fds[i] = {ports[i].fd, POLLIN, 0};
    for (;;) {
        // The timeout only bounds a child's end that came just before the poll.
        const int n = poll(fds.data(), fds.size(), 1000);
        const int poll_errno = errno;
        reap(ports);
        if (n < 0 && poll_errno != EINTR) {
            errno = poll_errno;
            std::perror("framepusher-tls: poll");
            return 1;
        }
        for (size_t i = 0; n > 0 && i < ports.size(); ++i)
            if (fds[i].revents & POLLIN)
                accept_all(s, o, ports, ports[i], to, https_port);
    }
}
