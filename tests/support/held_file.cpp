/*
 * Speaks the kernel's FUSE protocol directly over /dev/fuse to offer one read-only file. One
 * thread takes requests from the device and answers them in turn; a read request makes it note the
 * arrival and then sleep until release(). The mutex and condition variable carry both signals, the
 * held read to the test and the release to the thread. The thread must be running whenever the
 * file is opened or closed, since those calls wait for its answers.
 */
#include "support/held_file.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace movanith::test {

namespace {

// Node 1 is the root folder (FUSE_ROOT_ID), so the file takes the next number.
constexpr std::uint64_t file_node = 2;
constexpr const char* file_name = "held.bin";

// A reply: the header and the payload in one write, as the device wants it.
bool reply(int fuse, std::uint64_t unique, int error, const void* payload, std::size_t size) {
    std::vector<unsigned char> bytes(sizeof(fuse_out_header) + size);
    fuse_out_header head{};
    head.len = static_cast<std::uint32_t>(bytes.size());
    // The protocol wants errors as negative errno values: ENOENT goes out as -2, and 0 stays
    // success.
    head.error = -error;
    head.unique = unique;
    std::memcpy(bytes.data(), &head, sizeof head);
    if (size > 0) {
        std::memcpy(bytes.data() + sizeof head, payload, size);
    }
    ssize_t n = ::write(fuse, bytes.data(), bytes.size());
    // ENOENT: the request was interrupted meanwhile; nobody waits for the answer.
    return n == static_cast<ssize_t>(bytes.size()) || (n < 0 && errno == ENOENT);
}

template <class T> bool reply_with(int fuse, std::uint64_t unique, const T& payload) {
    return reply(fuse, unique, 0, &payload, sizeof payload);
}

fuse_attr attributes(std::uint64_t node, std::uint64_t size) {
    fuse_attr attr{};
    attr.ino = node;
    attr.nlink = 1;
    attr.blksize = 4096;
    if (node == FUSE_ROOT_ID) {
        attr.mode = S_IFDIR | 0755;
    } else {
        attr.mode = S_IFREG | 0444;
        attr.size = size;
        // Counted in units of 512 bytes, rounded up: 1000 bytes give (1000 + 511) / 512 = 2
        // blocks.
        attr.blocks = (size + 511) / 512;
    }
    return attr;
}

} // namespace

std::unique_ptr<HeldFile> HeldFile::open(const std::filesystem::path& dir, std::uint64_t size) {
    std::unique_ptr<HeldFile> held(new HeldFile());
    held->size_ = size;
    held->fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (held->fuse_ < 0) {
        return nullptr;
    }
    // The rootmode is read as octal: 40000 is the file type of a directory.
    const std::string options = "fd=" + std::to_string(held->fuse_) +
                                ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                ",group_id=" + std::to_string(::getgid());
    if (::mount("movanith-held", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        return nullptr;
    }
    // Must come before the open below, which blocks until the set-up, lookup and open requests are
    // answered. Only this thread answers them.
    held->thread_ = std::thread([raw = held.get()] { raw->serve(); });
    const std::string path = (dir / file_name).string();
    held->file_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The open file keeps the file system alive; the folder is free again at once.
    ::umount2(dir.c_str(), MNT_DETACH);
    if (held->file_ < 0) {
        return nullptr; // the destructor stops the thread
    }
    return held;
}

HeldFile::~HeldFile() {
    // Comes first: a thread held in a read does not look at `stop_`, and the join would never
    // return. The file is closed while the thread still serves, because close() waits for the
    // answer to its flush request. The device goes last, when the thread no longer uses it.
    release();
    if (file_ >= 0) {
        ::close(file_);
    }
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (fuse_ >= 0) {
        ::close(fuse_);
    }
}

bool HeldFile::wait_for_held_read(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_read_; });
}

void HeldFile::release() {
    std::lock_guard lock(mutex_);
    // Never set back, so reads that arrive later pass without waiting.
    released_ = true;
    changed_.notify_all();
}

void HeldFile::serve() {
    // The device hands out one request per read, which may be as large as the biggest write.
    std::vector<unsigned char> buffer(1 << 21);
    while (!stop_) {
        pollfd wait{fuse_, POLLIN, 0};
        // The 50 ms limit lets the loop notice `stop_` when no request comes.
        if (::poll(&wait, 1, 50) <= 0) {
            continue;
        }
        ssize_t n = ::read(fuse_, buffer.data(), buffer.size());
        // ENOENT here means that the request was interrupted before it could be read; the next one
        // may be fine.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) {
            continue;
        }
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header)) ||
            !answer(buffer.data(), static_cast<std::size_t>(n))) {
            return; // ENODEV: the file system is gone
        }
    }
}

// `length` must cover at least the header, which serve() checks; otherwise `body_size` would wrap
// round. False ends the serving thread.
bool HeldFile::answer(const unsigned char* request, std::size_t length) {
    fuse_in_header head{};
    std::memcpy(&head, request, sizeof head);
    const unsigned char* body = request + sizeof head;
    const std::size_t body_size = length - sizeof head;
    switch (head.opcode) {
    case FUSE_INIT: {
        fuse_init_in in{};
        // Copies no more than was sent; fields that a shorter request lacks stay zero.
        std::memcpy(&in, body, std::min(body_size, sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<std::uint32_t>(in.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = in.max_readahead;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = 128 * 1024;
        out.time_gran = 1;
        return reply_with(fuse_, head.unique, out);
    }
    case FUSE_LOOKUP: {
        const std::string_view name(reinterpret_cast<const char*>(body),
                                    ::strnlen(reinterpret_cast<const char*>(body), body_size));
        if (head.nodeid != FUSE_ROOT_ID || name != file_name) {
            return reply(fuse_, head.unique, ENOENT, nullptr, 0);
        }
        // The validity times stay zero, so the kernel does not rely on a cached name or
        // attributes.
        fuse_entry_out out{};
        out.nodeid = file_node;
        out.attr = attributes(file_node, size_);
        return reply_with(fuse_, head.unique, out);
    }
    case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr = attributes(head.nodeid, size_);
        return reply_with(fuse_, head.unique, out);
    }
    case FUSE_OPEN: {
        fuse_open_out out{};
        out.fh = 1;
        // Past the page cache: every read of the file comes here.
        out.open_flags = FOPEN_DIRECT_IO;
        return reply_with(fuse_, head.unique, out);
    }
    case FUSE_READ: {
        fuse_read_in in{};
        std::memcpy(&in, body, std::min(body_size, sizeof in));
        {
            std::unique_lock lock(mutex_);
            // Set before sleeping, so that wait_for_held_read() can return while the read is held.
            // It stays true after the first read. Until release() no other request is answered, as
            // this is the only serving thread.
            held_read_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        // Cuts the read at the file's end: with a size of 1000, 4096 bytes asked at offset 900
        // give 100. At offset 1000 the reply is empty, which the reader sees as end of file.
        const std::uint64_t end = std::min<std::uint64_t>(size_, in.offset + in.size);
        std::vector<char> data(in.offset < end ? end - in.offset : 0);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = held_file_byte(in.offset + i);
        }
        return reply(fuse_, head.unique, 0, data.data(), data.size());
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
        return true; // these take no answer
    case FUSE_FLUSH:
    case FUSE_RELEASE:
    case FUSE_DESTROY:
        return reply(fuse_, head.unique, 0, nullptr, 0);
    default:
        return reply(fuse_, head.unique, ENOSYS, nullptr, 0);
    }
}

} // namespace movanith::test
