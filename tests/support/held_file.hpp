#pragma once

// A file whose reads wait until the test lets them go, as on a hung network mount or a disk that
// stopped answering: the one file of a small FUSE file system served by a thread of the test.
// The mount is detached as soon as the file is open, so that a crashed test leaves none behind.
// Needs root and /dev/fuse.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace movanith::test {

class HeldFile {
public:
    // Mounts under `dir` (an empty folder) a file of `size` bytes, byte i being
    // held_file_byte(i); nothing when FUSE is not available here.
    static std::unique_ptr<HeldFile> open(const std::filesystem::path& dir, std::uint64_t size);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // The open file, read-only.
    int fd() const { return file_; }
    // Whether a read has arrived and waits, within the time.
    bool wait_for_held_read(std::chrono::milliseconds timeout);
    // Lets every read waiting now and later go on.
    void release();

private:
    HeldFile() = default;
    void serve();
    bool answer(const unsigned char* request, std::size_t length);

    int fuse_ = -1;
    int file_ = -1;
    std::uint64_t size_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_read_ = false;
    bool released_ = false;
};

inline char held_file_byte(std::uint64_t at) {
    return static_cast<char>((at * 131 + (at >> 12)) & 0xff);
}

} // namespace movanith::test
