/*
 * Reads and writes whole files in binary mode and lays out the simulated camera's root. Failed
 * writes go to report_failure, whereas a failed read only gives an empty string. The CameraRoot
 * constructor makes the folders before it writes the tuning file, because an ofstream does not
 * create them.
 */
#include "support/files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/run.h"

namespace fp_test {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good())
        report_failure("cannot write " + path);
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    write_file(path, std::string_view{reinterpret_cast<const char *>(bytes.data()), bytes.size()});
}

void write_sparse_file(const std::string &path, uint64_t bytes)
{
    std::error_code error;
    // Cutting to zero first drops old content, so the growth below adds nothing but zeros.
    // resize_file fails on a missing file, which the ofstream then creates empty.
    std::filesystem::resize_file(path, 0, error);
    if (error)
        std::ofstream{path, std::ios::binary};
    std::filesystem::resize_file(path, bytes, error);
    if (error)
        report_failure("cannot make " + path + " " + std::to_string(bytes) + " bytes long: " + error.message());
}

CameraRoot::CameraRoot(std::string_view tag) : dir_(tag)
{
    std::filesystem::create_directories(file("usr/local"));
    std::filesystem::create_directories(file("tmp"));
    // The default tuning file of the build: every known block in pack 0.
    const std::string tuning = read_file(build_file("isp_sc1346.conf"));
    if (tuning.empty())
        report_failure("no default tuning file in the build");
    write_file(tuning_path(), tuning);
}

bool CameraRoot::lock_left() const
{
    return std::filesystem::exists(lock_path());
}

}  // namespace fp_test
