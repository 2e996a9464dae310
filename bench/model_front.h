// The camera model's HTTPS rows (bench/camera_model.cpp): the viewer's TLS
// runs on the host (bench/model_viewer.mjs, the certificate pinned), as a
// viewer's own machine decrypts, and hands the plain stream back to the
// viewer in the guest; the camera spends only its front's work. Here: where
// the viewer connects, the front's CPU time as the guest's kernel counts it,
// the handshakes, and the idle spinner that keeps the guest's clock honest
// while a packet is on the host.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

namespace fp_bench {

// The address of FP_MODEL_SERVER ("A.B.C.D:PORT"), else httpd's 127.0.0.1:80.
inline sockaddr_in model_server()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char *env = getenv("FP_MODEL_SERVER");
    if (!env)
        return a;
    const std::string text = env;
    const size_t colon = text.rfind(':');
    const long port = colon == std::string::npos ? 0 : strtol(text.c_str() + colon + 1, nullptr, 10);
    if (port < 1 || port > 65535 || inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
        fprintf(stderr, "fp_model: FP_MODEL_SERVER %s is not A.B.C.D:PORT\n", env);
        exit(2);
    }
    a.sin_port = htons(uint16_t(port));
    return a;
}

inline int connect_model_server()
{
    const sockaddr_in a = model_server();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        fprintf(stderr, "fp_model: connect to the server: %s\n", strerror(errno));
        exit(1);
    }
    return fd;
}

// The front's pid from FP_MODEL_FRONT_PID; 0 without.
inline long front_pid()
{
    const char *env = getenv("FP_MODEL_FRONT_PID");
    return env ? strtol(env, nullptr, 10) : 0;
}

// The fields of /proc/PID/stat after the command's name (field 3 is [0]); an
// empty string when the process is gone.
inline std::string stat_fields(long pid)
{
    char path[48], buf[1024];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *in = fopen(path, "r");
    const size_t n = in ? fread(buf, 1, sizeof buf - 1, in) : 0;
    if (in)
        fclose(in);
    buf[n] = '\0';
    const char *paren = strrchr(buf, ')');
    return paren && paren[1] ? std::string{paren + 2} : std::string{};
}

inline long long stat_field(const std::string &fields, int index)
{
    const char *p = fields.c_str();
    for (int i = 0; i < index && p; ++i)
        if ((p = strchr(p, ' ')))
            ++p;
    return p ? strtoll(p, nullptr, 10) : 0;
}

// The front's child that serves a connection: the newest child of the front.
inline long front_child(long front)
{
    long child = 0;
    if (DIR *d = opendir("/proc")) {
        while (const dirent *e = readdir(d)) {
            const long pid = strtol(e->d_name, nullptr, 10);
            if (pid > child && stat_field(stat_fields(pid), 1) == front)
                child = pid;
        }
        closedir(d);
    }
    return child;
}

// A process's time on the processor in ns, from the scheduler's own count.
inline int64_t run_ns(long pid)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/%ld/schedstat", pid);
    long long ns = -1;
    if (FILE *in = fopen(path, "r")) {
        if (fscanf(in, "%lld", &ns) != 1)
            ns = -1;
        fclose(in);
    }
    return ns;
}

// The front's and its reaped children's time on the processor, in clock ticks.
inline long long front_ticks(long front)
{
    const std::string f = stat_fields(front);
    return stat_field(f, 11) + stat_field(f, 12) + stat_field(f, 13) + stat_field(f, 14);
}

// Runs on the processor only when nothing else would: under -icount an idle
// guest's clock leaps to its next timer, so a packet on its way through the
// host would seem to take that long; busy, the clock moves by instructions.
[[noreturn]] inline void spin()
{
    sched_param p{};
    if (sched_setscheduler(0, SCHED_IDLE, &p) != 0) {
        perror("fp_model: SCHED_IDLE");
        exit(1);
    }
    for (;;)
        asm volatile("" ::: "memory");
}

inline int64_t guest_now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Asks the host's end for n handshakes; prints the front's processor time
// and the guest time per handshake, in ns.
inline int handshakes(long n)
{
    const long front = front_pid();
    if (!front) {
        fprintf(stderr, "fp_model: handshakes needs FP_MODEL_FRONT_PID\n");
        return 2;
    }
    const long long ticks = front_ticks(front);
    const int64_t t0 = guest_now_ns();
    const int fd = connect_model_server();
    const std::string ask = "HANDSHAKES " + std::to_string(n) + "\n";
    if (write(fd, ask.data(), ask.size()) != ssize_t(ask.size())) {
        perror("fp_model: write to the host's end");
        return 1;
    }
    char reply[64] = {};
    size_t got = 0;
    for (ssize_t k; got < sizeof reply - 1 && (k = read(fd, reply + got, sizeof reply - 1 - got)) > 0;)
        got += size_t(k);
    close(fd);
    const int64_t t1 = guest_now_ns();
    if (std::string_view{reply}.substr(0, 5) != "done ") {
        fprintf(stderr, "fp_model: the host's end did not do the handshakes: %s\n", reply);
        return 1;
    }
    // The front reaps each connection's child as it ends; a moment for the last.
    usleep(200000);
    const double per_tick_ns = 1e9 / double(sysconf(_SC_CLK_TCK));
    printf("%.0f %.0f\n", double(front_ticks(front) - ticks) * per_tick_ns / double(n), double(t1 - t0) / double(n));
    return 0;
}

}  // namespace fp_bench
