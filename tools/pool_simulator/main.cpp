// pool_simulator: a Quillmar pool on 127.0.0.1 for trying the miner offline.
// Prints its URL and serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "build_config.hpp"
#include "pool_simulator.hpp"
#include "throwaway_pki.hpp"

namespace {

// Runs the pool simulator as a standalone process. Options fill a SimulatorConfig,
// ensure_throwaway_pki supplies a CA and server certificate in the PKI directory, --fault strings
// are parsed and queued, and the HTTPS server starts on loopback. The URL goes to stdout for
// scripts and a readable line goes to stderr. The process then sleeps in 100 ms steps until SIGINT
// or SIGTERM sets g_stop, stops the server and prints the share counts. Exit code 1 means PKI or
// server startup failed; 2 means a bad fault spec.
volatile std::sig_atomic_t g_stop = 0;
// Only writes the flag; the wait loop in main notices it within about 100 ms.
void on_signal(int) { g_stop = 1; }

// Next to the CA that this build's miner trusts, so the two work together.
std::filesystem::path default_pki_dir() {
    // If the build has an extra CA file, the PKI goes in that file's directory, so the
    // certificates used here are found beside the CA this build's miner trusts; otherwise a
    // directory under the working directory is used.
    const std::string ca = zelk::build_config::extra_ca_file;
    if (!ca.empty()) return std::filesystem::path(ca).parent_path();
    return std::filesystem::current_path() / "pool-simulator-pki";
}

} // namespace

int main(int argc, char** argv) {
    using namespace zelk::sim;
    SimulatorConfig config;
    std::string pki_dir = default_pki_dir().string();
    std::string token;
    std::string record;
    std::vector<std::string> faults;
    // Durations are read as plain integers and converted after parsing; taking the defaults from
    // the config lets capture_default_str show them in --help.
    long long rotation_ms = config.rotation.count();
    long long idle_close_s = config.idle_close.count();

    CLI::App app{"Quillmar pool simulator (HTTPS JSON-RPC on 127.0.0.1)"};
    app.add_option("--port", config.port, "Port on 127.0.0.1 (0 picks a free one)");
    app.add_option("--pki-dir", pki_dir, "Where the throwaway CA and server certificate live")
        ->capture_default_str();
    app.add_option("--token", token, "Require this bearer token");
    app.add_option("--target-bits", config.target_bits,
                   "Share target 2^(256-bits): one share per 2^bits hashes")
        ->capture_default_str();
    app.add_option("--rotation-ms", rotation_ms, "New work every this many ms (0: never)")
        ->capture_default_str();
    app.add_option("--expires-s", config.expires_in_seconds, "Template lifetime in seconds")
        ->capture_default_str();
    app.add_flag("--reusable-ids", config.reusable_ids,
                 "Reusable template ids ap<height>-<n> instead of single-use ids");
    // The range check limits the idle timeout to 1..3600 s; start also raises anything below 1 to
    // 1.
    app.add_option("--idle-close-s", idle_close_s,
                   "Close a kept-alive connection idle this many seconds")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    app.add_option("--seed", config.seed, "Seed of the generated work")->capture_default_str();
    app.add_option("--record", record, "Append every request as one JSON line to this file");
    app.add_option(
        "--fault", faults,
        "Misbehave on the next COUNT requests (default 1): KIND[=VALUE][:COUNT][@METHOD] "
        "with KIND one of 401, 403, 500, malformed, duplicate-member, null-result, "
        "preparing[=RETRY_IN_MS], delay[=MS], drop, nonce-index, oversized[=BYTES], "
        "oversized-chunked[=BYTES], deep-nesting[=DEPTH], and METHOD template or "
        "submit to count only that method's requests");
    CLI11_PARSE(app, argc, argv);

    config.rotation = std::chrono::milliseconds(rotation_ms);
    config.idle_close = std::chrono::seconds(idle_close_s);
    // Empty strings mean unset: no token is required and nothing is recorded to a file.
    if (!token.empty()) config.token = token;
    if (!record.empty()) config.record_file = record;

    // The certificates must exist before the simulator is built, because its config carries their
    // paths.
    auto pki = ensure_throwaway_pki(pki_dir);
    if (!pki) {
        fmt::print(stderr, "pool_simulator: {}\n", pki.error().full_text());
        return 1;
    }
    config.cert_file = pki->server_cert;
    config.key_file = pki->server_key;

    // Faults are injected before start, so the very first requests can already hit them; each
    // --fault string becomes one rule, and the first bad one aborts with exit code 2.
    PoolSimulator simulator(config);
    for (const auto& text : faults) {
        auto rule = parse_fault(text);
        if (!rule) {
            fmt::print(stderr, "pool_simulator: {}\n", rule.error().full_text());
            return 2;
        }
        simulator.inject(*rule);
    }
    // Handlers are set before start so a signal arriving during startup is not lost; the loop
    // below sees the flag right away.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (auto started = simulator.start(); !started) {
        fmt::print(stderr, "pool_simulator: {}\n", started.error().full_text());
        return 1;
    }
    // stdout carries only the URL, flushed so a reading process gets it at once; the CA path goes
    // to stderr.
    fmt::print("{}\n", simulator.url());
    fmt::print(stderr, "pool simulator listening on {} (CA {})\n", simulator.url(),
               pki->ca_cert.string());
    std::fflush(stdout);
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    simulator.stop();
    // The counts are read after the server has stopped.
    const ShareCounts counts = simulator.shares();
    fmt::print(stderr, "shares: {} accepted, {} stale, {} duplicate, {} invalid\n", counts.accepted,
               counts.stale, counts.duplicate, counts.invalid);
    return 0;
}
