#include "faults.h"

#include "config.h"
#include "devices.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <time.h>
#include <string>
#include <utility>
#include <vector>

namespace camsim {

namespace {

// NAME:late holds the call this long before it goes on: many frame periods,
// yet within the program's bound on a wait for the camera (4 s), so that the
// frame is late, not lost. NAME:never holds it until a signal ends it.
constexpr int late_call_s = 3;
constexpr int fault_late = 2;   // private to this file: fault_hit waits, then goes on
constexpr int fault_never = 4;  // the same, with no end of its own

struct FaultRule {
    std::string name;
    int result = -EIO;      // -errno, fault_short_read, fault_late or fault_never
    unsigned long nth = 0;  // 0: every call
    unsigned long seen = 0;
};

std::mutex fault_mutex;
std::vector<FaultRule> rules;
thread_local bool held_late = false;

constexpr const char *fault_syntax =
    "expected a comma-separated list of NAME[:ERRNO][@N], e.g. VIDIOC_DQBUF:EINTR@3 (or :late, :never; :short for "
    "read, :index for VIDIOC_DQBUF)";

[[noreturn]] void bad(std::string_view list)
{
    config_error("CAMSIM_FAIL", list, fault_syntax);
}

FaultRule parse_rule(std::string_view item, std::string_view list)
{
    FaultRule r;
    if (const size_t at = item.rfind('@'); at != std::string_view::npos) {
        const std::string_view n = item.substr(at + 1);
        auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), r.nth);
        if (ec != std::errc{} || end != n.data() + n.size() || r.nth == 0)
            bad(list);
        item = item.substr(0, at);
    }
    // Device opens carry the path in the name: "open:/dev/video0:ENOENT".
    const size_t from = item.starts_with("open:") ? 5 : 0;
    const size_t colon = item.find(':', from);
    r.name = std::string{item.substr(0, colon)};
    if (!is_fault_name(r.name))
        bad(list);
    if (colon != std::string_view::npos) {
        const std::string_view e = item.substr(colon + 1);
        if (r.name == "read" && e == "short")
            r.result = fault_short_read;
        else if (r.name == "VIDIOC_DQBUF" && e == "index")
            r.result = fault_bad_index;
        else if (e == "late")
            r.result = fault_late;
        else if (e == "never")
            r.result = fault_never;
        else if (const int err = errno_from_name(e); err > 0)
            r.result = -err;
        else
            bad(list);
    }
    return r;
}

}  // namespace

int errno_from_name(std::string_view name)
{
    for (int e = 1; e < 200; ++e)
        if (const char *n = strerrorname_np(e); n && name == n)
            return e;
    return 0;
}

const char *errno_name(int err)
{
    const char *n = strerrorname_np(err);
    return n ? n : "E?";
}

void faults_init(std::string_view list)
{
    std::vector<FaultRule> parsed;
    size_t pos = 0;
    while (pos <= list.size() && !list.empty()) {
        const size_t comma = std::min(list.find(',', pos), list.size());
        const std::string_view item = list.substr(pos, comma - pos);
        if (item.empty())
            bad(list);
        parsed.push_back(parse_rule(item, list));
        pos = comma + 1;
    }
    std::lock_guard lock{fault_mutex};
    rules = std::move(parsed);
}

namespace {

// As a driver's blocking call waits: a signal ends the wait with EINTR.
// Never: a day at a time until a signal comes.
int wait_late(bool never)
{
    for (;;) {
        timespec left{never ? 86400 : late_call_s, 0};
        if (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR)
            return -EINTR;
        if (!never)
            return 0;
    }
}

}  // namespace

int fault_hit(std::string_view name)
{
    int result = 0;
    {
        std::lock_guard lock{fault_mutex};
        for (FaultRule &r : rules) {
            if (r.name != name)
                continue;
            ++r.seen;
            if (result == 0 && (r.nth == 0 || r.nth == r.seen))
                result = r.result;
        }
    }
    held_late = result == fault_late || result == fault_never;
    return held_late ? wait_late(result == fault_never) : result;
}

bool fault_held_late()
{
    return std::exchange(held_late, false);
}

}  // namespace camsim
