// The command line on arbitrary argument vectors: the parser with its value
// forms, the checks after parsing, the start nonce text and the device
// selection text. The input is the arguments separated by NUL bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bin/options.hpp"
#include "devfee/coordinator/nonce_space.hpp"
#include "devfee/gpu/device_selection.hpp"
#include "devfee/monitor/api_bind.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace zelk;

std::string decimal(u128 value) {
    std::string out;
    do {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return out;
}

std::string hexadecimal(u128 value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[static_cast<int>(value % 16)]);
        value /= 16;
    } while (value != 0);
    return out;
}

void check_start_nonce(std::string_view text) {
    const Result<u128> nonce = parse_start_nonce(text);
    const Result<u128> again = parse_start_nonce(text);
    FUZZ_CHECK(nonce.has_value() == again.has_value());
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (!nonce) {
        FUZZ_CHECK(nonce.error() == again.error());
        FUZZ_CHECK(nonce.error().chain().size() == 2);
        FUZZ_CHECK(nonce.error().message() ==
                   (hex ? "parse hexadecimal nonce" : "parse decimal nonce"));
        FUZZ_CHECK(!nonce.error().chain()[1].empty());
        return;
    }
    FUZZ_CHECK(*nonce == *again);
    // Whatever was read writes back in both bases and reads back the same.
    FUZZ_CHECK(parse_start_nonce(decimal(*nonce)) == *nonce);
    FUZZ_CHECK(parse_start_nonce("0x" + hexadecimal(*nonce)) == *nonce);
    FUZZ_CHECK(parse_start_nonce("0X+" + hexadecimal(*nonce)) == *nonce);
    // The accepted text is digits of its base after an optional prefix and "+":
    // without leading zeros it is exactly the written-back form.
    std::string_view digits = text.substr(hex ? 2 : 0);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    FUZZ_CHECK(fuzz::ascii_lower(digits) == (hex ? hexadecimal(*nonce) : decimal(*nonce)));
}

void check_device_selection(std::string_view text, std::initializer_list<std::int32_t> counts) {
    for (const std::int32_t visible : counts) {
        const auto ordinals = parse_device_selection(text, visible);
        const auto again = parse_device_selection(text, visible);
        FUZZ_CHECK(ordinals.has_value() == again.has_value());
        if (!ordinals) {
            FUZZ_CHECK(ordinals.error() == again.error());
            FUZZ_CHECK(!ordinals.error().message().empty());
            continue;
        }
        FUZZ_CHECK(*ordinals == *again);
        FUZZ_CHECK(!ordinals->empty());
        const std::set<std::int32_t> unique(ordinals->begin(), ordinals->end());
        FUZZ_CHECK(unique.size() == ordinals->size());
        for (const std::int32_t ordinal : *ordinals)
            FUZZ_CHECK(ordinal >= 0 && ordinal < visible);
        // The list written back as "a,b,c" selects the same devices in order.
        std::string written;
        for (const std::int32_t ordinal : *ordinals)
            written += (written.empty() ? "" : ",") + std::to_string(ordinal);
        FUZZ_CHECK(parse_device_selection(written, visible) == *ordinals);
    }
}

struct Verdict {
    int status = -1; // -1: parsed
    std::string out, err;
    std::string summary;
};

std::string summarize(const Cli& cli) {
    std::ostringstream s;
    s << cli.rpc << '\0' << cli.key.value_or("<none>") << '\0' << cli.coinbase << '\0'
      << cli.mine_pool << cli.devfee_info << cli.list_cuda_devices << '\0'
      << (cli.cuda_device ? std::to_string(*cli.cuda_device) : "<none>") << '\0'
      << cli.cuda_devices.value_or("<none>") << '\0'
      << fmt::format("{}", fmt::join(cli.cuda_nonces_per_thread, ",")) << '\0'
      << cli.mining_start_nonce.value_or("<none>") << '\0' << cli.max_seconds << '\0'
      << static_cast<int>(cli.log_level) << static_cast<int>(cli.color) << '\0'
      << cli.hashrate_every << '\0' << cli.vesk_submit_timeout_ms << '\0'
      << cli.vesk_max_job_age_seconds << '\0' << cli.vesk_long_poll_wait_ms << '\0'
      << cli.offline_probe_nonces << '\0' << cli.offline_benchmark_nonces << '\0'
      << cli.offline_benchmark_warmups << '\0' << cli.offline_benchmark_repeats << '\0'
      << cli.api_bind.value_or("<none>") << '\0' << cli.api_token.value_or("<none>");
    for (const std::string& backup : cli.rpc_backup)
        s << '\0' << "backup " << backup;
    return s.str();
}

// One parser for the whole run: building the option set costs far more than a
// parse. Whether reuse leaks anything from one input into the next is checked
// against a new parser on a share of the inputs.
CommandLineParser& shared_parser() {
    static CommandLineParser parser;
    return parser;
}

Verdict parse(const std::vector<std::string>& args, bool fresh = false) {
    std::ostringstream out, err;
    ParseOutcome outcome =
        fresh ? parse_command_line(args, out, err) : shared_parser().parse(args, out, err);
    Verdict v;
    v.out = out.str();
    v.err = err.str();
    if (const int* status = std::get_if<int>(&outcome)) {
        v.status = *status;
        return v;
    }
    const Cli& cli = std::get<Cli>(outcome);
    v.summary = summarize(cli);
    const Result<void> common = check_common_options(cli);
    if (!common) {
        FUZZ_CHECK(!common.error().message().empty());
        v.summary += "\ncommon: " + common.error().full_text();
    }
    const Result<void> offline = check_offline_options(cli);
    if (!offline) {
        FUZZ_CHECK(!offline.error().message().empty());
        v.summary += "\noffline: " + offline.error().full_text();
    }
    if (cli.mining_start_nonce) check_start_nonce(*cli.mining_start_nonce);
    if (cli.cuda_devices) check_device_selection(*cli.cuda_devices, {1, 3, 8});
    // The parser lets through only binds of a well-formed ADDR:PORT.
    if (cli.api_bind) FUZZ_CHECK(parse_api_bind(*cli.api_bind).has_value());
    // The checks hold what they say.
    if (common) {
        FUZZ_CHECK(
            !cli.cuda_nonces_per_thread.empty() &&
            std::ranges::none_of(cli.cuda_nonces_per_thread, [](auto n) { return n == 0; }) &&
            cli.vesk_submit_timeout_ms > 0 && cli.vesk_max_job_age_seconds > 0 &&
            cli.vesk_long_poll_wait_ms <= 20000);
    }
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    if (!input.empty()) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t nul = input.find('\0', start);
            args.emplace_back(input.substr(start, nul - start));
            if (nul == std::string_view::npos) break;
            start = nul + 1;
        }
    }
    if (args.size() > 64) return 0;

    const Verdict first = parse(args);
    const Verdict second = parse(args);
    FUZZ_CHECK(first.status == second.status);
    FUZZ_CHECK(first.out == second.out && first.err == second.err);
    FUZZ_CHECK(first.summary == second.summary);
    if (std::hash<std::string_view>{}(input) % 32 == 0) {
        const Verdict fresh = parse(args, true);
        FUZZ_CHECK(fresh.status == first.status && fresh.out == first.out &&
                   fresh.err == first.err && fresh.summary == first.summary);
    }
    if (first.status == -1) {
        // A parsed command line writes nothing.
        FUZZ_CHECK(first.out.empty() && first.err.empty());
    } else {
        // Help and version on standard output with status 0; usage errors on
        // standard error with status 2.
        FUZZ_CHECK(first.status == 0 || first.status == 2);
        if (first.status == 0) FUZZ_CHECK(!first.out.empty() && first.err.empty());
        if (first.status == 2) FUZZ_CHECK(first.out.empty() && !first.err.empty());
    }

    // "--opt=value" and "--opt" "value" are the same for an option that takes
    // a value, when the value is not empty and does not begin with "-" (the
    // separate form refuses those).
    static const std::set<std::string_view> flags = {"--devfee-info", "--mine-pool",
                                                     "--list-cuda-devices", "--help", "--version"};
    std::vector<std::string> separated;
    bool all_split = true, any_split = false;
    for (const std::string& arg : args) {
        const std::size_t eq = arg.find('=');
        if (arg == "--") all_split = false;
        if (!arg.starts_with("--") || eq == std::string::npos) {
            separated.push_back(arg);
            continue;
        }
        if (eq + 1 == arg.size() || arg[eq + 1] == '-' || flags.contains(arg.substr(0, eq))) {
            all_split = false;
            break;
        }
        separated.push_back(arg.substr(0, eq));
        separated.push_back(arg.substr(eq + 1));
        any_split = true;
    }
    if (all_split && any_split && first.status == -1) {
        const Verdict split = parse(separated);
        FUZZ_CHECK(split.status == -1);
        FUZZ_CHECK(split.summary == first.summary);
    }

    // The two value parsers on every argument, whatever the parser made of it.
    for (const std::string& arg : args) {
        check_start_nonce(arg);
        check_device_selection(arg, {8});
    }
    return 0;
}
