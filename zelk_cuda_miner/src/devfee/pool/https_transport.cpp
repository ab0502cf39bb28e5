#include "devfee/pool/https_transport.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "build_config.hpp"

namespace zelk {
namespace {

using std::chrono::milliseconds;

// The longest single wait for socket activity. curl shortens it to its own
// next timer (the request timeout among them) and a stop request wakes it at
// once, so it only bounds how long an idle transfer sleeps between checks.
constexpr int POLL_SLICE_MS = 1000;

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

// How one transfer ended, as far as the multi interface tells.
struct TransferEnd {
    bool abandoned = false;
    CURLcode code = CURLE_OK;
    std::string multi_failure; // a failure of the multi handle itself
};

} // namespace

struct HttpsTransport::Impl {
    std::optional<RequestFailure> last_failure; // of the last post

    std::string url;
    TransportSettings settings;
    // The multi handle drives the easy handle and owns the connection cache,
    // so connections outlive each request and each easy handle. The easy
    // handle is attached only while a request runs, and every request gets a
    // new one (see renew_handle).
    CURLM* multi = nullptr;
    CURL* handle = nullptr;
    curl_slist* headers = nullptr;
    std::vector<X509Ptr> extra_roots;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    std::string response;
    bool oversized = false;
    bool used = false; // the easy handle has carried a request
    std::size_t connections_opened = 0;

    ~Impl() {
        // curl's order: easy handles first, then the multi handle that held them.
        if (handle) curl_easy_cleanup(handle);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
    }

    // Replaces the easy handle by a new one with this client's settings.
    //
    // Why one per request: a pool (or the proxy in front of it) closes a
    // kept-alive connection that has been idle for a while, with a TLS
    // close_notify and a FIN. This libcurl (7.88) still takes such a connection
    // for the next request (its liveness check of a TLS connection peeks one
    // byte, and the pending close_notify counts as "alive"), so the request
    // goes out on a dead connection, fails before a byte of the answer, and
    // libcurl sends it again on a fresh connection. That resend is safe: a
    // reused connection that yields no byte of an answer was closed by the pool
    // before it read the request (an idle close), and should a pool ever have
    // processed a share and died before answering, the resent share is
    // answered "duplicate" or "stale", never credited twice. But libcurl counts
    // those resends per easy handle over its whole life and resets the count
    // only when it gives up: the sixth idle close met by one handle failed
    // with "Connection died, tried 5 times before giving up" although the
    // request never reached the pool, and a found share was lost. A new handle
    // per request gives every request libcurl's full allowance of resends,
    // while the connections stay in the multi handle's cache.
    Result<void> renew_handle() {
        if (handle) curl_easy_cleanup(handle);
        handle = curl_easy_init();
        if (!handle) return fail("curl_easy_init failed");
        CURL* h = handle;
        CURLcode rc = CURLE_OK;
        auto set = [&](auto option, auto value) {
            if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
        };
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_POST, 1L);
        set(CURLOPT_HTTPHEADER, headers);
        set(CURLOPT_NOSIGNAL, 1L); // threads: no SIGALRM-based timeouts
        set(CURLOPT_ERRORBUFFER, error_buffer.data());
        set(CURLOPT_WRITEFUNCTION, &Impl::on_data);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        set(CURLOPT_TCP_KEEPALIVE, 1L);
        // An announced length over the cap is refused before any of the body is read.
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_RESPONSE_BODY_BYTES));
        if (!extra_roots.empty()) {
            set(CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_context);
            set(CURLOPT_SSL_CTX_DATA, this);
        }
        if (settings.ca_file) {
            // This bundle alone: no default bundle, no default directory.
            set(CURLOPT_CAINFO, settings.ca_file->c_str());
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        if (settings.pin_sha256) {
            const std::string pin = "sha256//" + *settings.pin_sha256;
            set(CURLOPT_PINNEDPUBLICKEY, pin.c_str());
        }
        if (settings.proxy) {
            set(CURLOPT_PROXY, settings.proxy->c_str());
            // NO_PROXY in the environment would still bypass an explicit proxy.
            set(CURLOPT_NOPROXY, "");
        }
        if (rc != CURLE_OK) return fail(std::string(curl_easy_strerror(rc)));
        return {};
    }

    // "POST {url}: {cause}"; `failure` is what the failover rules read.
    Error post_error(Error cause, RequestFailure failure = RequestFailure::Transport) {
        last_failure = failure;
        return std::move(cause).context(fmt::format("POST {}", url));
    }

    // Runs the attached transfer to its end, or until `stop` is requested.
    TransferEnd run(const std::stop_token& stop) {
        // A stop request wakes the poll below on the requesting thread;
        // curl_multi_wakeup is the one multi call made for another thread.
        std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi); });
        TransferEnd end;
        for (;;) {
            if (stop.stop_requested()) {
                end.abandoned = true;
                return end;
            }
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc == CURLM_OK && running == 0) break;
            if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, POLL_SLICE_MS, nullptr);
            if (mc != CURLM_OK) {
                end.multi_failure = curl_multi_strerror(mc);
                return end;
            }
        }
        // The transfer is over: its result is the one message it left.
        end.code = CURLE_GOT_NOTHING;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle) end.code = msg->data.result;
        return end;
    }

    // Refuses the body as soon as it would pass MAX_RESPONSE_BODY_BYTES; curl
    // then ends the transfer with a write error.
    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const std::size_t n = size * count;
        if (n > MAX_RESPONSE_BODY_BYTES - self->response.size()) {
            self->oversized = true;
            return 0;
        }
        self->response.append(data, n);
        return n;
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

Result<HttpsTransport> HttpsTransport::build(std::string url,
                                             const std::optional<std::string>& bearer_token,
                                             const TransportSettings& settings) {
    global_curl_init();
    auto impl = std::make_unique<Impl>();
    impl->url = std::move(url);
    impl->settings = settings;

    const std::string extra_ca = build_config::extra_ca_file;
    if (settings.ca_file) {
        // Read now, so that a bad file fails the start and not every request.
        ZELK_TRY_CONTEXT(read_certificates(*settings.ca_file),
                         fmt::format("build HTTP client: ca_file of {}", impl->url));
    } else if (!extra_ca.empty() && std::filesystem::exists(extra_ca)) {
        auto certs = ZELK_TRY_CONTEXT(read_certificates(extra_ca), "build HTTP client");
        impl->extra_roots = std::move(certs);
    }

    impl->multi = curl_multi_init();
    if (!impl->multi) return fail("build HTTP client: curl_multi_init failed");

    // Exactly the headers we mean: Content-Type, Authorization with a token,
    // and curl's default Accept and Expect removed (an empty value deletes a
    // header). curl sends no User-Agent unless asked to.
    impl->headers = curl_slist_append(impl->headers, "Content-Type: application/json");
    impl->headers = curl_slist_append(impl->headers, "Accept:");
    impl->headers = curl_slist_append(impl->headers, "Expect:");
    if (bearer_token) {
        const std::string auth = "Authorization: Bearer " + *bearer_token;
        impl->headers = curl_slist_append(impl->headers, auth.c_str());
    }
    if (!impl->headers) return fail("build HTTP client: out of memory");

    // The first request's handle, made now so that a setting curl refuses
    // fails the build rather than a request.
    ZELK_TRY_CONTEXT(impl->renew_handle(), "build HTTP client");
    return HttpsTransport(std::move(impl));
}

HttpsTransport::HttpsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsTransport::HttpsTransport(HttpsTransport&&) noexcept = default;
HttpsTransport& HttpsTransport::operator=(HttpsTransport&&) noexcept = default;
HttpsTransport::~HttpsTransport() = default;

const std::string& HttpsTransport::url() const { return impl_->url; }
std::optional<RequestFailure> HttpsTransport::last_failure() const { return impl_->last_failure; }

std::size_t HttpsTransport::connections_opened() const { return impl_->connections_opened; }

Result<std::string> HttpsTransport::post(const std::string& body, milliseconds timeout,
                                         std::stop_token stop) {
    Impl& s = *impl_;
    s.last_failure.reset();
    const Error abandoned("request abandoned: stopping");
    // Once a stop is requested nothing more is sent.
    if (stop.stop_requested()) return fail(s.post_error(abandoned));

    if (s.used) {
        if (auto renewed = s.renew_handle(); !renewed) return fail(s.post_error(renewed.error()));
    }
    s.used = true;
    s.response.clear();
    s.oversized = false;
    s.error_buffer[0] = '\0';
    CURL* h = s.handle;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

    if (const CURLMcode mc = curl_multi_add_handle(s.multi, h); mc != CURLM_OK)
        return fail(s.post_error(Error(curl_multi_strerror(mc))));
    const TransferEnd end = s.run(stop);
    // Detached mid-transfer, the easy handle's connection is closed; a
    // finished one goes back to the multi handle's cache for the next request.
    curl_multi_remove_handle(s.multi, h);

    long new_connections = 0;
    if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &new_connections) == CURLE_OK)
        s.connections_opened += static_cast<std::size_t>(new_connections);
    if (end.abandoned) {
        s.response.clear();
        return fail(s.post_error(abandoned));
    }
    if (!end.multi_failure.empty()) {
        s.response.clear();
        return fail(s.post_error(Error(end.multi_failure)));
    }
    const CURLcode rc = end.code;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A status outside 2xx is the answer, whatever happened to its body.
    if (status != 0 && (status < 200 || status > 299)) {
        s.response.clear();
        s.last_failure = status >= 500 && status <= 599 ? RequestFailure::HttpServerError
                                                        : RequestFailure::HttpOtherStatus;
        return fail(fmt::format("HTTP {} from {}", status_text(status), s.url));
    }
    if (s.oversized || rc == CURLE_FILESIZE_EXCEEDED) {
        s.response.clear();
        return fail(s.post_error(Error(
            fmt::format("response body larger than {} bytes refused", MAX_RESPONSE_BODY_BYTES))));
    }
    if (rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
        return fail(
            s.post_error(Error("TLS: the server's public key does not match this pool's pin_sha256 "
                               "(authentication refused)"),
                         RequestFailure::Authentication));
    }
    if (rc != CURLE_OK) {
        // curl's own description; for a timeout it reads "... timed out ...".
        std::string cause = s.error_buffer[0] ? std::string(s.error_buffer.data())
                                              : std::string(curl_easy_strerror(rc));
        if (rc == CURLE_OPERATION_TIMEDOUT && cause.find("timed out") == std::string::npos)
            cause += " (timed out)";
        return fail(s.post_error(Error(std::move(cause)), rc == CURLE_OPERATION_TIMEDOUT
                                                              ? RequestFailure::Timeout
                                                              : RequestFailure::Transport));
    }
    return std::move(s.response);
}

} // namespace zelk
