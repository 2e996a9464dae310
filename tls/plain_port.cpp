/*
 * Answers one plain HTTP connection: reads the request head, sends the response built from it,
 * then closes its sending side and discards what the client still sends. All three steps wait
 * against one deadline. The client socket is not closed here.
 */
#include "plain_port.h"

#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "clock.h"
#include "endpoint.h"
#include "redirect.h"

namespace {

// What came before the deadline, the head's end or the size limit.
std::string read_head(int client, int64_t deadline)
{
    std::string head;
    char buf[1024];
    while (head.size() < redirect_request_max_bytes && !request_head_complete(head)) {
        if (!wait_ready(client, POLLIN, deadline))
            break;
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        head.append(buf, static_cast<size_t>(n));
    }
    // The last read can overshoot the limit: 4095 bytes held plus a full buffer of 1024 make 5119,
    // cut back to 4096.
    if (head.size() > redirect_request_max_bytes)
        head.resize(redirect_request_max_bytes);
    return head;
}

bool write_all(int client, const std::string &text, int64_t deadline)
{
    size_t off = 0;
    while (off < text.size()) {
        // Sending is tried first and waited for only when the socket is full. A partial send moves
        // off forward, and MSG_NOSIGNAL turns a vanished client into an error return instead of a
        // fatal SIGPIPE.
        const ssize_t n = send(client, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_ready(client, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Closing with unread bytes would reset the connection and could take the
// answer with it: the rest of the request is read and dropped first.
void drain(int client, int64_t deadline)
{
    char buf[1024];
    while (wait_ready(client, POLLIN, deadline)) {
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
    }
}

}  // namespace

int answer_plain(int client, uint16_t https_port, int deadline_ms)
{
    const int64_t deadline = monotonic_ms() + deadline_ms;
    const std::string head = read_head(client, deadline);
    // A client that sent nothing gets no answer, while an incomplete head is still passed on to
    // redirect_response.
    if (head.empty())
        return 0;
    if (!write_all(client, redirect_response(head, local_host(client), https_port), deadline))
        return 0;
    // Ends the answer while reading stays possible, so it must come after the write and before the
    // drain.
    shutdown(client, SHUT_WR);
    drain(client, deadline);
    return 0;
}
