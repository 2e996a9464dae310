/*
 * Turns a line-by-line text description of a tuning file into bytes and writes them to disk.
 * build() hands each line to describe_line(), which appends to or patches the byte vector in a
 * Writer; the Writer also remembers where the last block's payload lies, so that an 'at' line can
 * change part of it. The helpers report a bad line by throwing Failure without a position, and
 * build() adds the line number to make a BuildError. build_command() touches the output path only
 * once the whole description has been built.
 */
#include "tuning_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "isp_blocks.h"

namespace tuning_text {

namespace {

struct Failure {
    std::string what;
};

unsigned long number(const std::string &word, unsigned long limit)
{
    errno = 0;
    char *end = nullptr;
    // Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8. strtoul would accept
    // "-1" and wrap it to a huge value, hence the test for the sign below.
    unsigned long v = strtoul(word.c_str(), &end, 0);
    if (word.empty() || *end != '\0' || errno != 0 || v > limit || word[0] == '-')
        throw Failure{"bad number '" + word + "'"};
    return v;
}

std::vector<unsigned long> numbers(std::istringstream &in, unsigned long limit)
{
    std::vector<unsigned long> values;
    std::string word;
    while (in >> word)
        values.push_back(number(word, limit));
    return values;
}

void put_le(uint8_t *at, unsigned long v, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Fills `count` bytes from `at` as the rest of the line says.
void fill(uint8_t *at, size_t count, std::istringstream &in)
{
    std::string kind;
    if (!(in >> kind) || kind == "zero") {
        std::fill(at, at + count, 0);
        return;
    }
    if (kind == "ramp") {
        // Runs 1 to 251 and starts again, so no byte of a ramp is ever zero.
        for (size_t i = 0; i < count; ++i)
            at[i] = static_cast<uint8_t>(i % 251 + 1);
        return;
    }
    unsigned width = kind == "byte" ? 1 : kind == "u16" || kind == "u16ramp" ? 2 : kind == "u32" ? 4 : 0;
    if (width == 0)
        throw Failure{"unknown fill '" + kind + "'"};
    // The limit is the largest value the width holds: 255 for one byte, 65535 for two. Four bytes
    // have their own constant, because shifting by 32 is undefined where unsigned long has 32
    // bits.
    std::vector<unsigned long> v = numbers(in, width == 4 ? 0xffffffffUL : (1UL << (8 * width)) - 1);
    if (kind == "u16ramp") {
        if (v.size() != 2)
            throw Failure{"u16ramp takes START STEP"};
        for (size_t i = 0; 2 * i < count; ++i) {
            uint8_t word[2];
            // The ramp wraps at 16 bits: START 65535 with STEP 2 gives 65535, 1, 3. With an odd
            // count the last word loses its high byte.
            put_le(word, (v[0] + i * v[1]) & 0xffff, 2);
            std::copy_n(word, std::min<size_t>(2, count - 2 * i), at + 2 * i);
        }
        return;
    }
    if (v.empty())
        throw Failure{"fill '" + kind + "' needs values"};
    // The values repeat until the space is full: "byte 1 2" over five bytes gives 1 2 1 2 1.
    for (size_t i = 0; i * width < count; ++i) {
        uint8_t word[4];
        put_le(word, v[i % v.size()], width);
        std::copy_n(word, std::min<size_t>(width, count - i * width), at + i * width);
    }
}

size_t payload_bytes(const std::string &word, uint16_t id)
{
    // A number stops at 65531, so that payload plus the 4-byte header still fits the 16-bit size
    // field.
    if (word != "min" && word != "max")
        return number(word, 0xffff - 4);
    const IspBlockInfo *info = ak_isp_get_block_info(id);
    if (info == nullptr)
        throw Failure{"no catalogue record for '" + word + "'"};
    return word == "min" ? info->min_size : info->max_size;
}

struct Writer {
    Bytes out;
    // An offset and not a pointer, since `out` may move its storage whenever it grows.
    size_t payload_start = 0;  // of the last block
    size_t payload_size = 0;
    bool have_block = false;
};

void add_block(Writer *w, std::istringstream &in, bool raw)
{
    std::string id_word, size_word, bytes_word;
    in >> id_word;
    auto id = static_cast<uint16_t>(number(id_word, 0xffff));
    unsigned long size_field = 0;
    if (raw) {
        in >> size_word;
        size_field = number(size_word, 0xffff);
    }
    in >> bytes_word;
    size_t bytes = payload_bytes(bytes_word, id);
    // The size field counts the header too: a 16-byte payload gives 20. A raw block states its own
    // field, which may disagree with the bytes that follow.
    if (!raw)
        size_field = bytes + 4;
    uint8_t header[4];
    put_le(header, id, 2);
    put_le(header + 2, size_field, 2);
    w->out.insert(w->out.end(), header, header + 4);
    w->payload_start = w->out.size();
    w->payload_size = bytes;
    w->have_block = true;
    w->out.resize(w->out.size() + bytes);
    fill(w->out.data() + w->payload_start, bytes, in);
}

void overwrite(Writer *w, std::istringstream &in)
{
    std::string off_word, count_word;
    in >> off_word >> count_word;
    size_t off = number(off_word, 0xffff);
    size_t count = number(count_word, 0xffff);
    if (!w->have_block || off + count > w->payload_size)
        throw Failure{"'at' outside the last block's payload"};
    fill(w->out.data() + w->payload_start + off, count, in);
}

void add_gap(Writer *w, std::istringstream &in)
{
    std::string count_word;
    in >> count_word;
    size_t count = number(count_word, 0xffffff);
    size_t start = w->out.size();
    w->out.resize(start + count);
    fill(w->out.data() + start, count, in);
    // The last block no longer ends the output, so an 'at' line is refused until another block
    // comes.
    w->have_block = false;
}

// False for a line without a statement.
bool describe_line(Writer *w, const std::string &text)
{
    std::istringstream in(text.substr(0, text.find('#')));
    std::string verb;
    if (!(in >> verb))
        return false;
    if (verb == "block" || verb == "raw")
        add_block(w, in, verb == "raw");
    else if (verb == "at")
        overwrite(w, in);
    else if (verb == "gap")
        add_gap(w, in);
    else
        throw Failure{"unknown line '" + verb + "'"};
    return true;
}

}  // namespace

Bytes build(std::istream &description)
{
    Writer w;
    std::string line;
    int statements = 0;
    int n = 1;
    for (; std::getline(description, line); ++n) {
        try {
            statements += describe_line(&w, line);
        } catch (const Failure &f) {
            throw BuildError{n, f.what};
        }
    }
    // getline stops in the same way at the end of the file and on a failed read; only bad() tells
    // them apart.
    if (description.bad())
        throw BuildError{n, "read error"};
    if (statements == 0)
        throw BuildError{n, "no statement (an empty tuning file is said with 'gap 0')"};
    return w.out;
}

int build_command(const char *description, const char *output)
{
    std::error_code ec;
    if (std::filesystem::is_directory(description, ec)) {
        fprintf(stderr, "%s: %s\n", description, strerror(EISDIR));
        return 1;
    }
    std::ifstream desc(description);
    if (!desc) {
        fprintf(stderr, "%s: %s\n", description, strerror(errno));
        return 1;
    }
    Bytes bytes;
    try {
        bytes = build(desc);
    } catch (const BuildError &e) {
        fprintf(stderr, "%s:%d: %s\n", description, e.line, e.what.c_str());
        return 1;
    }
    FILE *out = fopen(output, "wb");
    if (out == nullptr) {
        fprintf(stderr, "%s: %s\n", output, strerror(errno));
        return 1;
    }
    errno = 0;
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    int saved = errno;
    // Buffered bytes may reach the disk only here, so a full disk can show up as late as fclose.
    // An earlier write error keeps its own errno in `saved`.
    if (fclose(out) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        fprintf(stderr, "%s: %s\n", output, strerror(saved != 0 ? saved : EIO));
        unlink(output);
        return 1;
    }
    return 0;
}

}  // namespace tuning_text
