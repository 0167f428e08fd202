#pragma once

// The checkout's source and build folders. Only source_paths.cpp is compiled with them, so no
// other test's command line names the checkout's path and the compiler cache serves every clone.
namespace movanith::test {

const char* source_dir();
const char* binary_dir();

} // namespace movanith::test
