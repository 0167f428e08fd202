/*
 * Makes a unique folder through mkdtemp and deletes it with its contents at the end of the
 * object's life. The destructor uses the error_code overloads throughout, so a failed step is
 * passed over instead of throwing.
 */
#include "support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace movanith::test {

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, zero-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Give folders back their permissions first, so remove_all can enter and empty them.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            // The iterator enters a folder only at the next increment, when its permissions are
            // back. Links are left out because the change would reach their target.
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        ec.clear();
    }
    ec.clear();
    fs::remove_all(path_, ec);
}

} // namespace movanith::test
