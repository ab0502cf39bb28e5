#pragma once
// What pool mining prints before it starts: the banner and the start-up lines,
// and the facts they show (the pool host, the worker label).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk {

// One selected GPU as the banner shows it.
struct BannerGpu {
    std::uint32_t ordinal = 0;
    std::string description; // describe_device
};

// The worker label: the text after the last "." of the operator token;
// "anonymous" without a token, without a ".", or with nothing after it.
std::string worker_label(const std::optional<std::string>& token);

// The Pool line's value: the host of the URL, with ":" and the port when the
// URL names one; the whole text when it does not parse or has no host.
std::string pool_display(std::string_view rpc);

// "GPU" for a single GPU, else "GPU{ordinal}".
std::string banner_gpu_label(std::uint32_t ordinal, std::size_t selected);

// A labelled banner line: the label padded to 7 characters (dim with colour),
// one space, the value, a newline.
std::string banner_labelled_line(std::string_view label, std::string_view value, bool color);

// The whole banner, every line ending in a newline. Backup pools, when there
// are any, follow the Pool line, one "Backup" line each.
std::string format_banner(std::span<const BannerGpu> gpus, std::string_view rpc,
                          std::string_view worker, bool color,
                          std::span<const std::string> backups = {});

// The verbose start-up line (without time and tag): nonces per thread once when
// every GPU has the same, else one per GPU.
std::string startup_devices_text(std::int32_t visible, std::span<const std::uint32_t> ordinals,
                                 std::span<const std::uint32_t> nonces_per_thread,
                                 std::size_t with_telemetry);

// The debug start-up line (without time and tag).
std::string startup_endpoints_text(std::string_view rpc, std::string_view developer_url,
                                   bool auth_configured);

} // namespace zelk
