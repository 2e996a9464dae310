// The multipart reader of the benchmarks inside the emulated camera: a
// streaming parse that touches each byte once at most, so that its own share
// of the count stays small. Every part header carries Content-Length; the
// response header (and a web server's status line before it) carries none.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fp_bench {

class PartCounter {
public:
    // Takes bytes up to the end of the next part at most; returns how many it
    // took, sets body when they are the part's picture and part_done when they
    // end a part.
    size_t feed(const uint8_t *p, size_t n, bool &part_done, bool &body)
    {
        part_done = false;
        body = body_left_ > 0;
        if (body_left_ > 0) {
            const size_t k = std::min(n, body_left_);
            if (body_left_ == part_bytes_ && p[0] != 0xff)
                bad_++;  // not a JPEG start of image
            body_left_ -= k;
            if (body_left_ == 0) {
                trailer_left_ = 2;
                bytes_ += part_bytes_;
                part_done = true;
            }
            return k;
        }
        if (trailer_left_ > 0) {
            trailer_left_--;
            return 1;
        }
        header_.push_back(char(*p));
        if (header_.size() > 4096) {
            fprintf(stderr, "fp_target: no end of a part header in 4096 bytes\n");
            exit(1);
        }
        if (header_.size() >= 4 && header_.compare(header_.size() - 4, 4, "\r\n\r\n") == 0)
            start_part();
        return 1;
    }
    long long bytes() const { return bytes_; }
    size_t part_bytes() const { return part_bytes_; }
    long bad() const { return bad_; }

private:
    // The response header carries no length; every part header does.
    void start_part()
    {
        static constexpr std::string_view length_field = "Content-Length: ";
        const size_t at = header_.find(length_field);
        if (at != std::string::npos) {
            part_bytes_ = strtoull(header_.c_str() + at + length_field.size(), nullptr, 10);
            body_left_ = part_bytes_;
            if (part_bytes_ == 0)
                bad_++;
        }
        header_.clear();
    }

    std::string header_;
    size_t body_left_ = 0;
    size_t part_bytes_ = 0;
    int trailer_left_ = 0;
    long long bytes_ = 0;
    long bad_ = 0;
};

}  // namespace fp_bench
