#include "media/transcode/hls_pacer.hpp"

#include "media/transcode/hls_session.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

namespace movanith::transcode {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> pacer_started{false};

// Suspends the conversion while it is far ahead of its client, resumes it otherwise.
void pace_session(HlsSession& session) {
    const std::optional<double> encoded = read_encoded_seconds(session.folder);
    const bool ahead = encoded && *encoded > session.client_position + hls_lead_limit_secs;
    if (ahead == session.suspended) {
        return;
    }
    auto status = session.process.try_wait();
    if (!status || *status) {
        return; // cannot tell, or it has ended: nothing to pace
    }
    auto changed = ahead ? session.process.suspend() : session.process.resume();
    if (changed) {
        session.suspended = ahead;
        return;
    }
    halt_hls_session(session, HlsError::spawn("pace ffmpeg: " + changed.error().message));
}

} // namespace

double playlist_encoded_seconds(std::string_view playlist) {
    constexpr std::string_view prefix = "#EXTINF:";
    double total = 0.0;
    while (!playlist.empty()) {
        const std::size_t end = playlist.find('\n');
        std::string_view line = playlist.substr(0, end);
        playlist = end == std::string_view::npos ? std::string_view{} : playlist.substr(end + 1);
        if (!line.starts_with(prefix)) {
            continue;
        }
        line.remove_prefix(prefix.size());
        line = line.substr(0, line.find(','));
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        auto value = util::parse_double(line);
        if (value && std::isfinite(*value) && *value > 0) {
            total += *value;
        }
    }
    return total;
}

std::optional<double> read_encoded_seconds(const fs::path& folder) {
    const std::optional<std::string> text = util::read_file_bytes(folder / "master.m3u8");
    if (!text || !util::is_valid_utf8(*text)) {
        return std::nullopt;
    }
    return playlist_encoded_seconds(*text);
}

std::optional<std::uint64_t> hls_folder_size(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return std::nullopt;
    }
    std::uint64_t total = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        std::error_code entry_ec;
        const fs::file_status status = it->symlink_status(entry_ec);
        if (entry_ec || !fs::is_regular_file(status)) {
            continue;
        }
        const std::uintmax_t size = it->file_size(entry_ec);
        if (!entry_ec) {
            total += size;
        }
    }
    return total;
}

void hls_pacer_cycle() {
    std::vector<fs::path> stopped_folders;
    std::vector<HlsSession> idle;
    {
        auto guard = lock_hls_sessions();
        HlsSessionTable& table = guard.sessions();
        for (auto& [id, session] : table) {
            if (session.failure) {
                continue;
            }
            const std::optional<std::uint64_t> size = hls_folder_size(session.folder);
            if (size && *size > hls_storage_limit) {
                halt_hls_session(session, HlsError::size_limit());
                stopped_folders.push_back(session.folder);
                continue;
            }
            pace_session(session);
            if (session.failure) {
                stopped_folders.push_back(session.folder);
            }
        }
        const HlsInstant now = hls_now();
        for (auto it = table.begin(); it != table.end();) {
            if (now - it->second.last_access > hls_idle_limit) {
                idle.push_back(std::move(it->second));
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Folder removal and teardown can take a while: never under the table lock.
    for (const auto& folder : stopped_folders) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    for (auto& session : idle) {
        teardown_hls_session(std::move(session));
    }
}

void hls_pacer_thread() {
    for (;;) {
        std::this_thread::sleep_for(hls_pacer_period);
        hls_pacer_cycle();
    }
}

void ensure_hls_pacer_started() {
    if (!pacer_started.exchange(true)) {
        std::thread(hls_pacer_thread).detach();
    }
}

} // namespace movanith::transcode
