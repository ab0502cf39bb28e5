/*
 * Formats the start-up texts: the banner (version, fee, GPU, CUDA, pool, backup and worker lines)
 * and the one-line device and endpoint summaries. Pool URLs are cut down to host and optional port
 * with curl's URL parser. The worker name is the token's part after its last dot.
 */
#include "devfee/coordinator/run_banner.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "console/console_log.hpp"
#include "devfee/coordinator/fee_policy.hpp"
#include "devfee/support/curl_url.hpp"

namespace zelk {
namespace {

// Labels are padded to 7 columns so the values line up, one space after the padding.
constexpr std::size_t BANNER_LABEL_WIDTH = 7;
constexpr std::size_t BANNER_RULE_LENGTH = 52;
// Fixed texts: the CUDA line and the endpoint summary show them as they stand, whatever device the
// run uses.
constexpr std::string_view CUDA_VERSION_TEXT = "13.3";
constexpr std::string_view CUDA_BUILD_TEXT = "brackwyn-core-v2-archsm_86+sm_89+sm_120";

} // namespace

std::string worker_label(const std::optional<std::string>& token) {
    if (!token) return "anonymous";
    const auto dot = token->rfind('.');
    // Example: "acct.rig1" gives "rig1"; a token ending in a dot or without one gives "anonymous".
    if (dot == std::string::npos || dot + 1 == token->size()) return "anonymous";
    return token->substr(dot + 1);
}

std::string pool_display(std::string_view rpc) {
    CurlUrl url(curl_url());
    const std::string text(rpc);
    // A URL curl cannot parse, or one without a host, is shown exactly as given.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return text;
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) return text;
    // Without CURLU_DEFAULT_PORT the port is there only when the URL names it.
    if (auto port = url_part(url.get(), CURLUPART_PORT)) return *host + ":" + *port;
    return *host;
}

std::string banner_gpu_label(std::uint32_t ordinal, std::size_t selected) {
    // With one selected GPU the ordinal is left out; otherwise ordinal 3 shows as "GPU3".
    return selected == 1 ? std::string("GPU") : fmt::format("GPU{}", ordinal);
}

std::string banner_labelled_line(std::string_view label, std::string_view value, bool color) {
    const std::string padded = fmt::format("{:<{}}", label, BANNER_LABEL_WIDTH);
    // The colored form dims only the label with ANSI escapes and resets them before the value.
    if (color) return fmt::format("\x1b[2m{}\x1b[0m {}\n", padded, value);
    return fmt::format("{} {}\n", padded, value);
}

std::string format_banner(std::span<const BannerGpu> gpus, std::string_view rpc,
                          std::string_view worker, bool color,
                          std::span<const std::string> backups) {
    std::string out = fmt::format("{} {}\n", PRODUCT_NAME, PROGRAM_VERSION);
    // Basis points over 100 in integer division, so only whole percents show.
    out += fmt::format("Quillmar GPU Miner{}{}% dev fee\n", SEP, DEVELOPER_FEE_BPS / 100);
    // The rule is 52 box-drawing characters, each three bytes in UTF-8.
    for (std::size_t i = 0; i < BANNER_RULE_LENGTH; ++i)
        out += "\u2500";
    out += "\n\n";
    for (const BannerGpu& gpu : gpus)
        out += banner_labelled_line(banner_gpu_label(gpu.ordinal, gpus.size()), gpu.description,
                                    color);
    out += banner_labelled_line("CUDA", CUDA_VERSION_TEXT, color);
    out += banner_labelled_line("Pool", pool_display(rpc), color);
    // One "Backup" line per backup pool, in the given order, after the primary.
    for (const std::string& backup : backups)
        out += banner_labelled_line("Backup", pool_display(backup), color);
    out += banner_labelled_line("Worker", worker, color);
    out += "\n";
    return out;
}

std::string startup_devices_text(std::int32_t visible, std::span<const std::uint32_t> ordinals,
                                 std::span<const std::uint32_t> nonces_per_thread,
                                 std::size_t with_telemetry) {
    // One value when every GPU has the same, else each GPU's in slot order.
    const bool same = std::adjacent_find(nonces_per_thread.begin(), nonces_per_thread.end(),
                                         std::not_equal_to<>()) == nonces_per_thread.end();
    // first(min(1, size)) keeps an empty list empty instead of reading a missing first value.
    const auto shown =
        same ? nonces_per_thread.first(std::min<std::size_t>(1, nonces_per_thread.size()))
             : nonces_per_thread;
    return fmt::format("{} visible GPU(s){}selected {}{}{} nonce/thread{}NVML {}/{}", visible, SEP,
                       fmt::join(ordinals, ","), SEP, fmt::join(shown, ","), SEP, with_telemetry,
                       ordinals.size());
}

std::string startup_endpoints_text(std::string_view rpc, std::string_view developer_url,
                                   bool auth_configured) {
    // Auth reports only whether a token is set, never the token itself.
    return fmt::format(
        "operator RPC {}{}developer RPC {}{}developer worker {}{}CUDA build {}{}auth {}", rpc, SEP,
        developer_url, SEP, DEVELOPER_WORKER_NAME, SEP, CUDA_BUILD_TEXT, SEP,
        auth_configured ? "configured" : "none");
}

} // namespace zelk
