// ctest label: sim
// The simulated camera stands in for a chosen subset of its three devices
// (CAMSIM_DEVICES) and leaves the others to the kernel. The kernel's side is
// real: in a mount namespace of the test's own, "/dev" is a small folder
// whose "video0", "ion" and "isp_char" are plain files, so a call that
// reaches the kernel gets a plain file's answers (its bytes from read,
// ENOTTY from ioctl), which no simulated device gives.
#include "support/run.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sstream>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

constexpr int run_limit_ms = 120'000;

// "fd=12" becomes "fd=#": descriptor numbers depend on the run. (Plain
// string work: std::regex trips the sanitizer build's warnings.)
std::string without_fd_numbers(std::string line)
{
    for (size_t at = line.find("fd="); at != std::string::npos; at = line.find("fd=", at + 3)) {
        const size_t from = at + 3;
        size_t end = from;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9')
            ++end;
        if (end > from)
            line.replace(from, end - from, "#");
    }
    return line;
}

// Makes the namespace's "/dev" (the machine's null, zero and random devices
// bound in), then runs the rest of the command line in it.
constexpr const char *make_dev = R"(set -e
d=$1; shift
mount -t tmpfs tmpfs "$d"
for n in null zero random urandom; do touch "$d/$n"; mount --bind "/dev/$n" "$d/$n"; done
printf 'kernel video0' >"$d/video0"
printf 'kernel ion' >"$d/ion"
printf 'kernel isp_char' >"$d/isp_char"
mount --bind "$d" /dev
exec "$@")";

class CamsimDevices : public testing::Test {
protected:
    void SetUp() override
    {
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        dir = fp_test::build_file(std::string{"camsim_devices_test.d/"} + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir + "/dev");
        fp_test::RunOptions o;
        o.timeout_ms = run_limit_ms;
        const fp_test::RunResult r = fp_test::run("unshare", {"-rm", "--propagation", "private", "true"}, o);
        if (!r.exited(0))
            GTEST_SKIP() << "no mount namespace for the test here: " << r.err_tail(200);
    }

    // The client's lines, run with the simulated camera in the namespace.
    std::vector<std::string> client(const std::vector<std::string> &steps, std::vector<std::string> env) const
    {
        const std::string client = fp_test::build_file("camsim_client");
        std::vector<std::string> inner = fp_test::command_line(client, steps, true);
        if (inner.front() == client)  // not emulated: the preload goes in the environment
            inner.insert(inner.begin(), {"/usr/bin/env", "LD_PRELOAD=" + fp_test::camsim_preload()});
        std::vector<std::string> args{"-rm", "--propagation", "private", "/bin/sh", "-c", make_dev, "sh", dir + "/dev"};
        args.insert(args.end(), inner.begin(), inner.end());
        env.push_back("CAMSIM_LOG=" + dir + "/camsim.log");
        fp_test::RunOptions o;
        o.env = env;
        o.timeout_ms = run_limit_ms;
        const fp_test::RunResult r = fp_test::run("unshare", args, o);
        EXPECT_TRUE(r.exited(0)) << "status " << r.status << "\n" << r.err_tail();
        std::vector<std::string> lines;
        std::istringstream in{r.out};
        // Descriptor numbers and the frame's band depend on the run. Under
        // the emulator the kernel's ENOTTY for a request it does not know on
        // a plain file is the emulator's ENOSYS.
        const bool emulated = !std::string_view{FP_EMULATOR}.empty();
        for (std::string line; std::getline(in, line);) {
            line = without_fd_numbers(line.substr(0, line.find(" band=")));
            if (emulated && line.ends_with(" ENOSYS"))
                line.replace(line.size() - 6, 6, "ENOTTY");
            lines.push_back(line);
        }
        return lines;
    }

    std::string dir;
};

std::string code(unsigned long request)
{
    return "0x" + (std::ostringstream{} << std::hex << static_cast<uint32_t>(request)).str();
}

TEST_F(CamsimDevices, EachDeviceIsSimulatedOrTheKernelsOwnAsChosen)
{
    const std::string querycap = "ioctl=video:" + code(VIDIOC_QUERYCAP);
    const std::string enotty = "ioctl error " + code(VIDIOC_QUERYCAP) + " ENOTTY";
    const std::string ion_kernel = "ion error ION_IOC_ALLOC ENOTTY";
    struct Case {
        const char *devices;  // CAMSIM_DEVICES, or null for unset
        std::vector<std::string> env;
        std::vector<std::string> want;
    };
    // "read n=13" is the kernel's file ("kernel video0"); the simulated
    // device offers streaming only and refuses read. ION_IOC_ALLOC hands out
    // 24 MiB only from the simulated allocator.
    const Case cases[] = {
        {nullptr, {}, {"video fd=# cloexec=0", "ioctl ok", "read error read EINVAL"}},
        {"video,ion,isp", {}, {"video fd=# cloexec=0", "ioctl ok", "read error read EINVAL"}},
        {"ion,isp", {}, {"video fd=# cloexec=0", enotty, "read n=13"}},
        {"ion", {}, {"video fd=# cloexec=0", enotty, "read n=13"}},
        {"none", {}, {"video fd=# cloexec=0", enotty, "read n=13"}},
        // Watched for its rewrites, the kernel's device still answers for itself.
        {"ion,isp", {"CAMSIM_CAPS=stream", "CAMSIM_REAL_STRIDE=camera"}, {"video fd=# cloexec=0", enotty, "read n=13"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.devices ? c.devices : "(unset)");
        std::vector<std::string> env = c.env;
        if (c.devices)
            env.push_back(std::string{"CAMSIM_DEVICES="} + c.devices);
        EXPECT_EQ(client({"video", querycap, "read=100"}, env), c.want);
    }
    const std::string isp_ok = "isp ak_isp_get_raw_hist_attr ok";
    const std::string isp_kernel = "isp error ak_isp_get_raw_hist_attr ENOTTY";
    const struct {
        const char *devices;
        std::string ion, isp;
    } others[] = {
        {"video,ion,isp", "ion len=25165824", isp_ok},
        {"video,isp", ion_kernel, isp_ok},
        {"video,ion", "ion len=25165824", isp_kernel},
        {"video", ion_kernel, isp_kernel},
    };
    for (const auto &c : others) {
        SCOPED_TRACE(c.devices);
        const std::vector<std::string> lines =
            client({"ion", "ispdev", "isp=ak_isp_get_raw_hist_attr:4"}, {std::string{"CAMSIM_DEVICES="} + c.devices});
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0].substr(0, c.ion.size()), c.ion);
        EXPECT_EQ(lines[1], "isp fd=# cloexec=1");
        EXPECT_EQ(lines[2].substr(0, c.isp.size()), c.isp);
    }
}

TEST_F(CamsimDevices, OnlySimulatedDevicesAreLogged)
{
    client({"video", "ion", "ispdev", "close=video"}, {"CAMSIM_DEVICES=ion"});
    std::ifstream in{dir + "/camsim.log"};
    std::vector<std::string> devices;
    for (std::string line; std::getline(in, line);)
        devices.push_back(line.substr(0, line.find(' ')));
    // open, ION_IOC_ALLOC, ION_IOC_MAP, mmap of the pool, close: nothing of
    // the kernel's "/dev/video0" and "/dev/isp_char".
    EXPECT_EQ(devices, std::vector<std::string>(5, "ion"));
}

}  // namespace
