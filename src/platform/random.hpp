#pragma once

// The system random source (getrandom(2)).

#include "util/error.hpp"

#include <cstddef>
#include <span>

namespace movanith::platform {

// Fills every byte from the kernel's random source, waiting for it to be seeded if need be.
util::Status fill_random(std::span<std::byte> bytes);

} // namespace movanith::platform
