/*
 * Splits the program's multipart output into JPEG parts, either from a finished string or from a
 * running child. take_part does the parsing for both: it moves pos only past what it has consumed,
 * so an incomplete part can be tried again once more bytes are there. PartReader appends the
 * child's output to buf_ and repeats that call until a part is whole, bad or out of reach.
 * header() comes first, as it sets pos_ behind the response header.
 */
#include "support/multipart.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace fp_test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view blank_line = "\r\n\r\n";

// The length of the program's own header lines: digits alone, no sign, no
// leading zeros.
std::optional<size_t> strict_length(std::string_view head)
{
    if (!head.starts_with(part_prefix) || !head.ends_with(blank_line))
        return std::nullopt;
    const std::string_view digits = head.substr(part_prefix.size(), head.size() - part_prefix.size() - 4);
    // Nine digits at most keep the value below 1,000,000,000, which fits even a 32-bit unsigned
    // long. "0" passes, "007" does not.
    if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::strtoul(std::string{digits}.c_str(), nullptr, 10);
}

std::optional<size_t> any_length(std::string_view head)
{
    std::string lower{head};
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const size_t at = lower.find("content-length:");
    if (at == std::string::npos)
        return std::nullopt;
    // 15 is the length of "content-length:". strtoul skips the blanks after it and gives 0 when no
    // digits follow.
    return std::strtoul(lower.c_str() + at + 15, nullptr, 10);
}

Part bad(std::string error)
{
    Part p;
    p.status = PartStatus::bad;
    p.error = std::move(error);
    return p;
}

}  // namespace

bool is_jpeg(std::string_view body)
{
    // Only the start and end markers are checked; damage between them goes unnoticed.
    return body.size() >= 4 && body.substr(0, 2) == "\xff\xd8" && body.substr(body.size() - 2) == "\xff\xd9";
}

Part take_part(std::string_view bytes, size_t &pos, bool strict)
{
    for (;;) {
        const std::string_view rest = bytes.substr(pos);
        // Compares just as much of the prefix as has arrived, so wrong output is reported at its
        // first differing byte instead of after a wait for a blank line.
        const size_t shown = std::min(rest.size(), part_prefix.size());
        if (strict && rest.substr(0, shown) != part_prefix.substr(0, shown))
            return bad("part header lines are not the program's");
        const size_t head_end = rest.find(blank_line);
        if (head_end == std::string_view::npos)
            return {};
        const std::string_view head = rest.substr(0, head_end + blank_line.size());
        const std::optional<size_t> length = strict ? strict_length(head) : any_length(head);
        if (!length) {
            if (strict)
                return bad("no length of digits alone: " + std::string{head});
            pos += head.size();  // the response header, or a block without a body
            continue;
        }
        // The 2 is the CR LF behind the body: a 60-byte head with length 1000 needs 1062 bytes.
        if (rest.size() < head.size() + *length + 2)
            return {};
        Part p;
        // The body is a view into bytes, valid only while the caller's buffer is unchanged.
        p.body = rest.substr(head.size(), *length);
        p.jpeg = is_jpeg(p.body);
        if (rest.substr(head.size() + *length, 2) != "\r\n")
            return bad("no CR LF behind the body");
        if (strict && !p.jpeg)
            return bad("the body is not one JPEG stream");
        p.status = PartStatus::whole;
        pos += head.size() + *length + 2;
        return p;
    }
}

ResponseScan scan_response(std::string_view out)
{
    ResponseScan s;
    if (!out.starts_with(response_header)) {
        s.rest = out.size();
        return s;
    }
    s.header = true;
    size_t pos = response_header.size();
    while (pos < out.size()) {
        const Part p = take_part(out, pos);
        if (p.status != PartStatus::whole) {
            // Everything from the first part that is not whole counts as rest. Parts are numbered
            // from 0 in the error text.
            s.rest = out.size() - pos;
            if (p.status == PartStatus::bad)
                s.error = "part " + std::to_string(s.parts) + ": " + p.error;
            return s;
        }
        ++s.parts;
    }
    return s;
}

bool PartReader::header(int timeout_ms)
{
    // One deadline covers all reads of the call: if the first takes 300 of 1000 ms, the next gets
    // at most 700.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (buf_.size() < response_header.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!child_.read_more(buf_, static_cast<int>(std::max<long long>(left, 0))))
            break;
    }
    if (!std::string_view{buf_}.starts_with(response_header)) {
        error_ = "not the response header: " + buf_.substr(0, response_header.size());
        return false;
    }
    pos_ = response_header.size();
    return true;
}

std::optional<std::string> PartReader::next(int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const Part p = take_part(buf_, pos_, strict_);
        if (p.status == PartStatus::whole) {
            // Copied before the erase, which would invalidate the view. Dropping the consumed
            // bytes keeps the buffer from growing with the stream, and the next part then starts
            // at index 0.
            std::string body{p.body};
            buf_.erase(0, pos_);
            pos_ = 0;
            ++parts_;
            return body;
        }
        if (p.status == PartStatus::bad) {
            error_ = "part " + std::to_string(parts_) + ": " + p.error;
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!child_.read_more(buf_, static_cast<int>(std::max<long long>(left, 0)))) {
            error_ = "the output ended after " + std::to_string(parts_) + " parts";
            return std::nullopt;
        }
    }
}

}  // namespace fp_test
