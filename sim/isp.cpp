// The ISP driver "/dev/isp_char": every command of the command family is
// known; a write command's record is copied in the way a driver copies it
// from the caller, so that an over-read shows up in the caller's process.
#include "devices.h"

#include "akispsdk_shim.h"
#include "isp_blocks.h"
#include "isp_device.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace camsim {

namespace {

// No real script comes near this; a larger count is a caller's error.
constexpr uint32_t max_script_words = 1u << 16;

// The setter whose record a read command returns: "get" becomes "set".
constexpr int partner_of(size_t i)
{
    const std::string_view name = isp_commands[i].name;
    const size_t at = name.find("_get_");
    if (at == std::string_view::npos)
        return -1;
    for (size_t j = 0; j < isp_command_count; ++j) {
        const std::string_view other = isp_commands[j].name;
        if (other.size() == name.size() && other.substr(0, at) == name.substr(0, at) &&
            other.substr(at, 5) == "_set_" && other.substr(at + 5) == name.substr(at + 5))
            return static_cast<int>(j);
    }
    return -1;
}

int sim_isp_command(const RequestRow &row, int, void *arg, std::string &note);

struct IspTables {
    std::array<RequestRow, isp_command_count> rows{};
    std::array<size_t, isp_command_count> record_size{};
    std::array<int, isp_command_count> partner{};
};

constexpr IspTables make_tables()
{
    IspTables t;
    for (size_t i = 0; i < isp_command_count; ++i) {
        t.rows[i] = {isp_commands[i].code, isp_commands[i].name, sim_isp_command};
        t.partner[i] = isp_commands[i].dir == IspDir::read ? partner_of(i) : -1;
        // A read command returns the record that its setter takes.
        t.record_size[i] = isp_commands[i].dir == IspDir::write ? isp_catalog::driver_copy_bytes(isp_commands[i].name)
                           : t.partner[i] >= 0 ? isp_catalog::driver_copy_bytes(isp_commands[t.partner[i]].name)
                                               : isp_code_size_bytes;
    }
    return t;
}

constexpr IspTables tables = make_tables();
static_assert(tables.partner[2] == 1);  // sensor_get_reg answers with sensor_set_reg's record

std::mutex isp_mutex;
std::array<std::vector<uint8_t>, isp_command_count> last_set;

void append_hex(std::string &out, const uint8_t *p, size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    out.reserve(out.size() + 2 * n);
    for (size_t k = 0; k < n; ++k) {
        out += digits[p[k] >> 4];
        out += digits[p[k] & 15];
    }
}

int load_conf(const void *arg, std::vector<uint8_t> &record, std::string &note)
{
    SensorScriptRef ref;
    memcpy(&ref, arg, sizeof ref);
    if (ref.words > max_script_words)
        return -EINVAL;
    if (!ref.script && ref.words)
        return -EFAULT;
    record.resize(size_t{ref.words} * 4);
    if (!record.empty())
        memcpy(record.data(), ref.script, record.size());
    note = "words=" + std::to_string(ref.words) + " data=";
    append_hex(note, record.data(), record.size());
    return 0;
}

int sim_isp_command(const RequestRow &row, int, void *arg, std::string &note)
{
    const size_t i = static_cast<size_t>(&row - tables.rows.data());
    std::vector<uint8_t> record;
    if (isp_commands[i].dir == IspDir::read) {
        std::lock_guard lock{isp_mutex};
        const size_t n = tables.record_size[i];
        const int p = tables.partner[i];
        const std::vector<uint8_t> *saved = p >= 0 ? &last_set[static_cast<size_t>(p)] : nullptr;
        memset(arg, 0, n);
        if (saved && !saved->empty())
            memcpy(arg, saved->data(), std::min(n, saved->size()));
        return 0;
    }
    if (i == 0) {
        if (int rc = load_conf(arg, record, note); rc < 0)
            return rc;
    } else {
        record.resize(tables.record_size[i]);
        memcpy(record.data(), arg, record.size());
        note = "data=";
        append_hex(note, record.data(), record.size());
    }
    std::lock_guard lock{isp_mutex};
    last_set[i] = std::move(record);
    return 0;
}

static_assert(std::string_view{isp_commands[0].name} == "ak_isp_sensor_load_conf");

}  // namespace

std::span<const RequestRow> isp_requests()
{
    return tables.rows;
}

}  // namespace camsim
