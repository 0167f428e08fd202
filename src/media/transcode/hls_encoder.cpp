/*
 * Picks the H.264 encoder for HLS by asking the given ffmpeg program what it lists and then trying
 * candidates with a tiny encode. It also detects whether that ffmpeg knows the initial burst
 * option. Both answers are kept per program path for the life of the process, so the slow runs
 * happen on first use and later callers read the stored value.
 */
#include "media/transcode/hls_encoder.hpp"

#include "platform/process.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace movanith::transcode {
namespace {

constexpr std::string_view flag_letters = "VASFXBD.";
constexpr std::chrono::seconds list_limit{30};

bool is_space(char c) {
    // A newline is left out because the lines are already cut apart before they are split into
    // words.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) {
            ++i;
        }
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// Accepts a word such as "V....D", made up of flag letters and dots alone. Headings such as
// "Encoders:" fail on their other letters.
bool is_flag_word(std::string_view word) {
    return word.size() > 2 && word.find_first_not_of(flag_letters) == std::string_view::npos;
}

std::optional<platform::CapturedRun> run_ffmpeg(const std::filesystem::path& ffmpeg,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit) {
    platform::RunOptions options;
    options.limit = limit;
    auto run = platform::run_captured(ffmpeg.string(), args, options);
    if (!run || run->timed_out) {
        // Output of a run that timed out is dropped as incomplete. A failing exit status is passed
        // on, and each caller decides whether it matters.
        return std::nullopt;
    }
    return std::move(*run);
}

// One value per program path, computed once; later and concurrent callers share it.
template <class T> class PerProgram {
public:
    template <class Compute> T get(const std::filesystem::path& ffmpeg, Compute compute) {
        Entry* entry = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto& slot = entries_[ffmpeg.string()];
            if (!slot) {
                slot = std::make_unique<Entry>();
            }
            entry = slot.get();
        }
        // The map lock is already released here, so a slow program holds up callers of the same
        // path but not those of another. A result that stems from a failed run is kept like any
        // other.
        std::call_once(entry->once, [&] { entry->value = compute(ffmpeg); });
        return entry->value;
    }

private:
    struct Entry {
        std::once_flag once;
        T value{};
    };
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Entry>> entries_;
};

// Never destroyed: a start may still be running while the program exits.
PerProgram<std::string>& encoder_cache() {
    static auto* cache = new PerProgram<std::string>();
    return *cache;
}

PerProgram<bool>& burst_cache() {
    static auto* cache = new PerProgram<bool>();
    return *cache;
}

} // namespace

// Takes the second word of each line that starts with a flag word: "V....D libx264 ..." adds
// "libx264". A last line without a newline is read too.
EncoderSet parse_encoder_list(std::string_view text) {
    EncoderSet set;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto words = split_words(line);
        if (words.size() >= 2 && is_flag_word(words[0])) {
            set.emplace(words[1]);
        }
    }
    return set;
}

EncoderSet encoder_probe(const std::filesystem::path& ffmpeg) {
    auto run = run_ffmpeg(ffmpeg, {"-hide_banner", "-encoders"}, list_limit);
    if (!run) {
        return {};
    }
    return parse_encoder_list(run->out);
}

EncoderArguments encoder_arguments(std::string_view encoder) {
    if (encoder == "h264_nvenc") {
        return {{}, {"-c:v", "h264_nvenc", "-preset", "p4", "-b:v", "6M"}};
    }
    if (encoder == "h264_qsv") {
        return {{}, {"-c:v", "h264_qsv", "-b:v", "6M"}};
    }
    if (encoder == "h264_amf") {
        return {{}, {"-c:v", "h264_amf", "-b:v", "6M"}};
    }
    if (encoder == "libx264") {
        // Browsers and TVs decode only 8-bit 4:2:0 H.264, which libopenh264 always writes; x264
        // would keep a 10-bit or 4:4:4 source's format.
        return {{},
                {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-b:v", "4M"}};
    }
    // libopenh264 takes this path, as does any name without a case of its own.
    return {{}, {"-c:v", std::string(encoder), "-b:v", "4M"}};
}

// Being listed does not prove that an encoder can open its device, so this encodes for real. The
// generated black picture lasts 0.2 s at 25 frames a second, which is 5 frames, and the run stops
// after 2 and discards the output.
bool encoder_works(const std::filesystem::path& ffmpeg, std::string_view encoder,
                   std::chrono::milliseconds limit) {
    const EncoderArguments arguments = encoder_arguments(encoder);
    std::vector<std::string> args{"-hide_banner", "-nostdin", "-v", "error"};
    args.insert(args.end(), arguments.input.begin(), arguments.input.end());
    args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=black:s=256x256:r=25:d=0.2"});
    args.insert(args.end(), arguments.output.begin(), arguments.output.end());
    args.insert(args.end(), {"-frames:v", "2", "-f", "null", "-"});
    auto run = run_ffmpeg(ffmpeg, args, limit);
    return run && run->status.success();
}

bool encoder_device_present(std::string_view encoder) {
    std::error_code ec;
    if (encoder == "h264_nvenc") {
        return std::filesystem::exists("/dev/nvidiactl", ec);
    }
    if (encoder == "h264_qsv" || encoder == "h264_amf") {
        // Any render node, such as "renderD128", is enough. A missing folder sets the error code,
        // which ends the loop and gives false.
        for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().filename().native().starts_with("renderD")) {
                return true;
            }
        }
        return false;
    }
    return true;
}

std::string choose_hls_encoder(const std::filesystem::path& ffmpeg,
                               const DeviceCheck& device_present) {
    const EncoderSet listed = encoder_probe(ffmpeg);
    for (std::string_view candidate : hardware_encoders) {
        // The cheap checks come first, so the trial encode runs just for listed encoders whose
        // device is there.
        if (listed.contains(candidate) && device_present(candidate) &&
            encoder_works(ffmpeg, candidate)) {
            return std::string(candidate);
        }
    }
    if (listed.contains("libopenh264") && encoder_works(ffmpeg, "libopenh264")) {
        return "libopenh264";
    }
    // The last resort is returned without a listing check or a trial, also when the encoder list
    // could not be read and the set is empty.
    return "libx264";
}

bool detect_readrate_burst(const std::filesystem::path& ffmpeg) {
    auto run = run_ffmpeg(ffmpeg, {"-hide_banner", "-h", "long"}, list_limit);
    // Searches the long help text for the option name; a run that could not start or timed out
    // counts as no support.
    return run && run->out.find("-readrate_initial_burst") != std::string::npos;
}

std::string hls_encoder_for(const std::filesystem::path& ffmpeg) {
    return encoder_cache().get(
        ffmpeg, [](const std::filesystem::path& program) { return choose_hls_encoder(program); });
}

bool readrate_burst_supported(const std::filesystem::path& ffmpeg) {
    return burst_cache().get(ffmpeg, detect_readrate_burst);
}

} // namespace movanith::transcode
