/*
 * Checks how the data, configuration, runtime and temporary folders follow from environment
 * variables, and that the program finds its own binary. The folder tests set the variables with
 * ScopedEnv before the call, so the functions have to read the environment at call time. HOME
 * points into a temporary folder where a fallback below it is expected.
 */
#include "platform/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace movanith::platform {
namespace {

using test::ScopedEnv;

TEST(Paths, AppDataDirFollowsTheUserDataFolder) {
    test::TempDir dir("movanith-paths");
    ScopedEnv home("HOME", dir.path().c_str());
    struct Case {
        const char* xdg;
        std::filesystem::path expected;
    };
    for (const Case& c : {Case{"/data/xdg", "/data/xdg/com.movanith.desktop"},
                          Case{nullptr, dir.path() / ".local/share/com.movanith.desktop"},
                          Case{"", dir.path() / ".local/share/com.movanith.desktop"},
                          // A relative value is ignored, as the base-directory rules say.
                          Case{"data/xdg", dir.path() / ".local/share/com.movanith.desktop"},
                          Case{"./data", dir.path() / ".local/share/com.movanith.desktop"}}) {
        // A null value stands for an unset variable. Only the absolute "/data/xdg" is used; the
        // other four cases end in .local/share below HOME.
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        auto resolved = resolve_app_data_dir();
        ASSERT_TRUE(resolved) << resolved.error().message;
        EXPECT_EQ(*resolved, c.expected);
    }
    // Resolving creates nothing.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".local"));
}

TEST(Paths, ConfigAndRuntimeFoldersIgnoreARelativeValue) {
    test::TempDir dir("movanith-paths");
    ScopedEnv home("HOME", dir.path().c_str());
    for (const char* relative : {"config", "./run", "run/../x"}) {
        SCOPED_TRACE(relative);
        ScopedEnv config("XDG_CONFIG_HOME", relative);
        ScopedEnv runtime("XDG_RUNTIME_DIR", relative);
        auto found = config_home();
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(*found, dir.path() / ".config");
        // The runtime folder has no fallback below HOME, so a relative value leaves it empty,
        // while the configuration folder falls back to .config.
        EXPECT_EQ(runtime_dir(), std::nullopt);
    }
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(config_home().value_or(""), "/cfg");
    EXPECT_EQ(runtime_dir(), std::filesystem::path("/run/user/7"));
}

TEST(Paths, ExecutableDirHoldsThisTestBinary) {
    auto dir = executable_dir();
    ASSERT_TRUE(dir) << dir.error().message;
    // The name is that of the test's own executable, so renaming the build target breaks this
    // line.
    EXPECT_TRUE(std::filesystem::exists(*dir / "platform_paths"));
    auto exe = executable_path();
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_EQ(*exe, std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_EQ(exe->parent_path(), *dir);
}

TEST(Paths, SystemTempDirHonoursTmpdir) {
    {
        ScopedEnv tmp("TMPDIR", "/var/tmp");
        // With TMPDIR unset, as in the second block, the answer is /tmp.
        EXPECT_EQ(system_temp_dir(), "/var/tmp");
    }
    {
        ScopedEnv tmp("TMPDIR", nullptr);
        EXPECT_EQ(system_temp_dir(), "/tmp");
    }
}

} // namespace
} // namespace movanith::platform
