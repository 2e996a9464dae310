// ctest label: unit
// load_blob and free_blob on real files. This program is linked with
// --wrap=stat, --wrap=malloc and --wrap=realloc: the stat seam changes the
// file between the stat and the read, as a concurrent writer would, and the
// allocator seams make the next allocation fail.

#include "blob.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

extern "C" {
// Runs load_blob and free_blob on regular files, a directory, a socket and /proc, checking the
// bytes, size, errno and buffer left behind. The linker sends the program's own calls of stat,
// malloc and realloc to the __wrap_ functions, which pass them on to the __real_ ones unless a
// test has armed a hook or a failure. That state is global and spent by the first matching call,
// so a test arms it just before load_blob, and the fixture clears what was not used.
int __real_stat(const char *path, struct stat *st);
int __wrap_stat(const char *path, struct stat *st);
void *__real_malloc(size_t size);
void *__wrap_malloc(size_t size);
void *__real_realloc(void *p, size_t size);
void *__wrap_realloc(void *p, size_t size);
}

namespace {

std::function<void()> after_stat;  // runs once, right after the next stat
bool fail_next_malloc;
bool fail_next_realloc;

}  // namespace

// The caller gets the size from before the hook, while the file already has its new content.
int __wrap_stat(const char *path, struct stat *st)
{
    int r = __real_stat(path, st);
    if (after_stat) {
        // Emptied before it runs, so a stat made inside the hook cannot start it again.
        auto hook = std::move(after_stat);
        after_stat = nullptr;
        hook();
    }
    return r;
}

void *__wrap_malloc(size_t size)
{
    // errno is not set here, so the ENOMEM that the failure test expects has to come from
    // load_blob itself.
    if (fail_next_malloc) {
        fail_next_malloc = false;
        return nullptr;
    }
    return __real_malloc(size);
}

void *__wrap_realloc(void *p, size_t size)
{
    // As with a real failed realloc, the old block stays allocated and the caller still has to
    // free it.
    if (fail_next_realloc) {
        fail_next_realloc = false;
        return nullptr;
    }
    return __real_realloc(p, size);
}

namespace {

// A fixed pattern (7, 38, 69, ...) in which a shorter string is a prefix of a longer one:
// bytes(300) equals the first 300 bytes of bytes(900), which the growing case relies on.
std::string bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(i * 31 + 7);
    return s;
}

void write_file(const std::string &path, const std::string &text)
{
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Null data gives an empty string whatever the size says, so tests check size separately.
std::string held(const BlobBuffer &b)
{
    return b.data ? std::string(static_cast<const char *>(b.data), b.size) : std::string();
}

class Blob : public testing::Test {
protected:
    void TearDown() override
    {
        after_stat = nullptr;
        fail_next_malloc = fail_next_realloc = false;
    }

    // Declared first, because dir_ and file_ are initialised from it.
    fp_test::TempDir tmp_{"fp_blob"};
    const std::string dir_ = tmp_.path();
    const std::string file_ = tmp_.file("data");
};

}  // namespace

TEST_F(Blob, LoadsFilesWholeAndFollowsChangesAfterTheStat)
{
    struct Case {
        const char *name;
        std::string initial;
        std::string after_stat;  // the file's content from just after the stat
        std::string expected;
        bool expect_block;  // data non-null
    };
    // The size from stat limits the read: a file growing from 300 to 900 bytes gives 300. An empty
    // file gets no block, but one that shrinks to nothing after the stat keeps the block already
    // allocated, with size 0.
    const Case cases[] = {
        {"empty file", "", "", "", false},
        {"one byte", "x", "x", "x", true},
        {"larger than stdio's buffer", bytes(100000), bytes(100000), bytes(100000), true},
        {"shrinks after the stat", bytes(5000), bytes(1234), bytes(1234), true},
        {"shrinks to nothing", bytes(5000), "", "", true},
        {"grows after the stat", bytes(300), bytes(900), bytes(300), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file_, c.initial);
        after_stat = [&] { write_file(file_, c.after_stat); };
        // Junk values show that load_blob sets both fields and does not free what the buffer held
        // before.
        BlobBuffer b{reinterpret_cast<void *>(1), 77};
        ASSERT_EQ(load_blob(file_.c_str(), &b), 0) << strerror(errno);
        EXPECT_EQ(b.size, c.expected.size());
        EXPECT_EQ(held(b), c.expected);
        EXPECT_EQ(b.data != nullptr, c.expect_block);
        free_blob(&b);  // ASan checks that the block is the right one
    }
}

TEST_F(Blob, FileThatStatReportsEmptyLoadsAsNothing)
{
    // /proc files report size 0 although they have content.
    BlobBuffer b{};
    ASSERT_EQ(load_blob("/proc/self/status", &b), 0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
}

TEST_F(Blob, FailuresReportErrnoAndLeaveTheBufferEmpty)
{
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    const std::string sock = dir_ + "/sock";
    // Binding creates the socket's entry in the directory: stat succeeds on it, but opening it
    // fails with ENXIO.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array keeps the terminating zero from addr{}.
    strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    write_file(file_, bytes(5000));

    struct Case {
        const char *name;
        std::string path;
        std::function<void()> arrange;
        int expected_errno;
    };
    const Case cases[] = {
        {"missing file", dir_ + "/missing", [] {}, ENOENT},
        {"stat fails on a path through a file", file_ + "/x", [] {}, ENOTDIR},
        {"fopen fails on a socket", sock, [] {}, ENXIO},
        {"read fails on a directory", dir_ + "/sub", [] {}, EISDIR},
        {"no memory for the block", file_, [] { fail_next_malloc = true; }, ENOMEM},
        {"no memory to shrink the block", file_,
         [&] {
             // The block is allocated for 5000 bytes but only 10 are read, which leads load_blob
             // to the realloc that is set to fail.
             after_stat = [&] { write_file(file_, bytes(10)); };
             fail_next_realloc = true;
         },
         ENOMEM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        BlobBuffer b{reinterpret_cast<void *>(1), 77};
        // Cleared so that an errno left by the previous case cannot pass for this one.
        errno = 0;
        EXPECT_EQ(load_blob(c.path.c_str(), &b), -1);
        EXPECT_EQ(errno, c.expected_errno) << strerror(errno);
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.size, 0u);
        // Undoes the shrinking to 10 bytes, so that no case depends on the one before it.
        write_file(file_, bytes(5000));
    }
    close(s);
}

TEST_F(Blob, NullArgumentsAreRefusedAndTheBufferKept)
{
    // Unlike the failures above, a null path is refused before the buffer is touched, so the junk
    // values must survive.
    BlobBuffer b{reinterpret_cast<void *>(1), 77};
    errno = 0;
    EXPECT_EQ(load_blob(nullptr, &b), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(b.data, reinterpret_cast<void *>(1));
    EXPECT_EQ(b.size, 77u);
    errno = 0;
    EXPECT_EQ(load_blob(file_.c_str(), nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Blob, FreeBlobReleasesOnceAndAcceptsNull)
{
    write_file(file_, bytes(64));
    BlobBuffer b{};
    ASSERT_EQ(load_blob(file_.c_str(), &b), 0);
    free_blob(&b);
    // The pointer reset to null is what makes the second free_blob harmless.
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    free_blob(&b);  // a second time frees nothing more (ASan would see a double free)
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    free_blob(nullptr);
}
