#pragma once
// A Quillmar pool on loopback: an HTTPS JSON-RPC server that hands out block
// templates, honours long-polls, checks every submitted share with our own
// hash, records every request, and misbehaves on demand. The fixture of the
// pool tests, and a way for an operator to try a set-up offline.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "error.hpp"
#include "u128.hpp"

namespace zelk::sim {

struct SimulatorConfig {
    // The server only ever binds to this loopback address; port 0 picks a free one.
    std::string bind_address = "127.0.0.1";
    int port = 0;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    // Required bearer token; when absent every request is served.
    std::optional<std::string> token;
    // The share target is 2^(256 - target_bits): a hash meets it with
    // probability 2^-target_bits.
    unsigned target_bits = 12;
    // New work (a new height) every rotation; 0 keeps the first work forever.
    std::chrono::milliseconds rotation{30'000};
    std::uint64_t expires_in_seconds = 60;
    // Template ids "ap<height>-<serial>", valid for many shares, instead of
    // single-use ids that one accepted share consumes.
    bool reusable_ids = false;
    std::uint64_t start_height = 1;
    std::uint64_t n_txs = 3;
    std::uint64_t seed = 1;
    // Longest long-poll hold the simulator grants.
    std::chrono::milliseconds max_long_poll{60'000};
    // A kept-alive connection idle this long is closed by the server (whole
    // seconds, at least 1), as pools and the proxies in front of them do. stop()
    // waits up to this long for an idle connection's server thread.
    std::chrono::seconds idle_close{1};
    // Every request is also appended here, one JSON object per line (with a
    // bearer token replaced by its length).
    std::optional<std::filesystem::path> record_file;
};

enum class Fault : std::uint8_t {
    Http401,
    Http403,
    Http500,
    MalformedBody,    // 200 with a body that is not JSON
    DuplicateMember,  // "result" twice in the answer
    NullResult,       // {"result": null}
    Preparing,        // RPC error -32011, optionally with data.retry_in_ms
    Delay,            // hold the request, then answer normally
    DropConnection,   // start the answer, then close the connection
    NonceFieldIndex,  // a template whose nonce_field_index is 9
    Body,             // 200 with the rule's body, whatever was asked
    Oversized,        // 200 with a well-formed answer of `size` bytes (Content-Length given)
    OversizedChunked, // the same, sent in chunks without a length
    DeepNesting,      // 200 with an error member nested `size` arrays deep
};

struct FaultRule {
    Fault fault = Fault::Http500;
    // Only requests of this method ("quillmar_getBlockTemplate", ...); any when empty.
    std::string method;
    // How many matching requests it applies to.
    std::uint64_t count = 1;
    std::chrono::milliseconds delay{0};         // Delay
    std::optional<std::uint64_t> retry_in_ms{}; // Preparing
    std::string body;                           // Body
    std::uint64_t size = 0;                     // Oversized*: bytes; DeepNesting: depth
    int status = 200;                           // Body, Oversized*: the HTTP status
};

// Parses "KIND[=VALUE][:COUNT][@METHOD]" as written on the simulator's command
// line; METHOD "template" or "submit" limits the rule to that method's requests.
// Kinds: 401, 403, 500, malformed, duplicate-member, null-result, preparing
// (VALUE: the retry_in_ms to send), delay (VALUE: milliseconds, default 3000),
// drop, nonce-index, oversized and oversized-chunked (VALUE: body bytes, default
// 2 MiB), deep-nesting (VALUE: depth, default 100000).
Result<FaultRule> parse_fault(std::string_view text);

struct RecordedRequest {
    std::uint64_t sequence = 0;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers; // as received, in order
    std::string body;                                         // raw bytes
    std::string method;                                       // JSON-RPC method, if any
    std::string params;                                       // compact JSON, if any
};

struct ShareCounts {
    std::uint64_t accepted = 0, stale = 0, duplicate = 0, invalid = 0;
};

class PoolSimulator {
public:
    explicit PoolSimulator(SimulatorConfig config);
    ~PoolSimulator(); // stops the server
    PoolSimulator(const PoolSimulator&) = delete;
    PoolSimulator& operator=(const PoolSimulator&) = delete;

    // Binds to the loopback address and serves on a background thread.
    Result<void> start();
    // Ends held requests, stops the server and joins its thread.
    void stop();

    int port() const { return port_; }
    // "https://127.0.0.1:<port>/zelk-rpc/".
    std::string url() const;

    void inject(FaultRule rule);
    // Moves to the next height at once and answers waiting long-polls.
    void rotate();

    std::vector<RecordedRequest> requests() const;
    ShareCounts shares() const;
    std::array<std::uint8_t, 32> share_target() const;

    // The answer for a template request with these parameters, without HTTP
    // (also used to build the HTTP answer).
    struct Answer {
        int status = 200;
        std::string body;
        bool drop = false;
        bool chunked = false; // sent in chunks, without Content-Length
    };

private:
    struct Work {
        std::uint64_t height = 0;
        std::array<std::uint8_t, 256> pow_fields{};
    };
    struct IssuedTemplate {
        std::uint64_t height = 0;
        std::array<std::uint8_t, 256> pow_fields{};
        std::chrono::steady_clock::time_point expires_at;
        bool consumed = false;
        std::set<u128> accepted;
    };

    Answer handle(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body);
    Answer get_template(const std::string& params_json);
    Answer submit(const std::string& params_json);
    std::optional<FaultRule> take_fault(const std::string& method);
    Work current_work_locked(std::chrono::steady_clock::time_point now);
    std::uint64_t height_at_locked(std::chrono::steady_clock::time_point now) const;
    std::chrono::steady_clock::time_point
    next_rotation_locked(std::chrono::steady_clock::time_point now) const;
    std::string issue_locked(const Work& work, std::chrono::steady_clock::time_point now);
    // Waits until `deadline` or until stopped; false when stopped.
    bool hold_until(std::chrono::steady_clock::time_point deadline,
                    std::optional<std::uint64_t> until_height_changes_from);
    void record(RecordedRequest request);

    SimulatorConfig config_;
    std::array<std::uint8_t, 32> target_{};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point epoch_;
    std::uint64_t manual_rotations_ = 0;
    std::uint64_t serial_ = 0;
    std::map<std::string, IssuedTemplate> issued_;
    std::deque<std::string> issue_order_;
    std::deque<FaultRule> faults_;
    std::vector<RecordedRequest> requests_;
    std::uint64_t sequence_ = 0;
    ShareCounts shares_;

    struct Server;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    int port_ = 0;
};

} // namespace zelk::sim
