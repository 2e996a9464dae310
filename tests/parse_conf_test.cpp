// ctest label: unit
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "parse_conf.h"
#include "support/tuning_bytes.h"

// The index growth and the whole-file read are made to fail through the
// linker's --wrap (see CMakeLists.txt).
extern "C" {
// Checks the tuning container parser on buffers in memory and on files: which sections reach the
// callback, what the tally holds and which code is returned. parse() runs the parser on a heap
// copy while record() turns each delivered section into a Seen, so tests compare plain values. Two
// process-wide switches make the wrapped realloc and fread fail; a test sets one just before the
// call and clears it right after, or later calls would fail too.
void *__real_realloc(void *p, size_t n);
size_t __real_fread(void *p, size_t size, size_t n, FILE *f);
void *__wrap_realloc(void *p, size_t n);
size_t __wrap_fread(void *p, size_t size, size_t n, FILE *f);
}

namespace {

size_t fail_realloc_bytes = 0;  // a growth to this many bytes fails
bool short_fread = false;

}  // namespace

extern "C" void *__wrap_realloc(void *p, size_t n)
{
    // Only an exact match fails, so growth to other sizes still reaches the real allocator.
    if (fail_realloc_bytes != 0 && n == fail_realloc_bytes)
        return nullptr;
    return __real_realloc(p, n);
}

extern "C" size_t __wrap_fread(void *p, size_t size, size_t n, FILE *f)
{
    // The real read comes first, so the buffer is filled and only the count is one short. Without
    // the test for got > 0, an empty read would wrap round to SIZE_MAX.
    size_t got = __real_fread(p, size, n, f);
    return short_fread && got > 0 ? got - 1 : got;
}

namespace {

// Positions are kept as offsets from the buffer's start, not as pointers, because parse() frees
// the buffer before the test compares them.
struct Seen {
    int32_t pack;
    uint16_t id;
    uint16_t block_size;
    uint16_t payload_size;
    long block_offset;
    long payload_offset;
    bool operator==(const Seen &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Seen &s)
{
    return os << "{pack " << s.pack << " id " << s.id << " block " << s.block_size << " payload " << s.payload_size
              << " at " << s.block_offset << "/" << s.payload_offset << "}";
}

struct Recorder {
    const uint8_t *base = nullptr;
    std::vector<Seen> seen;
    size_t stop_at = 0;  // 1-based section that ends the parse; 0 never
};

// Expects user to point to a Recorder; tests that pass null rely on no section being delivered.
// The size is compared after the push, so it is at least 1 and a stop_at of 0 never matches. The 7
// is any non-zero value that a test can tell from the parser's own return code.
int32_t record(int32_t pack, const ConfSection *s, void *user)
{
    auto *r = static_cast<Recorder *>(user);
    r->seen.push_back({pack, s->id, s->block_size, s->payload_size, s->block - r->base, s->payload - r->base});
    return r->seen.size() == r->stop_at ? 7 : 0;
}

struct Parsed {
    int rc;
    std::vector<Seen> seen;
    ParseTally tally;
};

// An empty input still allocates one byte, since malloc(0) may return null, but the length passed
// on stays 0.
Parsed parse(const Bytes &bytes, size_t stop_at = 0)
{
    // An exact-size heap copy, so that a read past the end is caught.
    auto *buf = static_cast<uint8_t *>(malloc(bytes.empty() ? 1 : bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buf);
    Recorder r{buf, {}, stop_at};
    // Starting at 99 lets a test tell a tally the parser set to zero from one it left alone.
    ParseTally tally{99, 99};
    int rc = parse_isp_conf(buf, bytes.size(), record, &r, &tally);
    free(buf);
    return {rc, r.seen, tally};
}

// The size field counts the 4-byte header, so each block leads to the next: id 0 at 0 with size 8,
// id 1 at 8 with size 6, id 27 at 14 with size 4, ending at 18. Id 27 is not the expected 2, so it
// closes the pack and is its last section.
const Bytes worked_example = {0x00, 0x00, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x01,
                              0x00, 0x06, 0x00, 0x11, 0x22, 0x1B, 0x00, 0x04, 0x00};

TEST(ParseConf, WorkedExample)
{
    Parsed p = parse(worked_example);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.seen, (std::vector<Seen>{{0, 0, 8, 4, 0, 4}, {0, 1, 6, 2, 8, 12}, {0, 27, 4, 0, 14, 18}}));
    EXPECT_EQ(p.tally.packs, 1u);
    EXPECT_EQ(p.tally.sections, 3u);

    // The first 14 bytes hold blocks 0 and 1 without the closing one. Both are well formed, yet
    // neither is delivered: a pack is handed over only once its chain closes. The tally is still
    // written, as zeros.
    Parsed cut = parse(Bytes(worked_example.begin(), worked_example.begin() + 14));
    EXPECT_EQ(cut.rc, 0);
    EXPECT_TRUE(cut.seen.empty());
    EXPECT_EQ(cut.tally.packs, 0u);
    EXPECT_EQ(cut.tally.sections, 0u);
}

TEST(ParseConf, PayloadBytesArePassedInPlace)
{
    const uint8_t *payload = nullptr;
    auto first_payload = [](int32_t, const ConfSection *s, void *user) -> int32_t {
        if (s->id == 0)
            *static_cast<const uint8_t **>(user) = s->payload;
        return 0;
    };
    // The null tally is accepted here, unlike a null buffer or callback.
    EXPECT_EQ(parse_isp_conf(worked_example.data(), worked_example.size(), first_payload, &payload, nullptr), 0);
    EXPECT_EQ(payload, worked_example.data() + 4);
}

struct ContainerCase {
    const char *name;
    Bytes bytes;
    std::vector<Seen> expected;
};

// A chain starts at id 0 and goes on while ids count up by one; the first id out of step closes it
// and belongs to it. Where no pack starts, the scan moves on 4 bytes; after a pack it resumes at
// the pack's end.
std::vector<ContainerCase> container_cases()
{
    // 12 bytes long, a multiple of 4, so what follows it stays on the scan's 4-byte steps unless a
    // case adds an odd gap.
    const Bytes pack_a = cat({block(0, 4, 0xAA), block(0x1b, 0)});
    // Some rows traced: with packs 2 bytes apart the scan tries 12, 16 and 20, but the second pack
    // starts at 14. The size 2 block at 8 leads to 10, where its own size field reads as id 2 and
    // the next two bytes as size 4. In the abandoned chain, the block at 0 leads to 16, the end of
    // the data, so the scan goes on through 4 to the pack at 8.
    std::vector<ContainerCase> cases = {
        {"empty", {}, {}},
        {"1 byte", {0x00}, {}},
        {"2 bytes", {0x00, 0x00}, {}},
        {"3 bytes", {0x00, 0x00, 0x04}, {}},
        {"size 0 mid-chain", cat({block(0, 4, 0xFF), raw_block(1, 0, 4, 0xFF), block(9, 0)}), {}},
        {"block running past the end", cat({block(0, 4, 0xFF), raw_block(1, 100, 6, 0xFF)}), {}},
        {"chain without closing block", cat({block(0, 4, 0xFF), block(1, 2, 0xFF)}), {}},
        {"chain 0-1-0 closes on the second id 0, next pack behind it",
         cat({block(0, 4, 0xFF), block(1, 0), block(0, 2, 0xFF), block(0, 0), block(0x1b, 0)}),
         {{0, 0, 8, 4, 0, 4},
          {0, 1, 4, 0, 8, 12},
          {0, 0, 6, 2, 12, 16},
          {1, 0, 4, 0, 18, 22},
          {1, 0x1b, 4, 0, 22, 26}}},
        {"packs 0 bytes apart",
         cat({pack_a, pack_a}),
         {{0, 0, 8, 4, 0, 4}, {0, 0x1b, 4, 0, 8, 12}, {1, 0, 8, 4, 12, 16}, {1, 0x1b, 4, 0, 20, 24}}},
        {"packs 4 bytes apart",
         cat({pack_a, Bytes(4, 0xEE), pack_a}),
         {{0, 0, 8, 4, 0, 4}, {0, 0x1b, 4, 0, 8, 12}, {1, 0, 8, 4, 16, 20}, {1, 0x1b, 4, 0, 24, 28}}},
        {"packs 2 bytes apart: the second is never tested",
         cat({pack_a, Bytes(2, 0xEE), pack_a}),
         {{0, 0, 8, 4, 0, 4}, {0, 0x1b, 4, 0, 8, 12}}},
        {"size 2 block: the next one starts inside its header",
         cat({block(0, 4, 0xFF), raw_block(1, 2, 0, 0), Bytes{0x04, 0x00}, block(0x1b, 0)}),
         {{0, 0, 8, 4, 0, 4}, {0, 1, 2, 0, 8, 12}, {0, 2, 4, 0, 10, 14}, {0, 0x1b, 4, 0, 14, 18}}},
        {"abandoned chain: a pack inside its own payload",
         cat({raw_block(0, 16, 4, 0xFF), block(0, 0), block(5, 0)}),
         {{0, 0, 4, 0, 8, 12}, {0, 5, 4, 0, 12, 16}}},
        {"leading bytes before the first pack",
         cat({Bytes(8, 0xEE), pack_a}),
         {{0, 0, 8, 4, 8, 12}, {0, 0x1b, 4, 0, 16, 20}}},
        {"3 leading bytes: the scan steps over the pack", cat({Bytes(3, 0xEE), pack_a}), {}},
    };
    return cases;
}

TEST(ParseConf, Containers)
{
    for (const ContainerCase &c : container_cases()) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.bytes);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.seen, c.expected);
        // Packs are numbered from 0 in order, so the last section's number plus one is the count,
        // and no sections leave 0.
        uint32_t packs = 0;
        for (const Seen &s : c.expected)
            packs = static_cast<uint32_t>(s.pack + 1);
        EXPECT_EQ(p.tally.packs, packs);
        EXPECT_EQ(p.tally.sections, c.expected.size());
    }
}

// Ids run from 0 to blocks - 1, then 0x1b closes the chain. This needs blocks to differ from 27,
// since 0x1b would then be the next id in step and the chain would stay open.
Bytes long_pack(uint16_t blocks)
{
    Bytes b;
    for (uint16_t i = 0; i < blocks; ++i)
        b = cat({b, block(i, 2, 0x11)});
    return cat({b, block(0x1b, 0)});
}

TEST(ParseConf, LongPackGrowsTheIndex)
{
    Parsed p = parse(long_pack(40));
    EXPECT_EQ(p.rc, 0);
    ASSERT_EQ(p.seen.size(), 41u);
    for (uint16_t i = 0; i < 40; ++i)
        EXPECT_EQ(p.seen[i].id, i);
    EXPECT_EQ(p.seen[40].id, 0x1b);
    EXPECT_EQ(p.tally.sections, 41u);
}

TEST(ParseConf, FailedIndexGrowthIsMinusTwoAndKeepsTheTally)
{
    Bytes bytes = cat({block(0, 2), block(0x1b, 0), long_pack(40)});
    // Must equal a size the parser really asks for: 41 blocks make it grow the index to 64
    // entries. If its growth steps change, this must follow, or nothing fails and the result is 0.
    fail_realloc_bytes = 64 * sizeof(BlockEntry);
    Parsed p = parse(bytes);
    fail_realloc_bytes = 0;
    EXPECT_EQ(p.rc, -2);
    EXPECT_EQ(p.seen.size(), 2u) << "the first pack stays delivered";
    // The tally keeps its starting 99s although one pack was delivered, so after a failure it says
    // nothing about what the callback has seen.
    EXPECT_EQ(p.tally.packs, 99u);
    EXPECT_EQ(p.tally.sections, 99u);
}

TEST(ParseConf, CallbackStopsTheParse)
{
    // Packs of 3 and 4 sections: stopping at the fifth ends the parse at the second section of the
    // second pack. That pack counts although it was cut short, giving 2 packs and 5 sections.
    Bytes bytes =
        cat({block(0, 1), block(1, 1), block(0x1b, 0), block(0, 1), block(1, 1), block(2, 1), block(0x1b, 0)});
    Parsed p = parse(bytes, 5);
    EXPECT_EQ(p.rc, 0) << "not the callback's value";
    EXPECT_EQ(p.seen.size(), 5u);
    EXPECT_EQ(p.tally.packs, 2u);
    EXPECT_EQ(p.tally.sections, 5u);

    Parsed first = parse(bytes, 1);
    EXPECT_EQ(first.tally.packs, 1u);
    EXPECT_EQ(first.tally.sections, 1u);
}

TEST(ParseConf, NullArgumentsLeaveTheTally)
{
    ParseTally tally{5, 6};
    // The length is 4, not 0, so the null buffer cannot pass for an empty input.
    EXPECT_EQ(parse_isp_conf(nullptr, 4, record, nullptr, &tally), -1);
    EXPECT_EQ(parse_isp_conf(worked_example.data(), worked_example.size(), nullptr, nullptr, &tally), -1);
    EXPECT_EQ(parse_isp_conf_file(nullptr, record, nullptr, &tally), -1);
    EXPECT_EQ(parse_isp_conf_file("/x", nullptr, nullptr, &tally), -1);
    EXPECT_EQ(tally.packs, 5u);
    EXPECT_EQ(tally.sections, 6u);
}

TEST(ParseConfFile, ParsesTheWholeFile)
{
    // Four leading bytes put the pack at offset 4, which the scan reaches in one step; they also
    // show that the file is scanned like a buffer.
    std::string path = write_temp("example.conf", cat({Bytes(4, 0xEE), worked_example}));
    std::vector<uint16_t> ids;
    // Without captures the lambda converts to the plain function pointer the parser takes, so the
    // vector has to travel through user.
    auto collect = [](int32_t, const ConfSection *s, void *user) -> int32_t {
        static_cast<std::vector<uint16_t> *>(user)->push_back(s->id);
        return 0;
    };
    ParseTally tally{};
    EXPECT_EQ(parse_isp_conf_file(path.c_str(), collect, &ids, &tally), 0);
    unlink(path.c_str());
    EXPECT_EQ(ids, (std::vector<uint16_t>{0, 1, 27}));
    EXPECT_EQ(tally.sections, 3u);
}

TEST(ParseConfFile, Errors)
{
    ParseTally tally{5, 6};
    EXPECT_EQ(parse_isp_conf_file("/nonexistent/isp.conf", record, nullptr, &tally), -1);

    // An empty file is a success with no packs: the tally goes from 5 and 6 to zeros, while the
    // failed open above returns -1.
    std::string empty = write_temp("empty.conf", {});
    EXPECT_EQ(parse_isp_conf_file(empty.c_str(), record, nullptr, &tally), 0);
    EXPECT_EQ(tally.packs, 0u);
    EXPECT_EQ(tally.sections, 0u);
    unlink(empty.c_str());

    std::string path = write_temp("short.conf", worked_example);
    // The empty file zeroed the tally, so it is set again to show that a short read leaves it
    // alone.
    tally = ParseTally{5, 6};
    short_fread = true;
    int rc = parse_isp_conf_file(path.c_str(), record, nullptr, &tally);
    short_fread = false;
    unlink(path.c_str());
    EXPECT_EQ(rc, -6);
    EXPECT_EQ(tally.packs, 5u);

    // The write end stays open during the call, so reading the empty pipe would wait for data
    // instead of meeting its end; the refusal has to come before any read.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string pipe_path = "/proc/self/fd/" + std::to_string(fds[0]);
    EXPECT_EQ(parse_isp_conf_file(pipe_path.c_str(), record, nullptr, &tally), -1) << "a pipe is no regular file";
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
