/*
 * Checks install_executable, which swaps a program's file for a new build, by comparing bytes,
 * inode, mode and folder contents before and after. Small made-up ELF headers serve as packages,
 * since the tests only need the header to be accepted or refused. Failures that root would not
 * normally meet, a read-only folder and a full disk, are produced by mounts in a forked child that
 * sends its result back as text. The last two tests work as a pair: one starts a copy of this test
 * binary, and the other, running inside that copy, replaces its own file.
 */
#include "platform/install.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_run.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace movanith::platform {
namespace {

namespace fs = std::filesystem;

// A minimal ELF64 little-endian x86-64 header (type ET_DYN) followed by `payload`.
std::string elf(std::string_view payload, unsigned machine = 62, unsigned char elf_class = 2) {
    // The header is 64 zero bytes with only the needed fields set, so elf("") is exactly 64 bytes
    // long.
    std::string bytes(64, '\0');
    bytes[0] = 0x7F;
    bytes[1] = 'E';
    bytes[2] = 'L';
    bytes[3] = 'F';
    bytes[4] = static_cast<char>(elf_class);
    bytes[5] = 1;
    bytes[6] = 1;
    bytes[16] = 3;
    // The machine number is stored low byte first: 62 gives 0x3E and 0, and 183 gives 0xB7 and 0.
    bytes[18] = static_cast<char>(machine & 0xFF);
    bytes[19] = static_cast<char>(machine >> 8);
    return bytes + std::string(payload);
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    // The span only views the string, which must outlive it; callers therefore keep the package in
    // a named variable.
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void write(const fs::path& path, const std::string& bytes, fs::perms mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    // Set after creation, so the umask has no say in the final mode.
    fs::permissions(path, mode);
}

std::string read(const fs::path& path) {
    // An unreadable file gives a text that equals none of the expected contents, so the comparison
    // fails with a readable value.
    return util::read_file_bytes(path).value_or("<none>");
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting makes the list comparable. Hidden names are listed
    // too, so a leftover temporary file shows up.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(InstallExecutable, ReplacesTheTargetWithANewFileKeepingItsMode) {
    test::TempDir dir("movanith-install");
    fs::path target = dir / "movanith";
    // 0751 is an unusual mode, so a fixed default such as 0755 would not pass the check below.
    write(target, elf("old build"), fs::perms(0751));
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    // A running copy holds the old file open; it must keep reading the old bytes.
    std::ifstream running(target, std::ios::binary);

    std::string package = elf(std::string(100000, 'n'));
    auto installed = install_executable(target, bytes_of(package));
    ASSERT_TRUE(installed) << installed.error().message;

    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(read(target), package);
    // A different inode proves that a new file took the name and that the old one was not
    // overwritten in place.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0751u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"movanith"});
    // Nothing was read from this stream before the install, so these bytes come from the old file
    // now and not from a buffer.
    std::string old_bytes((std::istreambuf_iterator<char>(running)), {});
    EXPECT_EQ(old_bytes, elf("old build"));
}

TEST(InstallExecutable, RefusesWhatIsNotAnX8664Executable) {
    test::TempDir dir("movanith-install");
    fs::path target = dir / "movanith";
    write(target, elf("old"), fs::perms(0755));
    // Each package breaks one thing: the truncated header is 63 bytes, one short, while the script
    // and the zip file are longer than 64 bytes and so fail on their content. The aarch64 case
    // differs from a good header only in its machine number.
    struct Case {
        const char* name;
        std::string package;
    } cases[] = {
        {"empty", ""},
        {"a script", "#!/bin/sh\necho hi\n" + std::string(64, ' ')},
        {"a truncated header", elf("").substr(0, 63)},
        {"32-bit", elf("x", 3, 1)},
        {"aarch64", elf("x", 183)},
        {"a zip file", "PK\x03\x04" + std::string(100, '\0')},
    };
    for (const auto& c : cases) {
        auto installed = install_executable(target, bytes_of(c.package));
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error().message, "the package is not an ELF64 x86-64 executable");
        EXPECT_EQ(read(target), elf("old"));
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"movanith"});
    }
}

// Runs `body` in a child process with a mount namespace of its own and returns what it wrote.
std::string in_private_mounts(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return "pipe failed";
    }
    // A child is used because unshare changes the calling process for good; the mounts vanish when
    // it ends, and the test process keeps its own view.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string out;
        // The new namespace may start with shared mounts. Making the whole tree private first
        // keeps the mounts in body from spreading back to the host.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            out = "unshare failed";
        } else {
            out = body();
        }
        (void)!::write(pipe_fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Zero means end of file, which arrives because the parent closed its own write end above.
    // Reading comes before waitpid, so a child with more text than the pipe holds is not left
    // blocked.
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

std::string outcome(const util::Status& status) {
    return status ? "ok" : status.error().message;
}

// Permission bits do not stop root, so the folder is made read-only by a read-only bind mount.
TEST(InstallExecutable, AReadOnlyFolderIsReportedAndLeftAlone) {
    test::TempDir dir("movanith-install");
    fs::path folder = dir / "bin";
    fs::create_directory(folder);
    fs::path target = folder / "movanith";
    write(target, elf("old"), fs::perms(0755));
    std::string result = in_private_mounts([&] {
        // The folder is bound onto itself to become a mount of its own. The read-only flag needs
        // the second call, since the first bind ignores it, and it then applies to this folder
        // alone.
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                0) {
            return std::string("mount failed");
        }
        std::string package = elf("new");
        return outcome(install_executable(target, bytes_of(package)));
    });
    EXPECT_EQ(result, "cannot write to " + folder.string() + ": Read-only file system");
    // Read in the parent, where the folder has no read-only mount but holds the same files.
    EXPECT_EQ(read(target), elf("old"));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"movanith"});
}

TEST(InstallExecutable, AFullDiskRemovesTheNewFile) {
    test::TempDir dir("movanith-install");
    fs::path folder = dir / "small";
    fs::create_directory(folder);
    std::string result = in_private_mounts([&] {
        // The file system holds 131072 bytes: enough for the small old file, but not for the
        // package of 524288 bytes plus its header.
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=128k") != 0) {
            return std::string("mount failed");
        }
        fs::path target = folder / "movanith";
        write(target, elf("old"), fs::perms(0755));
        std::string package = elf(std::string(512 * 1024, 'x'));
        std::string status = outcome(install_executable(target, bytes_of(package)));
        // Seen from inside the namespace, where the tiny file system is.
        std::string names;
        for (const auto& name : names_in(folder)) {
            names += name + ";";
        }
        // Three parts joined by bars. A leftover new file would add a second name to the middle
        // part.
        return status + "|" + names + "|" + (read(target) == elf("old") ? "unchanged" : "changed");
    });
    EXPECT_NE(result.find("No space left on device"), std::string::npos) << result;
    EXPECT_TRUE(result.ends_with("|movanith;|unchanged")) << result;
}

TEST(InstallExecutable, AMissingTargetIsAnError) {
    test::TempDir dir("movanith-install");
    std::string package = elf("new");
    auto installed = install_executable(dir / "absent", bytes_of(package));
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message.find("No such file or directory"), std::string::npos);
    // Installing replaces an existing program; it neither creates the target nor leaves a
    // temporary file.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Run by the test below inside a copy of this binary: it replaces its own executable.
TEST(InstallExecutable, SelfReplacementChild) {
    if (std::getenv("MOVANITH_SELF_REPLACE") == nullptr) {
        GTEST_SKIP() << "runs only as the child of ARunningProgramReplacesItsOwnFile";
    }
    auto exe = executable_path();
    ASSERT_TRUE(exe);
    // The program's own bytes are a valid package, so the file changes its identity while its
    // content stays the same.
    std::string self = read(*exe);
    auto installed = install_executable(*exe, bytes_of(self));
    std::cout << "result=" << outcome(installed) << "\n"
              << "path=" << executable_path().value().string() << "\n"
              << "link=" << fs::read_symlink("/proc/self/exe").string() << "\n";
}

// After a replacement the kernel's link names the old file "… (deleted)"; the path kept from
// the start still names the installed program.
TEST(InstallExecutable, ARunningProgramReplacesItsOwnFile) {
    test::TempDir dir("movanith-install");
    fs::path copy = dir / "movanith";
    // The copy is what gets replaced, which keeps the real test binary out of it. copy_file
    // follows the /proc link to the running program's file.
    fs::copy_file("/proc/self/exe", copy);
    fs::permissions(copy, fs::perms(0755));
    ::setenv("MOVANITH_SELF_REPLACE", "1", 1);
    // The child inherits the variable set above, and the filter limits it to the one test that
    // looks for it.
    auto run =
        test::run_tool(copy.string(), {"--gtest_filter=InstallExecutable.SelfReplacementChild"});
    ::unsetenv("MOVANITH_SELF_REPLACE");
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->status.success()) << run->out << run->err;
    // A skipped test also exits with success, so only these printed lines prove that the
    // replacement ran.
    EXPECT_NE(run->out.find("result=ok\n"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("path=" + copy.string() + "\n"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("link=" + copy.string() + " (deleted)\n"), std::string::npos)
        << run->out;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"movanith"});
}

} // namespace
} // namespace movanith::platform
