// mktuning: writes an ISP tuning file from a short text description.
//
//   mktuning DESCRIPTION OUTPUT
//
// See README.md for the description language.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "isp_blocks.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Failure {
    std::string what;
};

unsigned long number(const std::string& word, unsigned long limit)
{
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(word.c_str(), &end, 0);
    if (word.empty() || *end != '\0' || errno != 0 || v > limit || word[0] == '-')
        throw Failure{"bad number '" + word + "'"};
    return v;
}

std::vector<unsigned long> numbers(std::istringstream& in, unsigned long limit)
{
    std::vector<unsigned long> values;
    std::string word;
    while (in >> word)
        values.push_back(number(word, limit));
    return values;
}

void put_le(uint8_t* at, unsigned long v, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Fills `count` bytes from `at` as the rest of the line says.
void fill(uint8_t* at, size_t count, std::istringstream& in)
{
    std::string kind;
    if (!(in >> kind) || kind == "zero") {
        std::fill(at, at + count, 0);
        return;
    }
    if (kind == "ramp") {
        for (size_t i = 0; i < count; ++i)
            at[i] = static_cast<uint8_t>(i % 251 + 1);
        return;
    }
    unsigned width = kind == "byte" ? 1 : kind == "u16" || kind == "u16ramp" ? 2 : kind == "u32" ? 4 : 0;
    if (width == 0)
        throw Failure{"unknown fill '" + kind + "'"};
    std::vector<unsigned long> v = numbers(in, width == 4 ? 0xffffffffUL : (1UL << (8 * width)) - 1);
    if (kind == "u16ramp") {
        if (v.size() != 2)
            throw Failure{"u16ramp takes START STEP"};
        for (size_t i = 0; 2 * i < count; ++i) {
            uint8_t word[2];
            put_le(word, (v[0] + i * v[1]) & 0xffff, 2);
            std::copy_n(word, std::min<size_t>(2, count - 2 * i), at + 2 * i);
        }
        return;
    }
    if (v.empty())
        throw Failure{"fill '" + kind + "' needs values"};
    for (size_t i = 0; i * width < count; ++i) {
        uint8_t word[4];
        put_le(word, v[i % v.size()], width);
        std::copy_n(word, std::min<size_t>(width, count - i * width), at + i * width);
    }
}

size_t payload_bytes(const std::string& word, uint16_t id)
{
    if (word != "min" && word != "max")
        return number(word, 0xffff - 4);
    const IspBlockInfo* info = ak_isp_get_block_info(id);
    if (info == nullptr)
        throw Failure{"no catalogue record for '" + word + "'"};
    return word == "min" ? info->min_size : info->max_size;
}

struct Writer {
    Bytes out;
    size_t payload_start = 0;  // of the last block
    size_t payload_size = 0;
    bool have_block = false;
};

void add_block(Writer* w, std::istringstream& in, bool raw)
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

void overwrite(Writer* w, std::istringstream& in)
{
    std::string off_word, count_word;
    in >> off_word >> count_word;
    size_t off = number(off_word, 0xffff);
    size_t count = number(count_word, 0xffff);
    if (!w->have_block || off + count > w->payload_size)
        throw Failure{"'at' outside the last block's payload"};
    fill(w->out.data() + w->payload_start + off, count, in);
}

void add_gap(Writer* w, std::istringstream& in)
{
    std::string count_word;
    in >> count_word;
    size_t count = number(count_word, 0xffffff);
    size_t start = w->out.size();
    w->out.resize(start + count);
    fill(w->out.data() + start, count, in);
    w->have_block = false;
}

void describe_line(Writer* w, const std::string& text)
{
    std::istringstream in(text.substr(0, text.find('#')));
    std::string verb;
    if (!(in >> verb))
        return;
    if (verb == "block" || verb == "raw")
        add_block(w, in, verb == "raw");
    else if (verb == "at")
        overwrite(w, in);
    else if (verb == "gap")
        add_gap(w, in);
    else
        throw Failure{"unknown line '" + verb + "'"};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: mktuning DESCRIPTION OUTPUT\n");
        return 2;
    }
    std::ifstream desc(argv[1]);
    if (!desc) {
        perror(argv[1]);
        return 1;
    }
    Writer w;
    std::string line;
    for (int n = 1; std::getline(desc, line); ++n) {
        try {
            describe_line(&w, line);
        } catch (const Failure& f) {
            fprintf(stderr, "%s:%d: %s\n", argv[1], n, f.what.c_str());
            return 1;
        }
    }
    FILE* out = fopen(argv[2], "wb");
    if (out == nullptr) {
        perror(argv[2]);
        return 1;
    }
    bool ok = fwrite(w.out.data(), 1, w.out.size(), out) == w.out.size();
    ok = fclose(out) == 0 && ok;
    if (!ok) {
        perror(argv[2]);
        return 1;
    }
    return 0;
}
