// ctest label: unit
#include <gtest/gtest.h>

#include <fcntl.h>

#include <set>

#include "akispsdk_shim.h"
#include "support/fake_isp_driver.h"

namespace {

// Runs the shim's ak_isp_ calls against a fake driver that records opens, closes and ioctls, and
// checks codes, pointers, results and errno. The two IspCodes tests only compare tables; the
// others use this fixture. They count opens from zero and expect the first call to open the
// device, though several tests end with it open, so they rely on the reset leaving the shim closed
// as well as clearing the fake.
class ShimTest : public testing::Test {
protected:
    void SetUp() override { fake_isp_reset(); }
    void TearDown() override { fake_isp_reset(); }
};

// A row has either a write or a read function; with neither, this would call a null pointer.
int issue(const DocumentedCommand &c, void *record)
{
    return c.write != nullptr ? c.write(record) : c.read(record);
}

TEST(IspCodes, DocumentedTableIsConsistent)
{
    // Both directions share one set, so a get and a set with the same low byte fail too.
    std::set<uint32_t> numbers;
    size_t writes = 0;
    for (const DocumentedCommand &c : documented_commands) {
        SCOPED_TRACE(c.name);
        // Codes follow Linux's ioctl layout: 0x40044902 splits into 0x40 (write), 0x04 (argument
        // size), 0x49 (type) and 0x02 (number).
        uint32_t top = c.write != nullptr ? 0x40 : 0x80;
        EXPECT_EQ(c.code >> 24, top);
        EXPECT_EQ(c.code >> 16 & 0xff, 0x04u);
        EXPECT_EQ(c.code >> 8 & 0xff, 0x49u);
        EXPECT_TRUE(numbers.insert(c.code & 0xff).second) << "number used twice";
        writes += c.write != nullptr;
    }
    EXPECT_EQ(writes, 44u);
    EXPECT_EQ(std::size(documented_commands) - writes, 49u);
}

TEST(IspCodes, CommandListMatchesDocumentedNames)
{
    // The loop looks up names in one direction only; without equal counts, a documented command
    // missing from the list would pass.
    ASSERT_EQ(isp_command_count, std::size(documented_commands));
    for (const IspCommand &c : isp_commands) {
        SCOPED_TRACE(c.name);
        const DocumentedCommand *doc = documented_by_name(c.name);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(c.code, doc->code);
        EXPECT_EQ(c.dir == IspDir::write, doc->write != nullptr);
    }
}

TEST_F(ShimTest, EveryFunctionIssuesItsDocumentedCode)
{
    uint8_t record[16384] = {};  // larger than any record the driver reads
    for (const DocumentedCommand &c : documented_commands) {
        SCOPED_TRACE(c.name);
        // Only the calls are cleared for each command; the open count runs on, so the check after
        // the loop covers the whole table.
        fake_isp.calls.clear();
        // This argument carries a pointer to a second buffer, which would be null in the zeroed
        // record.
        if (std::string_view(c.name) == "ak_isp_sensor_load_conf") {
            SensorScriptRef ref{1, record};
            EXPECT_EQ(c.write(&ref), 0);
        } else {
            EXPECT_EQ(issue(c, record), 0);
        }
        ASSERT_EQ(fake_isp.calls.size(), 1u);
        EXPECT_EQ(fake_isp.calls[0].code, c.code);
    }
    EXPECT_EQ(fake_isp.opens, 1);
}

TEST_F(ShimTest, SpotCheckedCodes)
{
    struct Case {
        int (*write)(const void *);
        int (*read)(void *);
        uint32_t code;
    };
    // Codes are written out here rather than taken from documented_commands, so a mistake made
    // alike in the table and a wrapper still shows.
    const Case cases[] = {
        {ak_isp_set_blc_attr, nullptr, 0x40044902},      {nullptr, ak_isp_get_blc_attr, 0x80044901},
        {ak_isp_set_isp_capturing, nullptr, 0x40044972}, {nullptr, ak_isp_get_work_scene, 0x8004497c},
        {ak_isp_set_rgb2yuv_attr, nullptr, 0x4004493f},  {nullptr, ak_isp_get_nr1_attr, 0x8004490b},
        {ak_isp_set_sensor_fps, nullptr, 0x4004497a},
    };
    uint8_t record[16384] = {};
    for (const Case &c : cases) {
        fake_isp.calls.clear();
        c.write != nullptr ? c.write(record) : c.read(record);
        ASSERT_EQ(fake_isp.calls.size(), 1u);
        EXPECT_EQ(fake_isp.calls[0].code, c.code);
        EXPECT_EQ(fake_isp.calls[0].arg, record) << "the pointer reaches the driver unchanged";
    }
}

TEST_F(ShimTest, NoDeviceMeansMinusOneWithoutIoctlAndRetriesTheOpen)
{
    fake_isp.present = false;
    uint8_t record[256] = {};
    EXPECT_EQ(ak_isp_sdk_init(), -1);
    EXPECT_EQ(ak_isp_fd(), -1);
    errno = 0;
    EXPECT_EQ(ak_isp_set_blc_attr(record), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ak_isp_get_ae_attr(record), -1);
    EXPECT_EQ(ak_isp_set_sdpc_attr(record), -1);
    EXPECT_EQ(ak_isp_get_sdpc_attr(record), -1);
    // Six calls, six opens: init, fd, the two commands and the sdpc pair, which needs the device
    // although it issues no ioctl.
    EXPECT_EQ(fake_isp.opens, 6) << "every call tries the open again";
    EXPECT_TRUE(fake_isp.calls.empty());

    // A failed open leaves nothing behind: once the device appears, the next command makes the
    // seventh open and goes through.
    fake_isp.present = true;
    EXPECT_EQ(ak_isp_set_blc_attr(record), 0);
    EXPECT_EQ(fake_isp.opens, 7);
    EXPECT_EQ(fake_isp.calls.size(), 1u);
}

TEST_F(ShimTest, FirstCommandOpensThenIssuesAndStaysOpen)
{
    uint8_t record[256] = {};
    EXPECT_EQ(ak_isp_set_lsc_attr(record), 0);
    EXPECT_EQ(ak_isp_get_lsc_attr(record), 0);
    EXPECT_EQ(fake_isp.events, (std::vector<std::string>{"open", "ioctl", "ioctl"}));
    EXPECT_EQ(fake_isp.open_flags, O_RDWR | O_CLOEXEC);
    EXPECT_EQ(ak_isp_fd(), fake_isp.fd);
    // Neither ak_isp_fd nor a repeated init opens the device again while it is open.
    EXPECT_EQ(ak_isp_sdk_init(), 0);
    EXPECT_EQ(fake_isp.opens, 1);
}

TEST_F(ShimTest, DriverResultPassesThroughUnchanged)
{
    uint8_t record[256] = {};
    // A positive and a negative value other than -1 show that the result is not reduced to 0 or
    // -1.
    fake_isp.ioctl_result = 7;
    EXPECT_EQ(ak_isp_get_ae_run_info(record), 7);
    fake_isp.ioctl_result = -5;
    EXPECT_EQ(ak_isp_set_blc_attr(record), -5);
}

TEST_F(ShimTest, InterruptedCommandIsNotRepeated)
{
    uint8_t record[256] = {};
    fake_isp.ioctl_errors = {EINTR};
    errno = 0;
    EXPECT_EQ(ak_isp_set_gb_attr(record), -1);
    EXPECT_EQ(errno, EINTR);
    // A retry would show as a second call; only the close in ak_isp_sdk_exit is tried again after
    // EINTR.
    EXPECT_EQ(fake_isp.calls.size(), 1u);
}

TEST_F(ShimTest, SdpcPairOpensButIssuesNothing)
{
    uint8_t record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ak_isp_set_sdpc_attr(record), 0);
    EXPECT_EQ(ak_isp_get_sdpc_attr(record), 0);
    EXPECT_EQ(fake_isp.opens, 1);
    EXPECT_TRUE(fake_isp.calls.empty());
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[7], 8);
}

TEST_F(ShimTest, ExitClosesOnceAndTheNextCallReopens)
{
    EXPECT_EQ(ak_isp_sdk_exit(), 0) << "closed module";
    EXPECT_EQ(fake_isp.closes, 0);
    EXPECT_EQ(ak_isp_sdk_init(), 0);
    EXPECT_EQ(ak_isp_sdk_exit(), 0);
    EXPECT_EQ(ak_isp_sdk_exit(), 0);
    EXPECT_EQ(fake_isp.closes, 1);
    // Asking for the descriptor is itself enough to reopen the device after an exit.
    EXPECT_EQ(ak_isp_fd(), fake_isp.fd);
    EXPECT_EQ(fake_isp.opens, 2);
}

TEST_F(ShimTest, ExitRetriesInterruptedCloseAndKeepsAFailedOne)
{
    ASSERT_EQ(ak_isp_sdk_init(), 0);
    fake_isp.close_errors = {EINTR, EINTR};
    EXPECT_EQ(ak_isp_sdk_exit(), 0);
    // Two interrupted tries and the one that succeeds.
    EXPECT_EQ(fake_isp.closes, 3);

    ASSERT_EQ(ak_isp_sdk_init(), 0);
    fake_isp.close_errors = {EIO};
    EXPECT_EQ(ak_isp_sdk_exit(), -1);
    // EIO is not retried: one more close makes four, and the descriptor is kept, so the next
    // command needs no third open.
    EXPECT_EQ(fake_isp.closes, 4);
    uint8_t record[256] = {};
    EXPECT_EQ(ak_isp_set_blc_attr(record), 0) << "still counted as open";
    EXPECT_EQ(fake_isp.opens, 2);
}

}  // namespace
