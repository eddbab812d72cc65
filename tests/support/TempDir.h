#pragma once
// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes. Serves as a temporary HOME too.
// One owner thread.

#include <filesystem>
#include <string>

namespace zavri::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "zavri-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

} // namespace zavri::test
