#include "media/transcode/hls_pacer.hpp"

#include "media/transcode/hls_session.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace movanith::transcode {
namespace {

namespace fs = std::filesystem;

std::mutex pacer_start_mutex;
bool pacer_started = false; // set once the thread exists

// What the pacer found in one session's folder, gathered without the table lock.
struct FolderLook {
    std::string id;
    fs::path folder;
    std::optional<std::uint64_t> size;
    std::optional<double> encoded;
};

// A conversion the pacer stopped, reaped and removed once the table lock is released.
struct Halted {
    std::shared_ptr<platform::ChildProcess> process;
    fs::path folder;
};

// Suspends the conversion while it is far ahead of its client, resumes it otherwise. Only
// signals and a non-blocking poll: it runs under the table lock. The poll also reaps a conversion
// that has finished, which would otherwise stay a zombie until its session goes.
std::optional<Halted> pace_session(HlsSession& session, std::optional<double> encoded) {
    auto status = session.process->try_wait();
    if (!status || *status) {
        return std::nullopt; // cannot tell, or it has ended: nothing to pace
    }
    const bool ahead = encoded && *encoded > session.client_position + hls_lead_limit_secs;
    if (ahead == session.suspended) {
        return std::nullopt;
    }
    auto changed = ahead ? session.process->suspend() : session.process->resume();
    if (changed) {
        session.suspended = ahead;
        return std::nullopt;
    }
    auto process =
        halt_hls_session(session, HlsError::spawn("pace ffmpeg: " + changed.error().message));
    return Halted{std::move(process), session.folder};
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
    std::vector<FolderLook> looks;
    {
        auto guard = lock_hls_sessions();
        for (const auto& [id, session] : guard.sessions()) {
            if (!session.failure) {
                looks.push_back(FolderLook{id, session.folder, std::nullopt, std::nullopt});
            }
        }
    }
    // Listing a folder and reading its playlist can block on a stalled disk: a stream or file
    // request waiting for the table meanwhile would stall with it.
    for (auto& look : looks) {
        look.size = hls_folder_size(look.folder);
        look.encoded = read_encoded_seconds(look.folder);
    }

    std::vector<Halted> halted;
    std::vector<HlsSession> idle;
    {
        auto guard = lock_hls_sessions();
        HlsSessionTable& table = guard.sessions();
        for (const auto& look : looks) {
            auto it = table.find(look.id);
            if (it == table.end() || it->second.failure) {
                continue; // gone or stopped meanwhile
            }
            HlsSession& session = it->second;
            if (look.size && *look.size > hls_storage_limit) {
                halted.push_back(
                    Halted{halt_hls_session(session, HlsError::size_limit()), session.folder});
                continue;
            }
            if (auto stopped = pace_session(session, look.encoded)) {
                halted.push_back(std::move(*stopped));
            }
        }
        for (auto it = table.begin(); it != table.end();) {
            if (hls_session_now(it->second) - it->second.last_access > hls_idle_limit) {
                idle.push_back(std::move(it->second));
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The reap, the folder removal and the teardown can take a while: never under the table lock.
    for (auto& stopped : halted) {
        (void)stopped.process->wait();
        std::error_code ec;
        fs::remove_all(stopped.folder, ec);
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

util::Status ensure_hls_pacer_started() {
    std::lock_guard lock(pacer_start_mutex);
    if (pacer_started) {
        return {};
    }
    try {
        std::thread(hls_pacer_thread).detach();
    } catch (const std::system_error& error) {
        return util::fail(std::string("start HLS pacer: ") + error.what());
    }
    pacer_started = true;
    return {};
}

} // namespace movanith::transcode
