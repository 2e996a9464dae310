// Whole files as bytes, and the simulated camera's file system root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace fp_test {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::string &path);
void write_file(const std::string &path, std::string_view bytes);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
// A file of `bytes` zeros that takes no room on the disk: a file too large
// for what reads it.
void write_sparse_file(const std::string &path, uint64_t bytes);

// A file system root for the simulated camera (CAMSIM_ROOT): the build's
// default tuning file under usr/local, the lock file's folder tmp, removed
// with all it holds when the test is done.
class CameraRoot {
public:
    explicit CameraRoot(std::string_view tag = "fp_camera");

    const std::string &path() const { return dir_.path(); }
    std::string file(std::string_view name) const { return dir_.file(name); }
    std::string tuning_path() const { return file("usr/local/isp_sc1346.conf"); }
    std::string lock_path() const { return file("tmp/framepusher.pid"); }
    void set_tuning(const std::vector<uint8_t> &bytes) const { write_file(tuning_path(), bytes); }
    bool lock_left() const;
    // "CAMSIM_ROOT=..." for the program's environment.
    std::string env() const { return "CAMSIM_ROOT=" + path(); }

private:
    TempDir dir_;
};

}  // namespace fp_test
