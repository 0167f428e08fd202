/*
 * Returns two folder paths that come from macros of the build.
 */
#include "support/source_paths.hpp"

namespace movanith::test {

const char* source_dir() {
    return MOVANITH_SOURCE_DIR;
}
const char* binary_dir() {
    return MOVANITH_BINARY_DIR;
}

} // namespace movanith::test
