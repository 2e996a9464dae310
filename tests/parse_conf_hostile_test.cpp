// ctest label: unit
// The tuning-file parser against hostile containers: the same packs and
// sections as a plain reading of the container's rules (the reference below,
// which re-indexes every chain it meets), on the tests' own files and on
// files built to make that reading slow; and files that are no tuning file
// at all (a FIFO, a directory, one far too large). The parser's work is
// counted, not timed: every look at a block goes through well_formed_at,
// wrapped at link time (see CMakeLists.txt).

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "parse_conf.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/tuning_bytes.h"

extern "C" bool __real_well_formed_at(const uint8_t *buf, size_t len, size_t off, BlockEntry *out);
extern "C" bool __wrap_well_formed_at(const uint8_t *buf, size_t len, size_t off, BlockEntry *out);

namespace {

// A linear parse looks at a block at most three times per byte of the file:
// the scan once per 4 bytes, the links of delivered packs once each, the
// links of dropped chains once each and once more where a later chain runs
// into them. A parse past its budget is cut short (every further look finds
// nothing), so a quadratic one fails at once instead of running for minutes.
size_t block_looks;
size_t block_look_budget = SIZE_MAX;

size_t look_budget(size_t len)
{
    return 3 * len + 8;
}

}  // namespace

extern "C" bool __wrap_well_formed_at(const uint8_t *buf, size_t len, size_t off, BlockEntry *out)
{
    if (++block_looks > block_look_budget)
        return false;
    return __real_well_formed_at(buf, len, off, out);
}

namespace {

struct Seen {
    int32_t pack;
    size_t offset;
    uint16_t id;
    uint16_t block_size;
    uint16_t payload_size;
    bool operator==(const Seen &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Seen &s)
{
    return os << "{pack " << s.pack << " at " << s.offset << " id " << s.id << " size " << s.block_size << "}";
}

struct Result {
    int rc = 0;
    std::vector<Seen> seen;
    ParseTally tally{};
    size_t looks = 0;  // the parser's looks at a block
};

// The reference: the container's rules read literally. Every chain start is
// indexed from scratch, also where it runs into a chain already dropped.
Result reference_parse(const Bytes &buf)
{
    Result r;
    const size_t len = buf.size();
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(buf[at] | buf[at + 1] << 8); };
    auto well_formed = [&](size_t o) { return o + 4 <= len && u16(o + 2) != 0 && o + u16(o + 2) <= len; };
    size_t pos = 0;
    while (len >= 4 && pos + 4 <= len) {
        if (!well_formed(pos) || u16(pos) != 0) {
            pos += 4;
            continue;
        }
        std::vector<size_t> chain{pos};
        bool closed = false;
        for (uint32_t i = 0;; ++i) {
            const size_t next = chain.back() + u16(chain.back() + 2);
            if (!well_formed(next))
                break;
            chain.push_back(next);
            if (u16(next) != static_cast<uint16_t>(i + 1)) {
                closed = true;
                break;
            }
        }
        if (!closed) {
            pos += 4;
            continue;
        }
        for (size_t o : chain) {
            const uint16_t size = u16(o + 2);
            r.seen.push_back(
                {static_cast<int32_t>(r.tally.packs), o, u16(o), size, static_cast<uint16_t>(size < 4 ? 0 : size - 4)});
        }
        r.tally.packs++;
        r.tally.sections += static_cast<uint32_t>(chain.size());
        pos = chain.back() + u16(chain.back() + 2);
    }
    return r;
}

struct Recorder {
    const uint8_t *base;
    std::vector<Seen> seen;
};

int32_t record(int32_t pack, const ConfSection *s, void *user)
{
    auto *r = static_cast<Recorder *>(user);
    const auto offset = static_cast<size_t>(s->block - r->base);
    EXPECT_EQ(s->payload, s->block + 4);
    r->seen.push_back({pack, offset, s->id, s->block_size, s->payload_size});
    return 0;
}

Result parse(const Bytes &bytes)
{
    auto *buf = static_cast<uint8_t *>(malloc(bytes.empty() ? 1 : bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buf);
    Recorder r{buf, {}};
    Result out;
    block_looks = 0;
    block_look_budget = look_budget(bytes.size());
    out.rc = parse_isp_conf(buf, bytes.size(), record, &r, &out.tally);
    out.looks = block_looks;
    block_look_budget = SIZE_MAX;
    out.seen = std::move(r.seen);
    free(buf);
    return out;
}

void append(Bytes *to, const Bytes &bytes)
{
    to->insert(to->end(), bytes.begin(), bytes.end());
}

// Blocks of 4 bytes whose ids count past 65535 back to 0 and on: every
// 65536th block starts a chain again.
Bytes wrapping_ids(size_t blocks)
{
    Bytes b;
    for (size_t i = 0; i < blocks; ++i)
        append(&b, raw_block(static_cast<uint16_t>(i), 4, 0, 0));
    return b;
}

// Random containers made mostly of small ids and small sizes, with headers
// of the same kind inside payloads, so that chains, packs, dropped chains,
// chains that run into the links of dropped ones and blocks inside other
// blocks' headers all occur.
Bytes random_container(std::mt19937 &rng)
{
    auto small_id = [&] { return static_cast<uint16_t>(rng() % 8 == 0 ? rng() % 65536 : rng() % 4); };
    Bytes b;
    const size_t blocks = rng() % 64;
    for (size_t i = 0; i < blocks; ++i) {
        const uint16_t size = static_cast<uint16_t>(rng() % 4 == 0 ? rng() % 40 : 4 + 4 * (rng() % 4));
        put_u16(&b, small_id());
        put_u16(&b, size);
        for (size_t k = 4; k + 4 <= size && rng() % 8 != 0; k += 4) {
            put_u16(&b, small_id());
            put_u16(&b, static_cast<uint16_t>(rng() % 4 == 0 ? rng() % 16 : 4 + 4 * (rng() % 3)));
        }
    }
    return b;
}

Bytes read_bytes(const std::filesystem::path &path)
{
    const std::string bytes = fp_test::read_file(path);
    return Bytes(bytes.begin(), bytes.end());
}

void expect_same_as_reference(const Bytes &bytes)
{
    const Result want = reference_parse(bytes);
    const Result got = parse(bytes);
    EXPECT_EQ(got.rc, 0);
    EXPECT_LE(got.looks, look_budget(bytes.size())) << "not linear in " << bytes.size() << " bytes";
    EXPECT_EQ(got.seen, want.seen);
    EXPECT_EQ(got.tally.packs, want.tally.packs);
    EXPECT_EQ(got.tally.sections, want.tally.sections);
}

}  // namespace

TEST(ParseConfDifferential, SameResultsAsTheLiteralReading)
{
    struct Case {
        const char *name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"starts into an unclosed tail", many_starts_into_a_tail(300, 2000, false)},
        {"starts into a closed tail", many_starts_into_a_tail(300, 2000, true)},
        {"a closed tail behind an unclosed one",
         cat({many_starts_into_a_tail(50, 100, false), many_starts_into_a_tail(50, 100, true)})},
        // A dropped chain 0 -> 12; the chain 4 -> 8 then reaches 12 expecting
        // id 2, so that link of the dropped chain closes a pack.
        {"a pack closed by a link of a dropped chain", {0, 0, 12, 0, 0, 0, 4, 0, 1, 0, 4, 0, 1, 0, 4, 0}},
        {"ids wrapping past 65535", wrapping_ids(3 * 65536 + 7)},
        {"wrapping ids, then a closing block", cat({wrapping_ids(65536 + 3), block(0x1b, 0)})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_same_as_reference(c.bytes);
    }
    size_t corpus_files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(FP_SOURCE_DIR "/fuzz/corpus")) {
        SCOPED_TRACE(entry.path().string());
        expect_same_as_reference(read_bytes(entry.path()));
        corpus_files++;
    }
    EXPECT_GT(corpus_files, 0u);
    std::mt19937 rng(13);
    for (int i = 0; i < 3000; ++i) {
        SCOPED_TRACE("random container " + std::to_string(i));
        expect_same_as_reference(random_container(rng));
        if (HasFailure())
            break;
    }
}

// Read literally, this file of 1 MiB follows a tail of about 250000 blocks
// from each of 16000 starts: billions of looks at a block, against a budget
// of three million.
TEST(ParseConfDifferential, AHostileFileOfTheLargestSizeIsParsedOnce)
{
    const Bytes bytes = largest_hostile_tuning();
    ASSERT_LE(bytes.size(), size_t{1} << 20);
    const Result r = parse(bytes);
    EXPECT_LE(r.looks, look_budget(bytes.size()));
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.seen.empty());
    EXPECT_EQ(r.tally.packs, 0u);
}

namespace {

// In a forked child with a deadline: an open that blocks must fail the test,
// not hang it. Exits 0 when the result is `want` and, on a refusal, errno
// says why (`want_errno`); 1 for the wrong errno, 100 + |rc| for the wrong result.
void parse_file_and_exit(const std::string &path, int want, int want_errno)
{
    alarm(20);
    ParseTally tally{};
    errno = 0;
    const int rc = parse_isp_conf_file(path.c_str(), record, nullptr, &tally);
    if (rc != want)
        exit(100 + (rc < 0 ? -rc : rc));
    exit(rc == 0 || errno == want_errno ? 0 : 1);
}

}  // namespace

TEST(ParseConfFile, OnlyRegularFilesOfATuningFilesSize)
{
    const fp_test::TempDir tmp{"fp_conf"};
    const std::string fifo = tmp.file("fifo.conf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = tmp.file("huge.conf");
    const std::string largest = tmp.file("largest.conf");
    // Zeros: blocks of size 0, no pack.
    fp_test::write_sparse_file(huge, (1 << 20) + 4);
    fp_test::write_sparse_file(largest, 1 << 20);
    struct Case {
        const char *name;
        std::string path;
        int rc;
        int err;
    };
    const Case cases[] = {
        {"FIFO nobody writes", fifo, -1, EINVAL},
        {"directory", tmp.path(), -1, EISDIR},
        {"one block over 1 MiB", huge, -5, EFBIG},
        {"exactly 1 MiB", largest, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(parse_file_and_exit(c.path, c.rc, c.err), testing::ExitedWithCode(0), "");
    }
}
