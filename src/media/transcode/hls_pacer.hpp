#pragma once

// The background thread that keeps HLS sessions in bounds: storage, lead over the client, idle
// time.

#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace movanith::transcode {

inline constexpr std::chrono::seconds hls_pacer_period{1};
inline constexpr std::uint64_t hls_storage_limit = 6442450944; // 6 GiB
inline constexpr double hls_lead_limit_secs = 60.0;
inline constexpr std::chrono::seconds hls_idle_limit{60};

// Never returns: one cycle a second.
[[noreturn]] void hls_pacer_thread();

// Starts the detached pacer thread once per process. A thread that cannot be made is an error, and
// the next call tries again.
util::Status ensure_hls_pacer_started();

// One cycle without the sleep before it.
void hls_pacer_cycle();

// Sum of the positive finite "#EXTINF:" durations of a playlist text.
double playlist_encoded_seconds(std::string_view playlist);

// The encoded length of "master.m3u8" in the folder; none when unreadable or not UTF-8.
std::optional<double> read_encoded_seconds(const std::filesystem::path& folder);

// Bytes of the plain files directly inside the folder; none when it cannot be listed.
std::optional<std::uint64_t> hls_folder_size(const std::filesystem::path& folder);

} // namespace movanith::transcode
