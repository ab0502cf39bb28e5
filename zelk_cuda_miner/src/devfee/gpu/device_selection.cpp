/*
 * Chooses the GPU ordinals a run uses and writes the device listing. select_devices takes the
 * visible count from the CUDA layer and passes the selection text to parse_device_selection; that
 * text comes from --cuda-device, --cuda-devices or the default "all". The parser checks every item
 * against the count, and each ordinal's position in the result is its GPU slot.
 * write_device_listing probes each visible device in turn and writes one line per device from
 * describe_device and the bus identifier.
 */
#include "devfee/gpu/device_selection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ascii.hpp"
#include "console/console_log.hpp"
#include "devfee/gpu/gpu_label.hpp"
#include "integer_text.hpp"
#include "utf8_text.hpp"

namespace zelk {
namespace {

Result<std::int32_t> parse_i32(std::string_view text) { return parse_integer<std::int32_t>(text); }

bool is_all(std::string_view text) { return equal_ignoring_ascii_case(text, "all"); }

std::string visible_gpus_text(std::int32_t visible_devices) {
    // The wording depends on the count: with 1 device "only GPU0 is visible", with 4 "visible:
    // GPU0 to GPU3".
    if (visible_devices == 1) return "only GPU0 is visible";
    return fmt::format("visible: GPU0 to GPU{}", visible_devices - 1);
}

} // namespace

Result<std::vector<std::int32_t>> parse_device_selection(std::string_view text,
                                                         std::int32_t visible_devices) {
    const std::string_view trimmed = trim_white_space(text);
    std::vector<std::int32_t> ordinals;
    // "all" is tested before the emptiness check and yields 0 to visible_devices - 1 in order. It
    // would yield nothing for a count of 0, but select_devices fails before that.
    if (is_all(trimmed)) {
        for (std::int32_t i = 0; i < visible_devices; ++i)
            ordinals.push_back(i);
        return ordinals;
    }
    if (trimmed.empty()) return fail("--cuda-devices must not be empty");
    std::string_view rest = trimmed;
    for (;;) {
        const std::size_t comma = rest.find(',');
        // Without a comma, substr takes the whole rest, so the last item goes through the same
        // step. "0, 2" gives 0 then 2, while "0," leaves an empty last piece, which is an error.
        const std::string_view piece = trim_white_space(rest.substr(0, comma));
        if (piece.empty()) return fail("--cuda-devices contains an empty item");
        // "GPU2", as the listing labels the device, means ordinal 2.
        const std::int32_t value =
            ZELK_TRY_CONTEXT(parse_i32(gpu_label_digits(piece).value_or(piece)),
                             fmt::format("parse CUDA device index `{}`", piece));
        // With 4 visible devices, "4" fails with "outside the visible range 0..4 (visible: GPU0 to
        // GPU3)".
        if (value < 0 || value >= visible_devices) {
            // The range is half-open; the GPUs it holds are said plainly.
            return fail(fmt::format("CUDA device {} is outside the visible range 0..{} ({})", value,
                                    visible_devices, visible_gpus_text(visible_devices)));
        }
        // The linear search keeps the given order, which is the slot order. It rejects "1,GPU1"
        // because both items parse to 1.
        if (std::find(ordinals.begin(), ordinals.end(), value) != ordinals.end()) {
            return fail(fmt::format("CUDA device {} is selected more than once", value));
        }
        ordinals.push_back(value);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return ordinals;
}

std::string device_selection_text(const Cli& cli) {
    // --cuda-device wins when both options are set. Its single ordinal is rendered as a number and
    // parsed again like any list.
    if (cli.cuda_device) return fmt::format("{}", *cli.cuda_device);
    if (cli.cuda_devices) return *cli.cuda_devices;
    return "all";
}

Result<DeviceSelection> select_devices(std::string_view selection) {
    const std::int32_t count = ZELK_TRY(cuda_device_count());
    // Zero visible devices fails before parsing, so even "all" never gives an empty selection.
    if (count <= 0) return fail("no CUDA devices are visible");
    return DeviceSelection{count, ZELK_TRY(parse_device_selection(selection, count))};
}

Result<DeviceSelection> select_devices(const Cli& cli) {
    return select_devices(device_selection_text(cli));
}

std::string describe_device(const CudaDeviceInfo& info) {
    std::string_view name = info.name;
    // The longer prefix is tried first, so "NVIDIA GeForce RTX" becomes "RTX"; 15 and 7 are the
    // lengths of the two prefixes.
    if (name.starts_with("NVIDIA GeForce ")) {
        name.remove_prefix(15);
    } else if (name.starts_with("NVIDIA ")) {
        name.remove_prefix(7);
    }
    std::string text(name);
    if (info.total_memory) {
        const std::uint64_t bytes = *info.total_memory;
        // This is whole units of 2^30 bytes, rounded up: exactly 12 × 2^30 bytes gives 12, and one
        // byte more gives 13.
        const std::uint64_t gib =
            (bytes >> 30) + ((bytes & ((std::uint64_t{1} << 30) - 1)) != 0 ? 1 : 0);
        text += fmt::format("{}{} GB", SEP, gib);
    }
    if (info.compute_capability) {
        text += fmt::format("{}sm_{}{}", SEP, info.compute_capability->major,
                            info.compute_capability->minor);
    }
    return text;
}

Result<void> write_device_listing(std::FILE* out) {
    Result<std::int32_t> count = cuda_device_count();
    if (!count) return fail(std::move(count.error()));
    if (*count <= 0) return fail("no CUDA devices are visible");
    for (std::int32_t ordinal = 0; ordinal < *count; ++ordinal) {
        std::string line;
        {
            // Scoped so the record, and with it any telemetry handle, is
            // dropped before the next device is probed.
            const CudaDeviceInfo info = probe_device(ordinal);
            line = fmt::format("GPU{}\t{}{}{}\n", ordinal, describe_device(info), SEP,
                               info.pci_bus_id ? *info.pci_bus_id : std::string("unknown PCI bus"));
        }
        // errno is cleared first so that a failure which sets no errno is reported as a short
        // write. clearerr resets the stream's error indicator.
        errno = 0;
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
            const int err = errno;
            std::clearerr(out);
            return fail(fmt::format("write device listing to standard output failed: {}",
                                    err != 0 ? std::strerror(err) : "short write"));
        }
    }
    return {};
}

Result<void> list_devices() { return write_device_listing(stdout); }

} // namespace zelk
