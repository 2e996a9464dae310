#pragma once
// Builds tuning-file containers byte by byte for the tests.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

using Bytes = std::vector<uint8_t>;

inline void put_u16(Bytes *out, uint16_t v)
{
    out->push_back(static_cast<uint8_t>(v & 0xff));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

// A block with an arbitrary size field and `payload_bytes` bytes of `fill`.
inline Bytes raw_block(uint16_t id, uint16_t size_field, size_t payload_bytes, uint8_t fill)
{
    Bytes b;
    put_u16(&b, id);
    put_u16(&b, size_field);
    b.insert(b.end(), payload_bytes, fill);
    return b;
}

// A well-formed block with `payload_bytes` bytes of `fill`.
inline Bytes block(uint16_t id, size_t payload_bytes, uint8_t fill = 0xa5)
{
    return raw_block(id, static_cast<uint16_t>(payload_bytes + 4), payload_bytes, fill);
}

inline Bytes block(uint16_t id, const Bytes &payload)
{
    Bytes b = raw_block(id, static_cast<uint16_t>(payload.size() + 4), 0, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Many chain starts that all run into one long tail with no closing block:
// block 0 at the front carries in its payload `starts` headers of id 0, each
// sized to reach the id-1 block right behind it; the tail has ids 1, 2, ...
// `tail` blocks long. Read literally, every start follows the whole tail.
// With `closed`, a closing block ends the tail and one pack is found.
inline Bytes many_starts_into_a_tail(size_t starts, size_t tail, bool closed)
{
    Bytes b;
    const auto first_size = static_cast<uint16_t>(4 * (starts + 1));
    put_u16(&b, 0);
    put_u16(&b, first_size);
    for (size_t k = 1; k <= starts; ++k) {
        put_u16(&b, 0);
        put_u16(&b, static_cast<uint16_t>(first_size - 4 * k));
    }
    for (size_t i = 1; i <= tail; ++i) {
        put_u16(&b, static_cast<uint16_t>(i));
        put_u16(&b, 4);
    }
    if (closed)
        return cat({b, block(0x1b, 0)});
    return b;
}

// The same at the largest size a tuning file may have (1 MiB), unclosed:
// billions of steps for a reading that follows the tail from every start.
inline Bytes largest_hostile_tuning(size_t starts = 16000)
{
    return many_starts_into_a_tail(starts, ((1 << 20) - 4 * (starts + 1)) / 4, false);
}

inline std::string temp_path(const std::string &name)
{
    return testing::TempDir() + "fp_" + std::to_string(getpid()) + "_" + name;
}

inline std::string write_temp(const std::string &name, const Bytes &bytes)
{
    std::string path = temp_path(name);
    FILE *f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        if (!bytes.empty())
            fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}
