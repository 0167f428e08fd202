// Start at login: the entry's life cycle, and its Exec line read back by GLib's launcher.

#include "platform/autostart.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_run.hpp"
#include "util/text.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

namespace movanith::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view product = "Movanith";

// Points HOME and XDG_CONFIG_HOME into a temporary folder, so that the tests do not touch the
// user's real autostart entries. The member order matters: dir has to be built first because home,
// config and entry take their paths from it.
class Autostart : public ::testing::Test {
protected:
    test::TempDir dir{"movanith-autostart"};
    test::ScopedEnv home{"HOME", dir.path().c_str()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
    fs::path entry = dir / "config" / "autostart" / "Movanith.desktop";

    // A failed query is recorded as a test failure and then counts as false, so callers can
    // compare a plain bool.
    bool enabled() {
        auto result = autostart_is_enabled(product);
        EXPECT_TRUE(result) << result.error().message;
        return result.value_or(false);
    }
};

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST_F(Autostart, EnableDisableAndHiddenEntries) {
    EXPECT_FALSE(enabled());                 // no folder yet
    ASSERT_TRUE(autostart_disable(product)); // missing is fine

    ASSERT_TRUE(autostart_enable(product, "/opt/movanith/movanith"));
    EXPECT_TRUE(enabled());
    // The whole file is compared, which also fixes the key order, the quotes around a path that
    // has no blanks, and the final newline.
    EXPECT_EQ(util::read_file_bytes(entry), "[Desktop Entry]\nType=Application\nName=Movanith\n"
                                            "Exec=\"/opt/movanith/movanith\"\n");
    EXPECT_EQ(fs::status(entry).permissions(), fs::perms(0644));
    // Only the entry is left in the folder: the temporary file was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), {}), 1);
    // An outside judge of the format, because the byte comparison above only repeats what the test
    // expects.
    auto validate = test::run_tool("desktop-file-validate", {entry.string()});
    ASSERT_TRUE(validate);
    EXPECT_TRUE(validate->status.success()) << validate->out << validate->err;

    ASSERT_TRUE(autostart_disable(product));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(enabled());

    struct Case {
        std::string text;
        bool enabled;
    };
    // Hidden counts with blanks around the equals sign, only with the value true, only inside
    // [Desktop Entry], and only as the whole key: X-Hidden=true leaves the entry enabled.
    for (const Case& c : {
             Case{"[Desktop Entry]\nType=Application\nHidden=true\nExec=x\n", false},
             Case{"[Desktop Entry]\nHidden = true\n", false},
             Case{"[Desktop Entry]\nHidden=false\nExec=x\n", true},
             Case{"[Desktop Entry]\nExec=x\n[Other]\nHidden=true\n", true},
             Case{"[Desktop Entry]\nX-Hidden=true\n", true},
         }) {
        write(entry, c.text);
        EXPECT_EQ(enabled(), c.enabled) << c.text;
    }
    ASSERT_TRUE(autostart_enable(product, "/opt/movanith/movanith")); // replaces a hidden entry
    EXPECT_TRUE(enabled());
}

TEST_F(Autostart, ALinkAtTheEntryIsReplacedNotFollowed) {
    const fs::path target = dir / "elsewhere.desktop";
    write(target, "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n");
    fs::create_directories(entry.parent_path());
    fs::create_symlink(target, entry);
    // The target is a valid entry without Hidden, so false can only come from the entry being a
    // link.
    EXPECT_FALSE(enabled()); // not a regular file of ours

    ASSERT_TRUE(autostart_enable(product, "/opt/movanith/movanith"));
    EXPECT_FALSE(fs::is_symlink(entry));
    EXPECT_TRUE(enabled());
    // Unchanged bytes show that the link itself was replaced; writing through it would have put
    // the Movanith entry into this file.
    EXPECT_EQ(util::read_file_bytes(target),
              "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n");

    fs::remove(entry);
    fs::create_symlink(target, entry);
    ASSERT_TRUE(autostart_disable(product));
    // symlink_status looks at the link and not at its target. Without it, the check would follow a
    // link that was still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(Autostart, AnUnwritableFolderFailsWithItsText) {
    // We run as root, which writes anywhere; a file where the folder should be stops anyone.
    write(dir / "config" / "autostart", "not a folder");
    auto enabled = autostart_enable(product, "/opt/movanith/movanith");
    ASSERT_FALSE(enabled);
    EXPECT_TRUE(enabled.error().message.starts_with("enable start at login: "))
        << enabled.error().message;
    auto read = autostart_is_enabled(product);
    // A file in place of the folder counts as no entry for reading and for disabling; only
    // enabling, which has to write, reports an error.
    ASSERT_TRUE(read); // "autostart/Movanith.desktop" cannot exist
    EXPECT_FALSE(*read);
    EXPECT_TRUE(autostart_disable(product));

    fs::remove(dir / "config" / "autostart");
    // Removing the blocking file first lets the folders be made. A folder at the entry's own path
    // is then something that disabling must report, unlike a missing entry.
    fs::create_directories(entry); // a folder at the entry's path
    auto disabled = autostart_disable(product);
    ASSERT_FALSE(disabled);
    EXPECT_TRUE(disabled.error().message.starts_with("disable start at login: "));
}

TEST_F(Autostart, TheConfigFolderFallsBackToHomeWhenNotAbsolute) {
    // The inner ScopedEnv overrides the fixture's absolute value for one round. The path is then
    // expected under HOME, which the fixture set to dir, so "relative/config" must not show up in
    // it.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/config"}) {
        test::ScopedEnv relative("XDG_CONFIG_HOME", value);
        auto path = autostart_entry_path(product);
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, dir / ".config" / "autostart" / "Movanith.desktop");
    }
}

// GLib parses the Exec line as every desktop launcher does; the program it starts records the
// path it was started by.
TEST_F(Autostart, ExecReadsBackAsExactlyThePath) {
    const fs::path record = dir / "started-as";
    test::ScopedEnv out("MOVANITH_RECORD", record.c_str());
    // The names hold characters that are special to the Exec line's quoting, to its percent codes,
    // to a shell or to the key file's line format. The escaping has to undo itself exactly for all
    // of them.
    for (const std::string folder : {"plain", "with blanks", "quote \" and 'single'",
                                     "back\\slash \\\\ two", "dollar $HOME ${X}", "percent %u %% %",
                                     "tick `id`", "semi;colon=equals", "new\nline\ttab"}) {
        SCOPED_TRACE(folder);
        const fs::path program = dir / folder / "movanith";
        fs::create_directories(program.parent_path());
        // The script's $0 is the path it was started by. printf '%s' writes it without a newline
        // and without reading its backslashes, so the bytes compare directly.
        write(program, "#!/bin/sh\nprintf '%s' \"$0\" > \"$MOVANITH_RECORD\"\n");
        fs::permissions(program, fs::perms(0755));
        // A record left by the previous round must not stand in for a launch that wrote nothing.
        fs::remove(record);

        // GLib checks that the program exists before it expands "%%": a stand-in at the unexpanded
        // path passes that check and records nothing.
        if (folder.find('%') != std::string::npos) {
            std::string unexpanded;
            // Doubles each percent sign: "percent %u %% %" becomes "percent %%u %%%% %%".
            for (char c : program.string()) {
                unexpanded += c == '%' ? std::string("%%") : std::string(1, c);
            }
            fs::create_directories(fs::path(unexpanded).parent_path());
            write(unexpanded, "#!/bin/sh\n");
            fs::permissions(unexpanded, fs::perms(0755));
        }
        ASSERT_TRUE(autostart_enable(product, program));
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr);
        GPid pid = 0;
        GError* error = nullptr;
        // DO_NOT_REAP_CHILD leaves the child to the waitpid below, and the callback hands over its
        // pid. Waiting is needed because the record is complete only once the script has ended.
        const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
            info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
            [](GDesktopAppInfo*, GPid started, gpointer data) {
                *static_cast<GPid*>(data) = started;
            },
            &pid, &error);
        g_object_unref(info);
        ASSERT_TRUE(launched) << (error ? error->message : "");
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(util::read_file_bytes(record), program.string());
    }
}

} // namespace
} // namespace movanith::platform
