/*
 * Checks how an H.264 encoder for HLS is picked: reading ffmpeg's encoder list, the arguments for
 * each encoder, the order of choice and the fallback to libx264. Most tests write a small fake
 * ffmpeg whose shell snippet answers the list query and decides which test encodes fail, so the
 * outcome does not hang on the machine's hardware. One test runs the real ffmpeg and needs it to
 * list libx264. The last test covers detection of the burst option in the help text.
 */
#include "media/transcode/hls_encoder.hpp"
#include "support/hls_clips.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace movanith::transcode {
namespace {

// Registered while globals are set up, before the tests run; GoogleTest takes ownership of the
// environment.
const auto* const tmpdir_environment =
    ::testing::AddGlobalTestEnvironment(new test::PrivateTmpdirEnvironment);

// A name counts only after a well-formed flag word. The legend line has such a word, so its "=" is
// taken as a name; the short "VA", the "Q" flag and the line without a name give nothing. A
// leading tab and a CR LF ending do no harm.
TEST(EncoderList, ReadsEncoderNamesAfterFlagWords) {
    const std::string text = "Encoders:\n"
                             " V..... = Video\n"
                             " ------\n"
                             " V....D libx264              libx264 H.264\n"
                             " V....D h264_nvenc           NVIDIA NVENC H.264 encoder\n"
                             " A....D aac                  AAC (Advanced Audio Coding)\n"
                             " VA lonely\n"
                             " V.Q... not_flags\n"
                             " V.....\n"
                             "\tS..... srt                  SubRip subtitle\r\n";
    const EncoderSet expected{"=", "aac", "h264_nvenc", "libx264", "srt"};
    EXPECT_EQ(parse_encoder_list(text), expected);
    EXPECT_TRUE(parse_encoder_list("").empty());
}

// Hardware encoders get 6M and the software ones 4M. The whole output list is compared, so order
// counts as well, and no encoder here may add input arguments.
TEST(EncoderArguments, MatchTheEncoderTable) {
    using Args = std::vector<std::string>;
    const struct {
        std::string encoder;
        Args output;
    } cases[] = {
        {"h264_nvenc", {"-c:v", "h264_nvenc", "-preset", "p4", "-b:v", "6M"}},
        {"h264_qsv", {"-c:v", "h264_qsv", "-b:v", "6M"}},
        {"h264_amf", {"-c:v", "h264_amf", "-b:v", "6M"}},
        {"libopenh264", {"-c:v", "libopenh264", "-b:v", "4M"}},
        {"libx264",
         {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-b:v", "4M"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoder);
        const EncoderArguments arguments = encoder_arguments(c.encoder);
        EXPECT_TRUE(arguments.input.empty());
        EXPECT_EQ(arguments.output, c.output);
    }
}

// Fake ffmpeg programs: what the encoder list says and which test encodes fail.
TEST(EncoderChoice, TakesTheFirstListedEncoderThatWorks) {
    // The snippets put spaces around the joined arguments, so a pattern matches whole words even
    // at either end. A command that no pattern matches leaves the case statement with status 0.
    // The last two cases expect libx264 although no list names it.
    test::TempDir dir("hls-encoders");
    const struct {
        std::string name;
        std::string probe;
        std::string expected;
    } cases[] = {
        {"qsv-and-amf-work",
         "case \" $* \" in *' -encoders '*) printf ' V..... h264_qsv  QSV\\n V..... h264_amf  "
         "AMF\\n';; esac",
         "h264_qsv"},
        {"qsv-fails",
         "case \" $* \" in *' -encoders '*) printf ' V..... h264_qsv  QSV\\n V..... h264_amf  "
         "AMF\\n';; *' -c:v h264_qsv '*) exit 1;; esac",
         "h264_amf"},
        {"all-hardware-fails",
         "case \" $* \" in *' -encoders '*) printf ' V..... h264_nvenc  N\\n V..... libopenh264 "
         "O\\n';; *' -c:v h264_nvenc '*) exit 1;; esac",
         "libopenh264"},
        {"openh264-fails",
         "case \" $* \" in *' -encoders '*) printf ' V..... libopenh264 O\\n';; *' -c:v "
         "libopenh264 '*) exit 1;; esac",
         "libx264"},
        {"unreadable-list", "exit 1", "libx264"},
    };
    // Reports every device as present, so only the list and the test encodes decide.
    const auto every_device = [](std::string_view) { return true; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fake = test::write_fake_ffmpeg(dir.path(), c.name, "exit 1", c.probe);
        EXPECT_EQ(choose_hls_encoder(fake, every_device), c.expected);
    }
}

// A listed hardware encoder whose device is missing is passed over without its test encode,
// even when that encode would succeed.
TEST(EncoderChoice, PassesOverEncodersWithoutTheirDevice) {
    test::TempDir dir("hls-encoders");
    // The fake adds one line to this file for each command with -c:v, which lets the test count
    // the encodes.
    const auto encodes = dir / "encodes";
    const std::string probe = "case \" $* \" in *' -encoders '*) printf ' V..... h264_nvenc  N\\n "
                              "V..... h264_qsv  Q\\n V..... libopenh264  O\\n';; *' -c:v '*) "
                              "echo \"$*\" >> '" +
                              encodes.string() + "';; esac";
    const auto fake = test::write_fake_ffmpeg(dir.path(), "works", "exit 1", probe);
    const struct {
        std::string name;
        std::set<std::string_view> devices;
        std::string expected;
        std::size_t encodes;
    } cases[] = {
        {"nvenc-device", {"h264_nvenc", "h264_qsv"}, "h264_nvenc", 1},
        {"qsv-device-only", {"h264_qsv"}, "h264_qsv", 1},
        {"no-device", {}, "libopenh264", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty record; otherwise the counts would add up over the cases.
        std::filesystem::remove(encodes);
        const auto present = [&](std::string_view encoder) {
            // Software encoders, whose names start with "lib", need no device.
            return encoder.starts_with("lib") || c.devices.contains(encoder);
        };
        EXPECT_EQ(choose_hls_encoder(fake, present), c.expected);
        const std::string ran = util::read_file_bytes(encodes).value_or("");
        // One line is expected each time. With only the QSV device, trying h264_nvenc first would
        // have left a line too and made the count 2.
        EXPECT_EQ(static_cast<std::size_t>(std::count(ran.begin(), ran.end(), '\n')), c.encodes)
            << ran;
        EXPECT_NE(ran.find("-c:v " + c.expected), std::string::npos) << ran;
    }
}

TEST(EncoderChoice, HungTestEncodeCountsAsNotWorking) {
    test::TempDir dir("hls-encoders");
    // exec replaces the shell with sleep, so the started process is itself the one that hangs. Its
    // 60 s lie far beyond the 300 ms allowed below.
    const auto fake = test::write_fake_ffmpeg(dir.path(), "hangs", "exit 1", "exec sleep 60");
    EXPECT_FALSE(encoder_works(fake, "h264_nvenc", std::chrono::milliseconds(300)));
}

// A program that cannot be started gives an empty list and no burst support, and the choice still
// names an encoder.
TEST(EncoderChoice, MissingProgramFallsBackToSoftware) {
    EXPECT_TRUE(encoder_probe("/nonexistent/ffmpeg").empty());
    EXPECT_EQ(choose_hls_encoder("/nonexistent/ffmpeg"), "libx264");
    EXPECT_FALSE(detect_readrate_burst("/nonexistent/ffmpeg"));
}

// The real ffmpeg of this machine lists hardware encoders it cannot use (no GPU here).
TEST(EncoderChoice, RealFfmpegSkipsUnusableHardwareEncoders) {
    const EncoderSet listed = encoder_probe("ffmpeg");
    // Ends the test here if libx264 is not listed.
    ASSERT_TRUE(listed.contains("libx264"));
    const std::string chosen = hls_encoder_for("ffmpeg");
    EXPECT_TRUE(encoder_works("ffmpeg", chosen)) << chosen;
    EXPECT_EQ(hls_encoder_for("ffmpeg"), chosen); // cached
    for (std::string_view hardware : hardware_encoders) {
        // Each listed hardware encoder is tried again here, so the check also holds on a machine
        // where some of them work.
        if (listed.contains(hardware) && !encoder_works("ffmpeg", hardware)) {
            EXPECT_NE(chosen, hardware);
        }
    }
}

// Both fakes print the -readrate option, so finding that shorter name must not count as support
// for the burst.
TEST(ReadrateBurst, DetectedFromTheLongHelp) {
    test::TempDir dir("hls-burst");
    const auto knows = test::write_fake_ffmpeg(
        dir.path(), "knows", "exit 1",
        "echo '-readrate speed     read input at specified rate'\n"
        "echo '-readrate_initial_burst  The initial amount of input to burst read'");
    const auto lacks = test::write_fake_ffmpeg(dir.path(), "lacks", "exit 1",
                                               "echo '-readrate speed     read input'");
    EXPECT_TRUE(detect_readrate_burst(knows));
    EXPECT_FALSE(detect_readrate_burst(lacks));
    // Asked for two programs in turn: the answer for one must not be given for the other.
    EXPECT_TRUE(readrate_burst_supported(knows));
    EXPECT_FALSE(readrate_burst_supported(lacks));
}

} // namespace
} // namespace movanith::transcode
