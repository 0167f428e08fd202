#pragma once

// What the local ffmpeg can do for HLS conversion: which H.264 encoder really works and whether
// it knows the initial read-rate burst option. Both are found out once per program path.

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::transcode {

// Encoder names from ffmpeg's encoder list.
using EncoderSet = std::set<std::string, std::less<>>;

// The hardware encoders tried, in order of preference.
inline constexpr std::string_view hardware_encoders[] = {"h264_nvenc", "h264_qsv", "h264_amf"};

// Reads the text of "ffmpeg -hide_banner -encoders": a line whose first word is a flag word (more
// than 2 characters, all of "VASFXBD.") names an encoder with its second word.
EncoderSet parse_encoder_list(std::string_view text);

// Runs "-hide_banner -encoders"; empty when ffmpeg cannot be started or read.
EncoderSet encoder_probe(const std::filesystem::path& ffmpeg);

struct EncoderArguments {
    std::vector<std::string> input;
    std::vector<std::string> output;
};

EncoderArguments encoder_arguments(std::string_view encoder);

// A tiny test encode with the encoder's own arguments, under a time limit: a listed encoder may
// still lack its hardware or driver.
bool encoder_works(const std::filesystem::path& ffmpeg, std::string_view encoder,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether the machine has a device node the hardware encoder can drive (NVIDIA's control device
// for NVENC, a DRI render node for Quick Sync and AMF); true for a software encoder.
bool encoder_device_present(std::string_view encoder);

using DeviceCheck = std::function<bool(std::string_view encoder)>;

// The first listed hardware encoder that works, else libopenh264 when it works, else libx264. A
// hardware encoder whose device is absent is passed over without a test encode: on a machine
// without a GPU each such encode only costs a start of ffmpeg, beside the first plays. Not cached.
std::string choose_hls_encoder(const std::filesystem::path& ffmpeg,
                               const DeviceCheck& device_present = encoder_device_present);

// Whether ffmpeg's long help names "-readrate_initial_burst". Not cached.
bool detect_readrate_burst(const std::filesystem::path& ffmpeg);

// The cached forms: each is found out once per program path; concurrent first callers wait for
// the one run.
std::string hls_encoder_for(const std::filesystem::path& ffmpeg);
bool readrate_burst_supported(const std::filesystem::path& ffmpeg);

} // namespace movanith::transcode
