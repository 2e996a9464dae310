#pragma once
// A fresh folder under /tmp for one test, removed with all it holds when the
// test is done.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/report.h"

namespace fp_test {

class TempDir {
public:
    explicit TempDir(std::string_view tag = "fp")
    {
        std::string tmpl = "/tmp/" + std::string(tag) + "_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            report_failure("mkdtemp " + tmpl + ": " + strerror(errno));
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

}  // namespace fp_test
