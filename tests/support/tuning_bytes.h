#pragma once
// Builds tuning-file containers byte by byte for the tests.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

using Bytes = std::vector<uint8_t>;

inline void put_u16(Bytes* out, uint16_t v)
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

inline Bytes block(uint16_t id, const Bytes& payload)
{
    Bytes b = raw_block(id, static_cast<uint16_t>(payload.size() + 4), 0, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline std::string temp_path(const std::string& name)
{
    return testing::TempDir() + "fp_" + std::to_string(getpid()) + "_" + name;
}

inline std::string write_temp(const std::string& name, const Bytes& bytes)
{
    std::string path = temp_path(name);
    FILE* f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        if (!bytes.empty())
            fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}
