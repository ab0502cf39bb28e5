/*
 * Implements an HTTPS JSON-RPC pool on loopback for testing the miner. Every POST goes through
 * handle, which records the request, checks the bearer token, applies the first matching queued
 * fault, and otherwise dispatches to get_template or submit. Work is deterministic: the height
 * comes from time elapsed since construction plus manual rotations, and the PoW fields come from
 * the seed and the height. Issued templates, the fault queue, share counts and recorded requests
 * all live under mutex_, and changed_ wakes waiting requests on rotate or stop. start must succeed
 * before url shows a real port, and stop, which the destructor also calls, may run more than once.
 */
#include "pool_simulator.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ascii.hpp"
#include "devfee/work/work_evaluation.hpp"
#include "hex.hpp"
#include "integer_text.hpp"
#include "little_endian.hpp"

namespace zelk::sim {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Past 4096 issued ids the oldest is forgotten, so a submit on it counts as stale; after 100000
// requests, new ones are no longer kept in memory, though the record file still gets every one.
constexpr std::size_t MAX_REMEMBERED_TEMPLATES = 4096;
constexpr std::size_t MAX_RECORDED_REQUESTS = 100'000;

// httplib adds the peer's address to the request headers; they were never sent.
bool is_pseudo_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// Answers always carry id 1, whatever id the request sent.
std::string rpc_result(const json& result) {
    json answer = json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = 1;
    answer["result"] = result;
    return answer.dump();
}

// The error object gets a data member only when data is given; the id is fixed at 1, as in
// rpc_result.
std::string rpc_error(std::int64_t code, std::string_view message,
                      std::optional<json> data = std::nullopt) {
    json error = json::object();
    error["code"] = code;
    error["message"] = message;
    if (data) error["data"] = *data;
    json answer = json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = 1;
    answer["error"] = error;
    return answer.dump();
}

// Accepts exactly 32 hex digits (16 bytes) and reads them as a little-endian 128-bit nonce; any
// other length, or a failed decode_hex, gives nullopt.
std::optional<u128> parse_nonce_hex(const std::string& text) {
    if (text.size() != 32) return std::nullopt;
    auto bytes = decode_hex(text);
    if (!bytes) return std::nullopt;
    return load_le128(bytes->data());
}

} // namespace

// Strips @METHOD first, then :COUNT, then =VALUE, leaving the kind name: for delay=500:3@submit
// the method becomes the submit RPC, the count 3, the value 500 and the kind delay.
Result<FaultRule> parse_fault(std::string_view text) {
    // KIND[=VALUE][:COUNT][@METHOD]
    auto number = [&](std::string_view digits, std::uint64_t& out) -> bool {
        auto value = parse_integer<std::uint64_t>(digits, 10, PlusSign::Rejected);
        if (!value) return false;
        out = *value;
        return true;
    };
    FaultRule rule;
    std::string_view kind = text;
    if (const auto at = kind.find('@'); at != std::string_view::npos) {
        const std::string_view method = kind.substr(at + 1);
        if (method == "template")
            rule.method = "quillmar_getBlockTemplate";
        else if (method == "submit")
            rule.method = "quillmar_submitBlock";
        else
            return fail(fmt::format("bad fault method in '{}' (template or submit)", text));
        kind = kind.substr(0, at);
    }
    if (const auto colon = kind.find(':'); colon != std::string_view::npos) {
        // Zero is refused because take_fault decrements before testing for 0, so a count of 0
        // would wrap and the rule would never be removed.
        if (!number(kind.substr(colon + 1), rule.count) || rule.count == 0)
            return fail(fmt::format("bad fault count in '{}'", text));
        kind = kind.substr(0, colon);
    }
    std::optional<std::uint64_t> value;
    if (const auto eq = kind.find('='); eq != std::string_view::npos) {
        std::uint64_t v = 0;
        if (!number(kind.substr(eq + 1), v))
            return fail(fmt::format("bad fault value in '{}'", text));
        value = v;
        kind = kind.substr(0, eq);
    }
    static const std::pair<std::string_view, Fault> kinds[] = {
        {"401", Fault::Http401},
        {"403", Fault::Http403},
        {"500", Fault::Http500},
        {"malformed", Fault::MalformedBody},
        {"duplicate-member", Fault::DuplicateMember},
        {"null-result", Fault::NullResult},
        {"preparing", Fault::Preparing},
        {"delay", Fault::Delay},
        {"drop", Fault::DropConnection},
        {"nonce-index", Fault::NonceFieldIndex},
        {"oversized", Fault::Oversized},
        {"oversized-chunked", Fault::OversizedChunked},
        {"deep-nesting", Fault::DeepNesting},
    };
    // A kind that matches no entry falls through to the error. Defaults when no value is given:
    // delay 3000 ms, oversized 2<<20 = 2097152 bytes, deep-nesting 100000; preparing without a
    // value sends no retry hint; every other kind refuses a value.
    for (const auto& [name, fault] : kinds) {
        if (kind != name) continue;
        rule.fault = fault;
        if (fault == Fault::Delay) {
            rule.delay = std::chrono::milliseconds(value.value_or(3000));
        } else if (fault == Fault::Preparing) {
            rule.retry_in_ms = value;
        } else if (fault == Fault::Oversized || fault == Fault::OversizedChunked) {
            rule.size = value.value_or(2 << 20);
        } else if (fault == Fault::DeepNesting) {
            rule.size = value.value_or(100000);
        } else if (value) {
            return fail(fmt::format("fault '{}' takes no value", name));
        }
        return rule;
    }
    return fail(fmt::format("unknown fault '{}'", kind));
}

// Holds the TLS server built from the certificate and key paths; start checks whether loading them
// worked.
struct PoolSimulator::Server {
    Server(const std::string& cert, const std::string& key) : https(cert.c_str(), key.c_str()) {}
    httplib::SSLServer https;
};

// For bits=20, p=236, so byte 29 gets 1<<4 = 0x10, i.e. 2^236 in little-endian; bits above 255 are
// clamped to 255 (a target of 2), and 0 fills every byte with 0xff.
PoolSimulator::PoolSimulator(SimulatorConfig config) : config_(std::move(config)) {
    // 2^(256 - bits) as a little-endian 256-bit integer; 0 bits: the largest target.
    const unsigned bits = std::min(config_.target_bits, 255u);
    if (bits == 0) {
        target_.fill(0xff);
    } else {
        const unsigned p = 256 - bits;
        target_[p / 8] = static_cast<std::uint8_t>(1u << (p % 8));
    }
    // epoch_ anchors timed rotation: the height advances by one per rotation period counted from
    // here.
    epoch_ = Clock::now();
}

PoolSimulator::~PoolSimulator() { stop(); }

Result<void> PoolSimulator::start() {
    const std::string& addr = config_.bind_address;
    // Any bind address other than loopback is refused before the certificate is loaded.
    if (addr != "127.0.0.1" && addr != "::1" && addr != "localhost")
        return fail(fmt::format("the pool simulator serves on loopback only, not {}", addr));
    server_ = std::make_unique<Server>(config_.cert_file.string(), config_.key_file.string());
    auto& svr = server_->https;
    if (!svr.is_valid())
        return fail(fmt::format("cannot load {} and {}", config_.cert_file.string(),
                                config_.key_file.string()));
    // At most 16 requests run at once; long-polls and delays each hold one of these threads while
    // they wait.
    svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
    svr.set_keep_alive_max_count(1000);
    // An idle kept-alive connection holds a server thread until it is closed
    // (gracefully: a TLS close_notify, then FIN), and stop() waits for it.
    svr.set_keep_alive_timeout(std::max<std::chrono::seconds::rep>(config_.idle_close.count(), 1));
    // Headers and body leave in separate writes; without this, delayed ACKs
    // add tens of milliseconds to every answer.
    svr.set_tcp_nodelay(true);
    // Every POST goes to handle, whatever its path; the path is only recorded.
    svr.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& [name, value] : req.headers)
            if (!is_pseudo_header(name)) headers.emplace_back(name, value);
        Answer answer = handle(req.path, headers, req.body);
        res.status = answer.status;
        // The provider returns false at once, so httplib aborts after sending the status and
        // headers.
        if (answer.drop) {
            // Headers go out, then the connection closes mid-answer.
            res.set_chunked_content_provider("application/json",
                                             [](std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        // The body is moved into the provider and sent in 64 KiB (65536-byte) pieces; a failed
        // write returns false and ends the answer.
        if (answer.chunked) {
            res.set_chunked_content_provider(
                "application/json",
                [body = std::move(answer.body)](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= body.size()) {
                        sink.done();
                        return true;
                    }
                    const std::size_t n = std::min<std::size_t>(body.size() - offset, 64 << 10);
                    return sink.write(body.data() + offset, n);
                });
            return;
        }
        res.set_content(answer.body, answer.status == 200 ? "application/json" : "text/plain");
    });
    // Port 0 lets httplib pick a free port and store it; a failed fixed bind gives -1, which the
    // next line turns into an error.
    port_ = config_.port == 0 ? svr.bind_to_any_port(addr)
                              : (svr.bind_to_port(addr, config_.port) ? config_.port : -1);
    if (port_ <= 0) return fail(fmt::format("cannot bind {}:{}", addr, config_.port));
    // The listening loop runs on its own thread, which stop joins.
    thread_ = std::thread([this] { server_->https.listen_after_bind(); });
    // httplib's stop() does nothing until the listening loop runs, so a stop
    // right after start would leave the server running: wait for the loop.
    for (int i = 0; i < 5000 && !svr.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // If the loop is still not running after about 5 s of 1 ms checks, start stops the server and
    // gives up.
    if (!svr.is_running()) {
        svr.stop();
        return fail("the pool simulator did not start listening");
    }
    return {};
}

// stopping_ is set and waiters are notified before httplib stops, so threads blocked in hold_until
// return at once instead of sleeping out their waits.
void PoolSimulator::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (server_) server_->https.stop();
    if (thread_.joinable()) thread_.join();
    // With server_ reset and the thread joined, a later stop finds nothing left to do.
    server_.reset();
}

// port_ holds a real port only after a successful start.
std::string PoolSimulator::url() const {
    return fmt::format("https://{}:{}/zelk-rpc/", config_.bind_address, port_);
}

void PoolSimulator::inject(FaultRule rule) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(rule));
}

// Raises the height by one for every later template request, without waiting for the rotation
// timer, and wakes held long-polls so they see the change.
void PoolSimulator::rotate() {
    {
        std::lock_guard lock(mutex_);
        ++manual_rotations_;
    }
    changed_.notify_all();
}

// Returns a copy taken under the lock, so callers can read it while requests keep arriving.
std::vector<RecordedRequest> PoolSimulator::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

ShareCounts PoolSimulator::shares() const {
    std::lock_guard lock(mutex_);
    return shares_;
}

std::array<std::uint8_t, 32> PoolSimulator::share_target() const { return target_; }

// E.g. start_height 100, one manual rotation, a 2 s rotation and 5 s since epoch_: 100 + 1 + 2 =
// 103, since dividing the durations drops partial periods.
std::uint64_t PoolSimulator::height_at_locked(Clock::time_point now) const {
    std::uint64_t height = config_.start_height + manual_rotations_;
    if (config_.rotation.count() > 0 && now > epoch_)
        height += static_cast<std::uint64_t>((now - epoch_) / config_.rotation);
    return height;
}

// Limits a long-poll's sleep so it wakes when the timed height changes; with rotation off it
// returns the far future, and only a notify or the deadline wakes the wait.
Clock::time_point PoolSimulator::next_rotation_locked(Clock::time_point now) const {
    if (config_.rotation.count() <= 0) return Clock::time_point::max();
    const auto periods = now > epoch_ ? (now - epoch_) / config_.rotation : 0;
    return epoch_ + (periods + 1) * config_.rotation;
}

PoolSimulator::Work PoolSimulator::current_work_locked(Clock::time_point now) {
    Work work;
    work.height = height_at_locked(now);
    // Seeding from the seed and the height gives every request at the same height identical PoW
    // fields, so a reusable id always names the same work.
    std::mt19937_64 rng(config_.seed * 0x9E3779B97F4A7C15ULL ^ work.height);
    // Each draw fills eight bytes in little-endian order. Bytes 176..207 are then overwritten with
    // target_ shifted down one byte, so for bits=20 byte 204 (176 + 28) holds 0x10.
    for (std::size_t i = 0; i < work.pow_fields.size(); i += 8) {
        const std::uint64_t r = rng();
        for (std::size_t b = 0; b < 8; ++b)
            work.pow_fields[i + b] = static_cast<std::uint8_t>(r >> (8 * b));
    }
    // The block's own target, 256 times harder than the share target.
    for (std::size_t i = 0; i < 32; ++i)
        work.pow_fields[176 + i] = i + 1 < 32 ? target_[i + 1] : 0;
    return work;
}

// Reusable ids depend only on the height and the seed, so repeated requests at one height share
// one entry and refresh its expiry; single-use ids add a serial, so each request makes a new
// entry. Entries are dropped oldest first once there are more than 4096.
std::string PoolSimulator::issue_locked(const Work& work, Clock::time_point now) {
    const std::string id = config_.reusable_ids ? fmt::format("ap{}-{}", work.height, config_.seed)
                                                : fmt::format("t{}-{}", work.height, ++serial_);
    auto [it, inserted] = issued_.try_emplace(id);
    if (inserted) {
        issue_order_.push_back(id);
        it->second.height = work.height;
        it->second.pow_fields = work.pow_fields;
    }
    // Expiry counts from the latest issue, for both kinds of id.
    it->second.expires_at = now + std::chrono::seconds(config_.expires_in_seconds);
    while (issue_order_.size() > MAX_REMEMBERED_TEMPLATES) {
        issued_.erase(issue_order_.front());
        issue_order_.pop_front();
    }
    return id;
}

// Returns true when the deadline passes or, if a height is given, when the height moves away from
// it; returns false only once stop has begun. It waits on changed_, so rotate and stop end the
// wait early.
bool PoolSimulator::hold_until(Clock::time_point deadline,
                               std::optional<std::uint64_t> until_height_changes_from) {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = Clock::now();
        if (now >= deadline) return true;
        if (until_height_changes_from && height_at_locked(now) != *until_height_changes_from)
            return true;
        auto wake = deadline;
        // Nothing notifies on a timed rotation, so without this wake time a timer-driven height
        // change would go unseen until the deadline.
        if (until_height_changes_from) wake = std::min(wake, next_rotation_locked(now));
        changed_.wait_until(lock, wake);
    }
    return false;
}

// Rules are scanned in injection order, and the first one with no method or a matching method is
// used; its count drops by one, and it is erased when the count reaches 0.
std::optional<FaultRule> PoolSimulator::take_fault(const std::string& method) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->method.empty() && it->method != method) continue;
        FaultRule rule = *it;
        if (--it->count == 0) faults_.erase(it);
        return rule;
    }
    return std::nullopt;
}

// Sequence numbers are given out under the lock, so they are unique and follow the order in which
// lines reach the file.
void PoolSimulator::record(RecordedRequest request) {
    std::lock_guard lock(mutex_);
    request.sequence = ++sequence_;
    if (config_.record_file) {
        json line = json::object();
        line["sequence"] = request.sequence;
        line["path"] = request.path;
        line["method"] = request.method;
        line["params"] = request.params;
        line["body"] = request.body;
        json headers = json::array();
        for (const auto& [name, value] : request.headers) {
            // A bearer token stays out of files: its scheme and length are enough
            // to see what was sent.
            if (equal_ignoring_ascii_case(name, "Authorization")) {
                // For "Bearer abc123" the record shows "Bearer <6 characters, not recorded>"; a
                // value with no space records an empty scheme and its full length.
                const auto space = value.find(' ');
                const std::string scheme = space == std::string::npos ? "" : value.substr(0, space);
                const std::size_t secret =
                    space == std::string::npos ? value.size() : value.size() - space - 1;
                headers.push_back(
                    {name, fmt::format("{} <{} characters, not recorded>", scheme, secret)});
            } else {
                headers.push_back({name, value});
            }
        }
        line["headers"] = headers;
        // The file is reopened in append mode for every request, and each line is written whole
        // while the lock is held.
        std::ofstream out(*config_.record_file, std::ios::app);
        // Invalid UTF-8 in the body or headers is replaced instead of making dump throw.
        out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }
    if (requests_.size() < MAX_RECORDED_REQUESTS) requests_.push_back(std::move(request));
}

// Every request is recorded first, even one refused for its token. The token check comes before
// faults, so a wrong token never uses up a fault. A body that is not JSON has an empty method, so
// only faults without a method apply to it, and then it gets "method not found".
PoolSimulator::Answer
PoolSimulator::handle(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body) {
    RecordedRequest rec;
    rec.path = path;
    rec.headers = headers;
    rec.body = body;
    // Parsing without exceptions turns bad JSON into a discarded value, which is not an object, so
    // the method and params stay empty.
    const json request = json::parse(body, nullptr, /*allow_exceptions=*/false);
    json params = json::array();
    if (request.is_object()) {
        if (auto m = request.find("method"); m != request.end() && m->is_string())
            rec.method = m->get<std::string>();
        if (auto p = request.find("params"); p != request.end()) {
            params = *p;
            // Recorded with members in the order they were sent.
            const auto ordered = nlohmann::ordered_json::parse(body, nullptr, false);
            rec.params = ordered["params"].dump(-1, ' ', false, json::error_handler_t::replace);
        }
    }
    const std::string method = rec.method;
    record(std::move(rec));

    // The comparison with "Bearer <token>" is exact, so the scheme's case matters; with several
    // Authorization headers, the last one counts.
    if (config_.token) {
        std::string auth;
        for (const auto& [name, value] : headers)
            if (equal_ignoring_ascii_case(name, "Authorization")) auth = value;
        if (auth != "Bearer " + *config_.token) return {401, "unauthorized", false};
    }

    if (auto fault = take_fault(method)) {
        switch (fault->fault) {
        case Fault::Http401:
            return {401, "unauthorized", false};
        case Fault::Http403:
            return {403, "forbidden", false};
        case Fault::Http500:
            return {500, "internal error", false};
        case Fault::MalformedBody:
            return {200, R"({"jsonrpc":"2.0","result":)", false};
        case Fault::DuplicateMember:
            return {200, R"({"jsonrpc":"2.0","id":1,"result":"a","result":"b"})", false};
        case Fault::NullResult:
            return {200, R"({"jsonrpc":"2.0","id":1,"result":null})", false};
        case Fault::Preparing: {
            std::optional<json> data;
            // retry_in_ms is sent as error data only when the fault rule carried a value.
            if (fault->retry_in_ms) data = json{{"retry_in_ms", *fault->retry_in_ms}};
            return {200, rpc_error(-32011, "pool template is being prepared", data), false};
        }
        case Fault::Delay:
            // A delay holds the request and then falls through to normal dispatch below; if stop
            // begins during the wait, the answer is 503.
            if (!hold_until(Clock::now() + fault->delay, std::nullopt))
                return {503, "stopping", false};
            break;
        case Fault::DropConnection:
            return {200, "", true};
        // Body rules carry their own status and text; parse_fault never makes them, so they only
        // arrive through inject.
        case Fault::Body:
            return {fault->status, fault->body, false};
        case Fault::Oversized:
        case Fault::OversizedChunked: {
            // {"jsonrpc":"2.0","id":1,"result":"xxx...x"} of exactly `size` bytes
            // (or the shortest such answer).
            constexpr std::string_view head = R"({"jsonrpc":"2.0","id":1,"result":")";
            constexpr std::string_view tail = R"("})";
            // The head is 34 bytes and the tail 2, so fixed is 36: size 100 gives 64 x's and a
            // 100-byte answer, while any size up to 36 gives the 36-byte answer with an empty
            // string.
            const std::size_t fixed = head.size() + tail.size();
            std::string body(head);
            body.append(fault->size > fixed ? fault->size - fixed : 0, 'x');
            body.append(tail);
            return {fault->status, std::move(body), false, fault->fault == Fault::OversizedChunked};
        }
        case Fault::DeepNesting: {
            std::string body = R"({"jsonrpc":"2.0","id":1,"error":)";
            // The depth equals size: size 2 gives "error":[[]].
            body.append(fault->size, '[');
            body.append(fault->size, ']');
            body.append("}");
            return {200, std::move(body), false};
        }
        case Fault::NonceFieldIndex: {
            // Builds a real template answer and changes its nonce_field_index from 10 to 9; if the
            // template call fails, its error answer is returned unchanged.
            Answer answer = get_template(params.dump());
            auto value = json::parse(answer.body, nullptr, false);
            if (value.is_object() && value.contains("result") && value["result"].is_object()) {
                value["result"]["nonce_field_index"] = 9;
                answer.body = value.dump();
            }
            return answer;
        }
        }
    }

    if (method == "quillmar_getBlockTemplate") return get_template(params.dump());
    if (method == "quillmar_submitBlock") return submit(params.dump());
    return {200, rpc_error(-32601, "method not found"), false};
}

// params must be an array holding a string and, optionally, an options object; wait_ms counts only
// if it is a non-negative JSON integer and is otherwise ignored.
PoolSimulator::Answer PoolSimulator::get_template(const std::string& params_json) {
    const json params = json::parse(params_json, nullptr, false);
    if (!params.is_array() || params.empty() || params.size() > 2 || !params[0].is_string())
        return {200, rpc_error(-32602, "invalid params"), false};
    std::uint64_t wait_ms = 0;
    std::optional<std::string> current;
    if (params.size() == 2) {
        const json& options = params[1];
        if (!options.is_object()) return {200, rpc_error(-32602, "invalid params"), false};
        if (auto w = options.find("wait_ms"); w != options.end() && w->is_number_unsigned())
            wait_ms = w->get<std::uint64_t>();
        if (auto c = options.find("current_template_id"); c != options.end() && c->is_string())
            current = c->get<std::string>();
    }

    // A long-poll on the current work is held until the work changes or the
    // wait is over.
    if (wait_ms > 0 && current) {
        std::optional<std::uint64_t> held_height;
        {
            std::lock_guard lock(mutex_);
            const auto it = issued_.find(*current);
            const std::uint64_t height = height_at_locked(Clock::now());
            // The request is held only if that id is known and still at the current height; an
            // unknown or older id gets the new work at once.
            if (it != issued_.end() && it->second.height == height) held_height = height;
        }
        if (held_height) {
            // The wait is capped by max_long_poll, ends early on a height change from the timer or
            // rotate, and answers 503 if stop begins.
            const auto wait = std::min(std::chrono::milliseconds(wait_ms), config_.max_long_poll);
            if (!hold_until(Clock::now() + wait, held_height)) return {503, "stopping", false};
        }
    }

    // The lock is taken again after the wait, so the work reflects the time of answering, possibly
    // a newer height than the one held.
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const Work work = current_work_locked(now);
    const std::string id = issue_locked(work, now);
    json result = json::object();
    result["template_id"] = id;
    result["pow_fields_hex"] = encode_hex(work.pow_fields);
    result["nonce_field_index"] = 10;
    result["difficulty_target_hex"] = encode_hex(target_);
    result["height"] = work.height;
    result["expires_in_seconds"] = config_.expires_in_seconds;
    result["n_txs"] = config_.n_txs;
    return {200, rpc_result(result), false};
}

// Checks run in this order: a known, unexpired, unconsumed template (else stale), a well-formed
// nonce, a nonce not yet accepted on this template (else duplicate), and a digest meeting the
// share target (else invalid). A malformed nonce on a stale template therefore counts as stale.
PoolSimulator::Answer PoolSimulator::submit(const std::string& params_json) {
    const json params = json::parse(params_json, nullptr, false);
    if (!params.is_array() || params.size() != 2 || !params[0].is_string() ||
        !params[1].is_string())
        return {200, rpc_error(-32602, "invalid params"), false};
    const std::string id = params[0].get<std::string>();
    const auto nonce = parse_nonce_hex(params[1].get<std::string>());

    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto it = issued_.find(id);
    // An id forgotten after more than 4096 newer templates also lands here and counts as stale.
    if (it == issued_.end() || now >= it->second.expires_at || it->second.consumed) {
        ++shares_.stale;
        return {200, rpc_error(-32010, "template unknown, expired, consumed, or busy"), false};
    }
    // A malformed nonce on a live template is refused without changing any counter.
    if (!nonce)
        return {200, rpc_error(-32602, "invalid nonce: expected 32 hexadecimal digits"), false};
    IssuedTemplate& t = it->second;
    if (t.accepted.contains(*nonce)) {
        ++shares_.duplicate;
        return {200, rpc_error(-32012, "duplicate share"), false};
    }
    const Digest digest = pow_digest(t.pow_fields, *nonce);
    if (!meets_target(digest, target_)) {
        ++shares_.invalid;
        return {200, rpc_error(-32001, "invalid work: share does not meet the target"), false};
    }
    t.accepted.insert(*nonce);
    // A single-use id accepts one share and then reads as consumed; a reusable id accepts any
    // number of distinct nonces until it expires.
    if (!config_.reusable_ids) t.consumed = true;
    ++shares_.accepted;
    return {200, rpc_result("accepted"), false};
}

} // namespace zelk::sim
