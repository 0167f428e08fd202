/*
 * Runs the whole updater flow against a local HTTPS server and a small fake executable in a
 * temporary folder. The fixture publishes a signed manifest and package, hands the flow a context
 * pointing at that server and file, and runs the flow on its own I/O thread while the test thread
 * waits for the result. Dialogs are answered by callbacks, so a test decides what the user says
 * and then reads what was asked. Checks after a run look at the outcome, the dialogs, the requests
 * the server recorded, and the bytes and names left in the folder.
 */
#include "features/updater/flow.hpp"
#include "http/client.hpp"
#include "https_server.hpp"
#include "minisign_tool.hpp"
#include "support/temp_dir.hpp"
#include "test_pki.hpp"
#include "util/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

namespace movanith::updater {
namespace {

using platform::desktop::MessageAnswer;
using platform::desktop::MessageButtons;

namespace fs = std::filesystem;
using util::Json;

// Builds the smallest input that can pass for an x86-64 ELF file: a 64-byte header, the size of an
// ELF64 header, followed by the payload. Only the identifying fields are filled in, so the result
// can be compared and installed but not run.
std::string elf(std::string_view payload) {
    std::string bytes(64, '\0');
    const unsigned char header[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    // Both fields are two bytes wide and little-endian, so setting the low byte is enough while
    // the high byte stays zero.
    bytes[16] = 3;  // ET_DYN
    bytes[18] = 62; // EM_X86_64
    return bytes + std::string(payload);
}

// Dialogs answered from a script; each shown text is kept.
class ScriptedDialogs {
public:
    // Replaces whatever is left of the earlier script, so one object can serve several runs. The
    // list of shown dialogs is not cleared and keeps growing across them.
    void answer(std::vector<MessageAnswer> answers) {
        std::lock_guard lock(mutex_);
        answers_.assign(answers.begin(), answers.end());
    }
    // Returns a copy made under the lock, because the dialogs are recorded on the I/O thread while
    // the test reads from its own.
    std::vector<platform::desktop::MessageDialog> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // The returned callback keeps a pointer to this object, so the object must outlive every flow
    // that uses it. The lock is held across the whole coroutine body, which is possible only
    // because nothing in it suspends.
    ShowDialog show() {
        return
            [this](platform::desktop::MessageDialog text) -> boost::asio::awaitable<MessageAnswer> {
                std::lock_guard lock(mutex_);
                shown_.push_back(text);
                // An exhausted script answers Ok instead of blocking, so an unexpected extra
                // dialog shows up as a wrong count and not as a hang.
                MessageAnswer a = MessageAnswer::Ok;
                if (!answers_.empty()) {
                    a = answers_.front();
                    answers_.pop_front();
                }
                co_return a;
            };
    }

private:
    mutable std::mutex mutex_;
    std::vector<platform::desktop::MessageDialog> shown_;
    std::deque<MessageAnswer> answers_;
};

// Gives each test a fresh server, client, folder and installed program, while the two signing keys
// are shared by the whole suite.
class UpdaterFlow : public ::testing::Test {
protected:
    // Makes the keys once for all tests. The context trusts key A; key B exists to produce
    // signatures that are well formed but made by the wrong key.
    static void SetUpTestSuite() {
        keys_dir_ = new test::TempDir("movanith-flow-keys");
        key_a_ = new test::MinisignKeyPair(test::make_minisign_keys(keys_dir_->path(), "a"));
        key_b_ = new test::MinisignKeyPair(test::make_minisign_keys(keys_dir_->path(), "b"));
    }
    static void TearDownTestSuite() {
        delete key_a_;
        delete key_b_;
        delete keys_dir_;
    }

    // The work guard is built before the thread starts; without it run() would find nothing to do
    // and return before the first test coroutine arrived. The 0750 mode is unusual on purpose, so
    // a test can tell whether an update carried it over.
    UpdaterFlow()
        : server_(pki_.leaf({"IP:127.0.0.1", "DNS:localhost"})),
          client_(http::ClientOptions{}, http::TestTrustAnchor{pki_.ca_pem()}),
          guard_(io_.get_executor()), runner_([this] { io_.run(); }) {
        target_ = dir_ / "movanith";
        std::ofstream(target_, std::ios::binary) << old_build_;
        fs::permissions(target_, fs::perms(0750));
    }
    // Dropping the guard lets run() return once the remaining work is done, and only then can the
    // thread be joined. The blocking pool is joined last, after nothing on the I/O thread can hand
    // it more work.
    ~UpdaterFlow() override {
        guard_.reset();
        runner_.join();
        blocking_.join();
    }

    // Describes an installed 0.2.2 that trusts key A and asks the fixture's server. The client and
    // pool are passed as pointers to fixture members, so a flow must finish before the fixture
    // goes away; run() sees to that by waiting.
    UpdaterContext context(ShowDialog show) {
        UpdaterContext c;
        c.settings = Json{{"endpoints", Json::array({server_.url("/updater/update.json")})},
                          {"pubkey", key_a_->setting},
                          {"windows", {{"installMode", "passive"}}}};
        c.running_version = "0.2.2";
        c.target = target_;
        c.client = &client_;
        c.blocking = &blocking_;
        c.show_dialog = std::move(show);
        return c;
    }

    // Publishes `package` as `version`, signed by `signer` (key A unless said otherwise).
    void publish(const std::string& version, const std::string& package, Json notes = nullptr,
                 const test::MinisignKeyPair* signer = nullptr,
                 const std::string* served = nullptr) {
        // The file to be signed lies in the same folder as the installed program, which is why
        // folder_names() has to leave it out.
        fs::path file = dir_ / "package";
        test::write_file(file, package);
        std::string signature = test::minisign_sign(signer ? *signer : *key_a_, file);
        Json manifest = {{"version", version},
                         {"notes", notes},
                         {"pub_date", "2026-12-01T00:00:00Z"},
                         {"platforms",
                          {{"linux-x86_64",
                            {{"url", server_.url("/download/movanith")},
                             {"signature", test::base64_encode(signature)}}}}}};
        test::TestResponse m;
        m.headers = {{"Content-Type", "application/json"}};
        m.body = manifest.dump();
        server_.set("/updater/update.json", m);
        test::TestResponse p;
        // The signature was made over `package`, so passing other bytes as `served` gives a
        // download that no longer matches its own manifest.
        p.body = served ? *served : package;
        server_.set("/download/movanith", p);
    }

    // Starts the task on the I/O thread and blocks the caller until it ends; an exception from the
    // task is rethrown here. Calling it from the I/O thread would wait forever, since that thread
    // would have to run the task.
    template <class T> T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

    std::string target_bytes() const { return util::read_file_bytes(target_).value_or(""); }
    // Tells a replaced file from one rewritten in place: a new file moved over the old name has
    // another inode, while writing into the old file keeps it.
    ino_t target_inode() const {
        struct stat st {};
        ::stat(target_.c_str(), &st);
        return st.st_ino;
    }
    // Lists what an update left beside the program. The signing input and names starting with
    // "package." belong to the fixture and are skipped, so anything besides "movanith" was left by
    // the flow.
    std::vector<std::string> folder_names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            if (e.path().filename() != "package" &&
                !e.path().filename().string().starts_with("package.")) {
                names.push_back(e.path().filename().string());
            }
        }
        return names;
    }

    static inline test::TempDir* keys_dir_ = nullptr;
    static inline test::MinisignKeyPair* key_a_ = nullptr;
    static inline test::MinisignKeyPair* key_b_ = nullptr;

    const std::string old_build_ = elf("old build");
    // Declared before the server and the client because both are initialised from it: the server
    // takes a leaf certificate, the client the CA that issued it.
    test::TestPki pki_;
    test::TestHttpsServer server_;
    http::Client client_;
    test::TempDir dir_{"movanith-flow"};
    fs::path target_;
    // Declared before the guard and the thread that use it, since members are initialised in this
    // order.
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread runner_;
    boost::asio::thread_pool blocking_{2};
};

const std::string question_text =
    "Movanith 0.3.0 is now available. You have 0.2.2.\n\nWould you like to install it now?";

TEST_F(UpdaterFlow, YesDownloadsVerifiesAndReplacesTheExecutable) {
    // 300064 bytes in all with the header, far more than the old build, so a partial write or a
    // leftover tail would show in the byte comparison.
    const std::string package = elf(std::string(300000, 'n'));
    publish("0.3.0", package, "\n\n  Faster scans.\nFixes.  \n\n");
    ScriptedDialogs dialogs;
    dialogs.answer({MessageAnswer::Yes, MessageAnswer::Ok});
    ino_t before = target_inode();

    auto outcome = run(updater_flow(context(dialogs.show())));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(*outcome);

    auto shown = dialogs.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Movanith Update");
    // The notes lose the blank lines and spaces at both ends, but the line break between the two
    // sentences stays.
    EXPECT_EQ(shown[0].message, question_text + "\n\nRelease Notes:\nFaster scans.\nFixes.");
    EXPECT_EQ(shown[0].buttons, MessageButtons::YesNo);
    EXPECT_EQ(shown[1].title, "Movanith Update Installed");
    EXPECT_EQ(shown[1].message, "Movanith 0.3.0 has been installed.\n\nQuit Movanith and open it "
                                "again to finish updating.");
    EXPECT_EQ(shown[1].buttons, MessageButtons::Ok);

    EXPECT_EQ(target_bytes(), package);
    // The old file was kept until now, so a different inode means the name now refers to another
    // file.
    EXPECT_NE(target_inode(), before);
    EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0750));
    EXPECT_EQ(folder_names(), std::vector<std::string>{"movanith"});

    auto requests = server_.requests();
    // One request for the manifest and one for the package; the answer Yes causes no second look
    // at the manifest.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/download/movanith");
    ASSERT_NE(requests[1].header("Accept"), nullptr);
    EXPECT_EQ(*requests[1].header("Accept"), "application/octet-stream");
    for (const auto& r : requests) {
        ASSERT_NE(r.header("User-Agent"), nullptr);
        EXPECT_EQ(*r.header("User-Agent"), "Movanith/0.2.2");
    }
}

TEST_F(UpdaterFlow, AnyAnswerButYesDownloadsNothingAndALaterCheckAsksAgain) {
    publish("0.3.0", elf("new"));
    // Closing the dialog counts as a refusal, the same as No. The second pass shows that a refusal
    // is not remembered: the manifest is fetched and the question asked again.
    for (MessageAnswer answer : {MessageAnswer::No, MessageAnswer::Closed}) {
        ScriptedDialogs dialogs;
        dialogs.answer({answer});
        auto outcome = run(check_update_command(context(dialogs.show())));
        ASSERT_TRUE(outcome) << outcome.error().message;
        // True reports that a newer version was found, not that it was installed.
        EXPECT_TRUE(*outcome);
        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].message, question_text);
    }
    EXPECT_EQ(server_.request_count("/updater/update.json"), 2u);
    EXPECT_EQ(server_.request_count("/download/movanith"), 0u);
    EXPECT_EQ(target_bytes(), old_build_);
}

TEST_F(UpdaterFlow, NotesOfWhiteSpaceOnlyAddNoSection) {
    // Covers missing notes, an empty string and a mix of blanks that includes a no-break space,
    // which has to count as white space too.
    for (Json notes : {Json(nullptr), Json(""), Json(" \n\t\r\n\u00a0 ")}) {
        publish("0.3.0", elf("new"), notes);
        ScriptedDialogs dialogs;
        dialogs.answer({MessageAnswer::No});
        ASSERT_TRUE(run(updater_flow(context(dialogs.show()))));
        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].message, question_text) << notes.dump();
    }
}

TEST_F(UpdaterFlow, NothingNewerIsSilentAtStartAndANoticeOnRequest) {
    // The same version, an older one, a pre-release of the running version, which orders below it,
    // and one that differs only in build metadata, which does not affect the order.
    for (const char* version : {"0.2.2", "0.2.1", "0.2.2-rc.1", "0.2.2+build.7"}) {
        publish(version, elf("new"));
        ScriptedDialogs silent;
        // The start-up task and the command see the same manifest here; they differ only in
        // whether the user hears that there is nothing to install.
        run(update_check_task(context(silent.show())));
        EXPECT_TRUE(silent.shown().empty()) << version;

        ScriptedDialogs asked;
        auto outcome = run(check_update_command(context(asked.show())));
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_FALSE(*outcome) << version;
        ASSERT_EQ(asked.shown().size(), 1u);
        EXPECT_EQ(asked.shown()[0].title, "Movanith Update");
        EXPECT_EQ(asked.shown()[0].message, "Movanith is up to date.");
        EXPECT_EQ(asked.shown()[0].buttons, MessageButtons::Ok);
    }
    EXPECT_EQ(server_.request_count("/download/movanith"), 0u);
}

// Captures what is written to standard error while `body` runs.
template <class F> std::string stderr_of(F body) {
    test::TempDir dir("movanith-stderr");
    fs::path file = dir / "err";
    // The redirect works on the descriptor, so output is caught whichever stream writes it. It
    // covers the whole process, including the I/O thread, where the flow runs.
    int saved = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // Has to block until its work is finished, because standard error is put back right after it
    // returns.
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return util::read_file_bytes(file).value_or("");
}

TEST_F(UpdaterFlow, FailuresLeaveTheProgramAsItWas) {
    const std::string package = elf("new build");
    std::string tampered = package;
    // Turns the final 'd' into 'e'. The length and the ELF header stay intact, so only the
    // signature check can notice the change.
    tampered.back() ^= 1;
    // Each setup publishes a complete update with one thing wrong, and the error names the step
    // that should stop it. The shell script is correctly signed and, at 110 bytes, longer than an
    // ELF header, so it passes the signature check and is refused for its content.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string error;
    } cases[] = {
        {"another key", [&] { publish("0.3.0", package, nullptr, key_b_); },
         "verify update signature: signature was made with another key"},
        {"a changed package", [&] { publish("0.3.0", package, nullptr, nullptr, &tampered); },
         "verify update signature: signature does not match the package"},
        {"not an executable", [&] { publish("0.3.0", "#!/bin/sh\n" + std::string(100, '#')); },
         "install update: the package is not an ELF64 x86-64 executable"},
        {"a missing package",
         [&] {
             publish("0.3.0", package);
             test::TestResponse gone;
             gone.status = 404;
             server_.set("/download/movanith", gone);
         },
         "Download request failed with status: 404"},
    };
    for (const auto& c : cases) {
        c.setup();
        ScriptedDialogs dialogs;
        dialogs.answer({MessageAnswer::Yes});
        auto outcome = run(check_update_command(context(dialogs.show())));
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().message, c.error) << c.name;
        // The question was answered with Yes, so the flow went on to fail; the command returns the
        // error to its caller and shows no dialog for it.
        EXPECT_EQ(dialogs.shown().size(), 1u) << c.name << ": no notice after the question";
        EXPECT_EQ(target_bytes(), old_build_) << c.name;
        EXPECT_EQ(folder_names(), std::vector<std::string>{"movanith"}) << c.name;

        // Runs the same failure through the start-up task, which has no caller to report to and
        // writes the same message as one line on standard error. The script is refilled because
        // the first run used up its answer.
        dialogs.answer({MessageAnswer::Yes});
        std::string err = stderr_of([&] { run(update_check_task(context(dialogs.show()))); });
        EXPECT_EQ(err, "updater failed: " + c.error + "\n") << c.name;
    }
}

TEST_F(UpdaterFlow, AnUnreachableFeedGivesOneLineAndNoDialog) {
    // A port nobody listens on: bound, never listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one and getsockname() reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    UpdaterContext c = context({});
    ScriptedDialogs dialogs;
    c.show_dialog = dialogs.show();
    c.settings["endpoints"] = Json::array(
        {"https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/updater/update.json"});
    // The descriptor stays open during this run, which keeps the port reserved and makes the
    // connection attempt fail.
    std::string err = stderr_of([&] { run(update_check_task(c)); });
    ::close(fd);
    // Only the start is fixed, since the rest describes the connection error. The newline count
    // then makes sure that text does not spread over several lines.
    EXPECT_TRUE(err.starts_with("updater failed: fetch update manifest: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(dialogs.shown().empty());

    auto rejected = run(check_update_command(c));
    ASSERT_FALSE(rejected);
    // Both ways in must give the same message, apart from the prefix and the newline that the task
    // adds.
    EXPECT_EQ("updater failed: " + rejected.error().message + "\n", err);
}

TEST_F(UpdaterFlow, TheDefaultSettingsFailBeforeAnyRequest) {
    ScriptedDialogs dialogs;
    UpdaterContext c = context(dialogs.show());
    // With an empty list there is nowhere to ask, so the flow must stop at its configuration; the
    // server, which would have answered, records no request.
    c.settings["endpoints"] = Json::array();
    std::string err = stderr_of([&] { run(update_check_task(c)); });
    EXPECT_EQ(err, "updater failed: invalid updater configuration: no update endpoint is "
                   "configured\n");
    EXPECT_TRUE(server_.requests().empty());
}

// Two flows at once each ask their own question: both are open before either is answered.
TEST_F(UpdaterFlow, TwoFlowsAskTwoQuestions) {
    publish("0.3.0", elf("new"));
    std::mutex mutex;
    int open = 0;
    // Never expires by itself and serves as a signal: cancelling it wakes the waiting coroutine.
    // The tuple form of the wait delivers that cancellation as a value instead of an exception.
    boost::asio::steady_timer both_open(io_, boost::asio::steady_timer::time_point::max());
    ShowDialog show =
        [&](platform::desktop::MessageDialog) -> boost::asio::awaitable<MessageAnswer> {
        {
            std::lock_guard lock(mutex);
            if (++open == 2) {
                both_open.cancel();
            }
        }
        // The first dialog sees 1 and waits; the second raises the count to 2, cancels the timer
        // and passes straight through. If the flows were run one after the other, the first would
        // wait forever and the test would hang.
        if (open < 2) {
            co_await both_open.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        co_return MessageAnswer::No;
    };
    // Both are started before either result is awaited; run() would block on the first and the
    // second would never begin.
    auto first = boost::asio::co_spawn(io_, updater_flow(context(show)), boost::asio::use_future);
    auto second = boost::asio::co_spawn(io_, updater_flow(context(show)), boost::asio::use_future);
    EXPECT_TRUE(first.get().value_or(false));
    EXPECT_TRUE(second.get().value_or(false));
    EXPECT_EQ(open, 2);
    EXPECT_EQ(server_.request_count("/download/movanith"), 0u);
}

} // namespace
} // namespace movanith::updater
