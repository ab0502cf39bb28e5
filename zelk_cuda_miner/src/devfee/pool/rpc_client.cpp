#include "devfee/pool/rpc_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "build_config.hpp"
#include "hex.hpp"
#include "little_endian.hpp"

namespace zelk {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view METHOD_GET_TEMPLATE = "quillmar_getBlockTemplate";
constexpr std::string_view METHOD_SUBMIT = "quillmar_submitBlock";

// The standard reason phrase of an HTTP status code; empty for codes without one.
std::string_view reason_phrase(long status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return "";
    }
}

std::string status_text(long status) {
    const std::string_view phrase = reason_phrase(status);
    return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

void global_curl_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Every certificate of a PEM file.
Result<std::vector<X509Ptr>> read_certificates(const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!bio) return fail(fmt::format("cannot open {}", path));
    std::vector<X509Ptr> certs;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certs.emplace_back(cert);
    ERR_clear_error(); // the read that ends the loop always leaves an error behind
    if (certs.empty()) return fail(fmt::format("no certificate in {}", path));
    return certs;
}

} // namespace

struct RpcClient::Impl {
    LaneEndpoint endpoint;
    milliseconds timeout{0};
    CURL* handle = nullptr;
    curl_slist* headers = nullptr;
    std::vector<X509Ptr> extra_roots;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    std::string response;

    ~Impl() {
        if (handle) curl_easy_cleanup(handle);
        if (headers) curl_slist_free_all(headers);
    }

    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        self->response.append(data, size * count);
        return size * count;
    }

    // Adds the build's extra root to the verification store curl has already
    // filled with the system roots.
    static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
        auto* self = static_cast<Impl*>(user);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
        for (const auto& cert : self->extra_roots)
            if (X509_STORE_add_cert(store, cert.get()) != 1) return CURLE_SSL_CACERT_BADFILE;
        return CURLE_OK;
    }
};

std::chrono::milliseconds client_timeout(RpcClientRole role, const LaneEndpoint& endpoint) {
    if (role == RpcClientRole::ShareSubmitter) return SUBMITTER_CLIENT_TIMEOUT;
    return endpoint.reusable_share_endpoint ? REUSABLE_POLLER_CLIENT_TIMEOUT
                                            : POLLER_CLIENT_TIMEOUT;
}

Result<RpcClient> RpcClient::build(LaneEndpoint endpoint, RpcClientRole role) {
    global_curl_init();
    auto impl = std::make_unique<Impl>();
    impl->timeout = client_timeout(role, endpoint);
    impl->endpoint = std::move(endpoint);

    const std::string extra_ca = build_config::extra_ca_file;
    if (!extra_ca.empty() && std::filesystem::exists(extra_ca)) {
        auto certs = ZELK_TRY_CONTEXT(read_certificates(extra_ca), "build HTTP client");
        impl->extra_roots = std::move(certs);
    }

    impl->handle = curl_easy_init();
    if (!impl->handle) return fail("build HTTP client: curl_easy_init failed");

    // Exactly the headers we mean: Content-Type, Authorization with a token,
    // and curl's default Accept and Expect removed (an empty value deletes a
    // header). curl sends no User-Agent unless asked to.
    impl->headers = curl_slist_append(impl->headers, "Content-Type: application/json");
    impl->headers = curl_slist_append(impl->headers, "Accept:");
    impl->headers = curl_slist_append(impl->headers, "Expect:");
    if (impl->endpoint.bearer_token) {
        const std::string auth = "Authorization: Bearer " + *impl->endpoint.bearer_token;
        impl->headers = curl_slist_append(impl->headers, auth.c_str());
    }
    if (!impl->headers) return fail("build HTTP client: out of memory");

    CURL* h = impl->handle;
    CURLcode rc = CURLE_OK;
    auto set = [&](auto option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_URL, impl->endpoint.url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_HTTPHEADER, impl->headers);
    set(CURLOPT_NOSIGNAL, 1L); // threads: no SIGALRM-based timeouts
    set(CURLOPT_ERRORBUFFER, impl->error_buffer.data());
    set(CURLOPT_WRITEFUNCTION, &Impl::on_data);
    set(CURLOPT_WRITEDATA, impl.get());
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    if (!impl->extra_roots.empty()) {
        set(CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_context);
        set(CURLOPT_SSL_CTX_DATA, impl.get());
    }
    if (rc != CURLE_OK) return fail(fmt::format("build HTTP client: {}", curl_easy_strerror(rc)));
    return RpcClient(std::move(impl));
}

RpcClient::RpcClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RpcClient::RpcClient(RpcClient&&) noexcept = default;
RpcClient& RpcClient::operator=(RpcClient&&) noexcept = default;
RpcClient::~RpcClient() = default;

const LaneEndpoint& RpcClient::endpoint() const { return impl_->endpoint; }
std::chrono::milliseconds RpcClient::timeout() const { return impl_->timeout; }

Result<std::string> RpcClient::post(const std::string& body, std::optional<milliseconds> timeout) {
    Impl& s = *impl_;
    s.response.clear();
    s.error_buffer[0] = '\0';
    CURL* h = s.handle;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.value_or(s.timeout).count()));

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        // curl's own description; for a timeout it reads "... timed out ...".
        std::string cause = s.error_buffer[0] ? std::string(s.error_buffer.data())
                                              : std::string(curl_easy_strerror(rc));
        if (rc == CURLE_OPERATION_TIMEDOUT && cause.find("timed out") == std::string::npos)
            cause += " (timed out)";
        return fail(Error(std::move(cause)).context(fmt::format("POST {}", s.endpoint.url)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return fail(fmt::format("HTTP {} from {}", status_text(status), s.endpoint.url));
    return std::move(s.response);
}

std::string nonce_hex(u128 nonce) { return encode_hex(le128_bytes(nonce)); }

namespace {

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string envelope(std::string_view method, nlohmann::ordered_json params) {
    nlohmann::ordered_json request;
    request["jsonrpc"] = "2.0";
    request["id"] = 1;
    request["method"] = method;
    request["params"] = std::move(params);
    return request.dump();
}

} // namespace

std::string template_request_body(std::string_view coinbase, std::uint64_t wait_ms,
                                  std::optional<std::string_view> current_template_id) {
    auto params = nlohmann::ordered_json::array();
    params.push_back(coinbase);
    if (wait_ms != 0) {
        nlohmann::ordered_json options;
        options["wait_ms"] = wait_ms;
        if (current_template_id) options["current_template_id"] = *current_template_id;
        params.push_back(std::move(options));
    }
    return envelope(METHOD_GET_TEMPLATE, std::move(params));
}

std::string submit_request_body(std::string_view template_id, u128 nonce) {
    auto params = nlohmann::ordered_json::array();
    params.push_back(template_id);
    params.push_back(nonce_hex(nonce));
    return envelope(METHOD_SUBMIT, std::move(params));
}

std::optional<milliseconds> template_request_timeout(std::uint64_t wait_ms) {
    if (wait_ms == 0) return std::nullopt;
    // wait_ms / 1000 + 5 whole seconds and wait_ms % 1000 milliseconds; kept
    // in range for the largest waits.
    const std::uint64_t max_ms = static_cast<std::uint64_t>(milliseconds::max().count());
    const std::uint64_t grace = static_cast<std::uint64_t>(LONG_POLL_GRACE.count());
    return milliseconds(wait_ms > max_ms - grace ? max_ms : wait_ms + grace);
}

Result<JsonRpcResponse> decode_json_rpc_response(std::string_view body,
                                                 std::span<const std::string_view> result_members) {
    // Duplicate members are caught while parsing: the parser keeps only the
    // last value of a repeated name, so the callback watches every key.
    struct Frame {
        bool object = false;
        std::string name; // the member name this container is the value of
        std::vector<std::string> keys;
        std::string last_key;
    };
    std::vector<Frame> frames;
    std::optional<std::string> duplicate;
    auto on_event = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
        case E::object_start:
        case E::array_start: {
            Frame f;
            f.object = event == E::object_start;
            if (!frames.empty() && frames.back().object) f.name = frames.back().last_key;
            frames.push_back(std::move(f));
            break;
        }
        case E::object_end:
        case E::array_end:
            if (!frames.empty()) frames.pop_back();
            break;
        case E::key: {
            Frame& f = frames.back();
            const std::string key = parsed.get<std::string>();
            const bool seen = std::find(f.keys.begin(), f.keys.end(), key) != f.keys.end();
            f.keys.push_back(key);
            f.last_key = key;
            if (seen && !duplicate) {
                const bool top = frames.size() == 1;
                const bool in_result = frames.size() == 2 && f.name == "result";
                const bool watched =
                    (top && (key == "error" || key == "result")) ||
                    (in_result && std::find(result_members.begin(), result_members.end(), key) !=
                                      result_members.end());
                if (watched) duplicate = key;
            }
            break;
        }
        case E::value:
            break;
        }
        return true;
    };
    const auto value = nlohmann::json::parse(body.begin(), body.end(), on_event,
                                             /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("invalid JSON");
    if (duplicate) return fail(fmt::format("duplicate field `{}`", *duplicate));
    if (!value.is_object())
        return fail(fmt::format("invalid type: expected a JSON-RPC response object, found {}",
                                value.type_name()));
    JsonRpcResponse response;
    if (auto it = value.find("error"); it != value.end() && !it->is_null()) response.error = *it;
    if (auto it = value.find("result"); it != value.end() && !it->is_null()) response.result = *it;
    return response;
}

Result<PoolTemplate> get_block_template(RpcClient& client, std::uint64_t wait_ms,
                                        std::optional<std::string_view> current_template_id) {
    const std::string body =
        template_request_body(client.endpoint().coinbase, wait_ms, current_template_id);
    // The typed decoding of the result belongs to decoding the answer, so it
    // is checked before the error member, as one step.
    auto text = ZELK_TRY(client.post(body, template_request_timeout(wait_ms)));
    auto response = ZELK_TRY_CONTEXT(decode_json_rpc_response(text, BLOCK_TEMPLATE_MEMBERS),
                                     "decode JSON-RPC response");
    std::optional<BlockTemplateResponse> result;
    if (response.result) {
        auto typed = ZELK_TRY_CONTEXT(block_template_response_from_json(*response.result),
                                      "decode JSON-RPC response");
        result = std::move(typed);
    }
    if (response.error) return fail(fmt::format("RPC error: {}", compact_json(*response.error)));
    if (!result) return fail("RPC returned null result");
    return decode_template(*result);
}

Result<void> submit_block(RpcClient& client, std::string_view template_id, u128 nonce,
                          std::chrono::milliseconds timeout) {
    auto text = ZELK_TRY(client.post(submit_request_body(template_id, nonce), timeout));
    auto response =
        ZELK_TRY_CONTEXT(decode_json_rpc_response(text, {}), "decode JSON-RPC response");
    if (response.result && !response.result->is_string())
        return fail(Error(fmt::format("invalid type: expected a string result, found {}",
                                      response.result->type_name()))
                        .context("decode JSON-RPC response"));
    if (response.error) return fail(fmt::format("RPC error: {}", compact_json(*response.error)));
    if (!response.result) return fail("RPC returned null result");
    return {};
}

} // namespace zelk
