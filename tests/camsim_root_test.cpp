// ctest label: sim
// The simulated camera's file-system root moves only the entries directly in
// "/tmp/" and "/usr/local/", where the camera's program keeps its files; a
// folder deeper under /tmp (a checkout, a build, a test's scratch folder) is
// reached as it is.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> client_lines(const std::vector<std::string> &steps, const std::string &root)
{
    fp_test::RunOptions o;
    o.env = {"CAMSIM_ROOT=" + root};
    o.camsim = true;
    o.timeout_ms = 60000;
    fp_test::RunResult r = fp_test::run(fp_test::build_file("camsim_client"), steps, o);
    EXPECT_TRUE(r.exited(0)) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

TEST(CamsimRoot, MovesOnlyDirectEntriesOfTmpAndUsrLocal)
{
    fp_test::TempDir scratch("fp_camsim_root");  // itself under /tmp
    const std::string root = scratch.file("root");
    fs::create_directories(root + "/tmp");
    fs::create_directories(root + "/usr/local");
    std::ofstream(scratch.file("frames.yuv")) << "machine";
    std::ofstream(root + "/usr/local/camsim_probe.conf") << "tuning";
    const std::string probe = "camsim_root_probe_" + std::to_string(getpid());

    const std::vector<std::string> steps = {
        "fopen=" + scratch.file("frames.yuv"),  // deeper under /tmp: the machine's
        "fopen=/usr/local/camsim_probe.conf",   // direct entry: inside the root
        "write=/tmp/" + probe + ":12",          // direct entry: inside the root
        "stat=" + root + "/tmp/" + probe,       // the root itself, reached as it is
    };
    const std::vector<std::string> out = client_lines(steps, root);
    ASSERT_EQ(out.size(), steps.size());
    EXPECT_EQ(out[0], "fopen text=machine");
    EXPECT_EQ(out[1], "fopen text=tuning");
    EXPECT_EQ(out[2], "write n=2");
    EXPECT_EQ(out[3].rfind("stat size=2", 0), 0u) << out[3];
    EXPECT_FALSE(fs::exists("/tmp/" + probe));
}

}  // namespace
