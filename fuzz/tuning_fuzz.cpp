// Coverage-guided fuzzing of the tuning-file path: the container parser and
// the application of pack 0, as capture set-up runs them, with the ISP
// driver replaced by the recording driver of the tests. That driver reads
// every write command's record in full, as the simulated and the real driver
// copy it in, so a record that runs past its bytes is an AddressSanitizer
// report here.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "support/fake_isp_driver.h"
#include "isp_device.h"
#include "parse_conf.h"

namespace {

// The pack application reads a path; the input lives in one memory file,
// reached through /proc, rewritten for every run.
int input_fd = -1;
char input_path[64];

void fail(const char *what)
{
    // Standard output: the fuzzer runs with the program's standard error closed.
    printf("tuning_fuzz: %s\n", what);
    fflush(stdout);
    abort();
}

void write_input(const uint8_t *data, size_t size)
{
    if (ftruncate(input_fd, 0) != 0 || lseek(input_fd, 0, SEEK_SET) != 0)
        fail("cannot reset the input file");
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(input_fd, data + done, size - done);
        if (n <= 0)
            fail("cannot write the input file");
        done += static_cast<size_t>(n);
    }
}

struct ParseCheck {
    const uint8_t *buf;
    size_t len;
    int32_t last_pack;
    uint32_t sections;
    uint32_t pack_sections;
    uint16_t next_id;
};

// What every delivered section must satisfy, whatever the bytes: it lies in
// the buffer, its fields agree with its header, and inside a pack the ids
// count up from 0 until the closing block.
int32_t check_section(int32_t pack, const ConfSection *s, void *user)
{
    auto *c = static_cast<ParseCheck *>(user);
    if (s == nullptr || s->block < c->buf || s->block_size == 0 ||
        static_cast<size_t>(s->block - c->buf) + s->block_size > c->len)
        fail("section outside the buffer");
    if (s->payload != s->block + 4 || s->payload_size != (s->block_size < 4 ? 0 : s->block_size - 4) ||
        s->id != static_cast<uint16_t>(s->block[0] | s->block[1] << 8) ||
        s->block_size != static_cast<uint16_t>(s->block[2] | s->block[3] << 8))
        fail("section fields disagree with the block header");
    if (pack != c->last_pack) {
        if (pack != c->last_pack + 1 || (c->last_pack >= 0 && c->pack_sections < 2))
            fail("packs out of order, or a pack of fewer than two sections");
        c->last_pack = pack;
        c->pack_sections = 0;
        c->next_id = 0;
    }
    if (c->pack_sections == 0 && s->id != 0)
        fail("a pack that does not begin with block 0");
    if (s->id == c->next_id)
        ++c->next_id;
    ++c->pack_sections;
    ++c->sections;
    return 0;
}

void check_parse(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that a read one byte past the end is reported;
    // never a null buffer, which the parser refuses.
    std::vector<uint8_t> copy(data, data + size);
    copy.reserve(1);
    ParseCheck c{copy.data(), size, -1, 0, 0, 0};
    ParseTally tally{};
    if (parse_isp_conf(copy.data(), size, check_section, &c, &tally) != 0)
        fail("parse failed on a buffer in memory");
    if (tally.sections != c.sections || tally.packs != static_cast<uint32_t>(c.last_pack + 1))
        fail("tally disagrees with the sections delivered");
    if (c.last_pack >= 0 && c.pack_sections < 2)
        fail("last pack of fewer than two sections");
}

void check_apply()
{
    fake_isp_reset();
    errno = 0;
    int rc = isp_apply_conf_pack(input_path, 0);
    if (rc != 0 && !(rc == -1 && errno == ENOENT))
        fail("pack application failed other than with ENOENT");
    if (rc != 0 && !fake_isp.calls.empty())
        fail("driver commands without a pack 0");
    for (const FakeIspCall &call : fake_isp.calls) {
        const DocumentedCommand *cmd = documented_by_code(call.code);
        if (cmd == nullptr || cmd->write == nullptr)
            fail("a command that tuning never sends");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    input_fd = memfd_create("tuning", 0);
    if (input_fd < 0)
        fail("memfd_create");
    snprintf(input_path, sizeof input_path, "/proc/self/fd/%d", input_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_parse(data, size);
    write_input(data, size);
    check_apply();
    return 0;
}
