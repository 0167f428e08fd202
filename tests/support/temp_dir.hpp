#pragma once

#include <filesystem>
#include <string_view>

namespace movanith::test {

// A fresh, uniquely named folder under the system temporary folder, removed with everything in it
// when the object is destroyed (also where a test took away write or read permissions inside).
class TempDir {
public:
    // prefix names the folder for whoever finds one left behind by a crashed test.
    explicit TempDir(std::string_view prefix = "movanith-test");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

} // namespace movanith::test
