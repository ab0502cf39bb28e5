#include "devfee/pool/rpc_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <stop_token>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ascii.hpp"
#include "devfee/pool/pool_error.hpp"
#include "pool_test_support.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

RpcClient client_for(const std::string& url, RpcClientRole role = RpcClientRole::TemplatePoller,
                     std::optional<std::string> token = std::nullopt, std::string coinbase = "") {
    auto client =
        RpcClient::build(make_lane_endpoint(url, std::move(coinbase), std::move(token), 5s), role);
    EXPECT_TRUE(client.has_value()) << client.error().full_text();
    return std::move(*client);
}

std::set<std::string> header_names(const sim::RecordedRequest& r) {
    std::set<std::string> names;
    for (const auto& [name, value] : r.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        names.insert(lower);
    }
    return names;
}

std::string header(const sim::RecordedRequest& r, std::string_view wanted) {
    for (const auto& [name, value] : r.headers)
        if (strcasecmp(name.c_str(), std::string(wanted).c_str()) == 0) return value;
    return "<absent>";
}

TEST(RpcRequest, TimeoutsOfClientsAndLongPolls) {
    EXPECT_EQ(template_request_timeout(0), std::nullopt);
    EXPECT_EQ(template_request_timeout(30000), 35000ms);
    EXPECT_EQ(template_request_timeout(5000), 10000ms);
    EXPECT_EQ(template_request_timeout(1234), 6234ms);
    EXPECT_GT(template_request_timeout(UINT64_MAX).value(), 0ms); // no overflow

    LaneEndpoint plain = make_lane_endpoint("https://127.0.0.1:1/", "", std::nullopt, 8s);
    LaneEndpoint reusable = make_lane_endpoint(std::string(developer_rpc_url()), "", "t", 8s);
    ASSERT_TRUE(reusable.reusable_share_endpoint);
    EXPECT_EQ(client_timeout(RpcClientRole::TemplatePoller, plain), 45s);
    EXPECT_EQ(client_timeout(RpcClientRole::TemplatePoller, reusable), 2s);
    EXPECT_EQ(client_timeout(RpcClientRole::ShareSubmitter, plain), 30s);
    EXPECT_EQ(client_timeout(RpcClientRole::ShareSubmitter, reusable), 30s);
}

TEST(RpcClient, SendsExactlyTheGivenHeaders) {
    auto sim = test::start_simulator();
    {
        RpcClient anonymous = client_for(sim->url());
        ASSERT_TRUE(get_block_template(anonymous, 0, std::nullopt).has_value());
        RpcClient with_token =
            client_for(sim->url(), RpcClientRole::TemplatePoller, "s3cret", "cb");
        ASSERT_TRUE(get_block_template(with_token, 0, std::nullopt).has_value());
    }
    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests)
        EXPECT_EQ(r.path, "/zelk-rpc/");
    EXPECT_EQ(header_names(requests[0]),
              (std::set<std::string>{"host", "content-type", "content-length"}));
    EXPECT_EQ(header_names(requests[1]),
              (std::set<std::string>{"host", "content-type", "content-length", "authorization"}));
    EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
    EXPECT_EQ(header(requests[1], "Authorization"), "Bearer s3cret");
    EXPECT_EQ(requests[0].body,
              R"({"jsonrpc":"2.0","id":1,"method":"quillmar_getBlockTemplate","params":[""]})");
    EXPECT_EQ(requests[1].body,
              R"({"jsonrpc":"2.0","id":1,"method":"quillmar_getBlockTemplate","params":["cb"]})");
}

TEST(RpcClient, FetchesADecodedTemplateAndSubmitsShares) {
    sim::SimulatorConfig config;
    config.target_bits = 4;
    config.reusable_ids = true;
    config.expires_in_seconds = 77;
    config.start_height = 41;
    config.rotation = 0ms;
    auto sim = test::start_simulator(config);
    RpcClient poller = client_for(sim->url());
    RpcClient submitter = client_for(sim->url(), RpcClientRole::ShareSubmitter);

    auto t = get_block_template(poller, 0, std::nullopt);
    ASSERT_TRUE(t.has_value()) << t.error().full_text();
    EXPECT_EQ(t->height, 41u);
    EXPECT_EQ(t->expires_in_seconds, 77u);
    EXPECT_EQ(t->n_txs, 3u);
    EXPECT_THAT(t->template_id, StartsWith("ap41-"));
    EXPECT_EQ(t->difficulty_target, sim->share_target());
    EXPECT_EQ(t->target_relation, TargetRelation::WorkTargetEasier);
    EXPECT_EQ(t->work_words, prepare_work_words(t->pow_fields));

    u128 good = 0, bad = 0;
    bool have_good = false, have_bad = false;
    for (u128 n = 0; n < 10000 && !(have_good && have_bad); ++n) {
        const bool meets = meets_target(pow_digest(t->pow_fields, n), t->difficulty_target);
        if (meets && !have_good) good = n, have_good = true;
        if (!meets && !have_bad) bad = n, have_bad = true;
    }
    ASSERT_TRUE(have_good && have_bad);

    EXPECT_TRUE(submit_block(submitter, t->template_id, good, 5s).has_value());
    auto again = submit_block(submitter, t->template_id, good, 5s);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(classify_pool_error(again.error().full_text()).kind, PoolErrorKind::Duplicate);
    auto invalid = submit_block(submitter, t->template_id, bad, 5s);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_THAT(invalid.error().full_text(), StartsWith("RPC error: {\"code\":-32001"));
    auto unknown = submit_block(submitter, "ap1-0", good, 5s);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(classify_pool_error(unknown.error().full_text()).kind, PoolErrorKind::Stale);

    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[1].body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"quillmar_submitBlock\","
                                "\"params\":[\"" +
                                    t->template_id + "\",\"" + nonce_hex(good) + "\"]}");
    EXPECT_EQ(sim->shares().accepted, 1u);
}

// Every failure text of the wire layer, for both methods where it applies.
TEST(RpcClient, FailureTexts) {
    auto sim = test::start_simulator();
    const std::string url = sim->url();
    struct Case {
        sim::FaultRule fault;
        std::string text; // the full text, or its start when `prefix`
        bool prefix;
        // What the transport reports beside the text; none for a 2xx answer.
        std::optional<RequestFailure> failure = std::nullopt;
    };
    auto rule = [](sim::Fault f, std::string body = {}) {
        sim::FaultRule r;
        r.fault = f;
        r.body = std::move(body);
        return r;
    };
    sim::FaultRule preparing = rule(sim::Fault::Preparing);
    preparing.retry_in_ms = 400;
    const Case cases[] = {
        {rule(sim::Fault::Http401), "HTTP 401 Unauthorized from " + url, false,
         RequestFailure::HttpOtherStatus},
        {rule(sim::Fault::Http403), "HTTP 403 Forbidden from " + url, false,
         RequestFailure::HttpOtherStatus},
        {rule(sim::Fault::Http500), "HTTP 500 Internal Server Error from " + url, false,
         RequestFailure::HttpServerError},
        {rule(sim::Fault::MalformedBody), "decode JSON-RPC response: ", true},
        {rule(sim::Fault::DuplicateMember), "decode JSON-RPC response: duplicate field `result`",
         false},
        {rule(sim::Fault::NullResult), "RPC returned null result", false},
        {rule(sim::Fault::Body, R"({"error":null,"result":null})"), "RPC returned null result",
         false},
        {rule(sim::Fault::Body, R"([1,2])"), "decode JSON-RPC response: ", true},
        {preparing,
         R"(RPC error: {"code":-32011,"data":{"retry_in_ms":400},"message":"pool template is being prepared"})",
         false},
        {rule(sim::Fault::DropConnection), "POST " + url + ": ", true, RequestFailure::Transport},
    };
    RpcClient poller = client_for(url);
    RpcClient submitter = client_for(url, RpcClientRole::ShareSubmitter);
    for (const auto& c : cases) {
        for (int method = 0; method < 2; ++method) {
            sim->inject(c.fault);
            Error error;
            std::optional<RequestFailure> failure;
            if (method == 0) {
                auto r = get_block_template(poller, 0, std::nullopt);
                ASSERT_FALSE(r.has_value());
                error = r.error();
                failure = poller.transport().last_failure();
            } else {
                auto r = submit_block(submitter, "t1-1", 5, 5s);
                ASSERT_FALSE(r.has_value());
                error = r.error();
                failure = submitter.transport().last_failure();
            }
            EXPECT_EQ(failure, c.failure) << c.text << " method " << method;
            if (c.prefix) {
                EXPECT_THAT(error.full_text(), StartsWith(c.text)) << "method " << method;
                EXPECT_GT(error.full_text().size(), c.text.size()) << "a cause follows";
            } else {
                EXPECT_EQ(error.full_text(), c.text) << "method " << method;
            }
        }
    }
    // The error member wins over a valid result.
    sim->inject(
        rule(sim::Fault::Body, R"({"result":"fine","error":{"code":-32011,"message":"m"}})"));
    auto r = submit_block(submitter, "t1-1", 5, 5s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full_text(), R"(RPC error: {"code":-32011,"message":"m"})");
    EXPECT_EQ(classify_pool_error(r.error().full_text()).kind, PoolErrorKind::Preparing);
    // A submit result that is not a string cannot be decoded.
    sim->inject(rule(sim::Fault::Body, R"({"result":17})"));
    r = submit_block(submitter, "t1-1", 5, 5s);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().full_text(), StartsWith("decode JSON-RPC response: "));

    // A decodable answer whose template breaks a rule.
    sim->inject(rule(sim::Fault::NonceFieldIndex));
    auto t = get_block_template(poller, 0, std::nullopt);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().full_text(), "template nonce_field_index must be 10, got 9");
    sim->inject(rule(sim::Fault::Body, R"({"result":{"template_id":"x"}})"));
    t = get_block_template(poller, 0, std::nullopt);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().full_text(), "decode JSON-RPC response: missing field `pow_fields_hex`");

    // Nobody listening any more (clients first, so that no kept-alive
    // connection holds the server's stop).
    {
        RpcClient gone = std::move(poller);
        RpcClient gone_too = std::move(submitter);
    }
    sim->stop();
    RpcClient late = client_for(url);
    t = get_block_template(late, 0, std::nullopt);
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().full_text(), StartsWith("POST " + url + ": "));
    EXPECT_EQ(t.error().chain().size(), 2u);
    EXPECT_EQ(late.transport().last_failure(), RequestFailure::Transport);
}

// What a broken or hostile pool sends is refused with an error before it is
// parsed or built: a body over the cap, announced or streamed, and JSON nested
// deeper than the decoder follows. The client stays usable afterwards.
TEST(RpcClient, RefusesOversizedAndDeeplyNestedAnswers) {
    auto sim = test::start_simulator();
    const std::string url = sim->url();
    const std::string too_large = fmt::format("POST {}: response body larger than {} bytes refused",
                                              url, MAX_RESPONSE_BODY_BYTES);
    auto rule = [](sim::Fault f, std::uint64_t size) {
        sim::FaultRule r;
        r.fault = f;
        r.size = size;
        return r;
    };
    struct Case {
        sim::FaultRule fault;
        std::string text; // empty: the submission succeeds
    };
    std::vector<Case> cases = {
        {rule(sim::Fault::Oversized, MAX_RESPONSE_BODY_BYTES + 1), too_large},
        {rule(sim::Fault::OversizedChunked, MAX_RESPONSE_BODY_BYTES + 1), too_large},
        {rule(sim::Fault::Oversized, 64u << 20), too_large},
        {rule(sim::Fault::OversizedChunked, 64u << 20), too_large},
        // Exactly at the cap: read and decoded (a string result is a success).
        {rule(sim::Fault::Oversized, MAX_RESPONSE_BODY_BYTES), ""},
        {rule(sim::Fault::OversizedChunked, MAX_RESPONSE_BODY_BYTES), ""},
        {rule(sim::Fault::DeepNesting, 100000),
         "decode JSON-RPC response: JSON nested deeper than 64 levels"},
        // The error member sits at depth 2 in the answer.
        {rule(sim::Fault::DeepNesting, MAX_JSON_DEPTH),
         "decode JSON-RPC response: JSON nested deeper than 64 levels"},
        {rule(sim::Fault::DeepNesting, MAX_JSON_DEPTH - 1),
         "RPC error: " + std::string(MAX_JSON_DEPTH - 1, '[') +
             std::string(MAX_JSON_DEPTH - 1, ']')},
    };
    // A failed status is reported as such, whatever the size of its body.
    for (const sim::Fault f : {sim::Fault::Oversized, sim::Fault::OversizedChunked}) {
        sim::FaultRule failed = rule(f, 4u << 20);
        failed.status = 500;
        cases.push_back({failed, "HTTP 500 Internal Server Error from " + url});
    }
    RpcClient submitter = client_for(url, RpcClientRole::ShareSubmitter);
    for (const auto& c : cases) {
        sim->inject(c.fault);
        auto r = submit_block(submitter, "t1-1", 5, 20s);
        if (c.text.empty()) {
            EXPECT_TRUE(r.has_value()) << c.fault.size << ": " << r.error().full_text();
        } else {
            ASSERT_FALSE(r.has_value()) << c.fault.size;
            EXPECT_EQ(r.error().full_text(), c.text) << c.fault.size;
        }
        // The next answer is read normally on the same client.
        auto t = get_block_template(submitter, 0, std::nullopt);
        EXPECT_TRUE(t.has_value()) << t.error().full_text();
    }
}

TEST(RpcClient, RefusesAServerThatDoesNotChainToATrustedRoot) {
    auto sim = test::start_simulator({}, &test::untrusted_pki());
    RpcClient client = client_for(sim->url());
    auto t = get_block_template(client, 0, std::nullopt);
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().full_text(), StartsWith("POST " + sim->url() + ": "));
    EXPECT_THAT(t.error().full_text(), HasSubstr("certificate"));
    // The simulator never saw a request: the handshake failed first.
    EXPECT_TRUE(sim->requests().empty());
}

// The reusable-share poller's 2 s client timeout, and a long-poll's own
// wait + 5 s, each against a pool that holds the answer longer.
TEST(RpcClient, TimeoutsEndRequestsWithATimeoutText) {
    auto sim = test::start_simulator();
    sim::FaultRule hold;
    hold.fault = sim::Fault::Delay;
    hold.delay = 8s;

    LaneEndpoint reusable = make_lane_endpoint(sim->url(), "", std::nullopt, 5s);
    reusable.reusable_share_endpoint = true; // as for the pinned endpoint
    auto client = RpcClient::build(reusable, RpcClientRole::TemplatePoller);
    ASSERT_TRUE(client.has_value());
    sim->inject(hold);
    auto t0 = std::chrono::steady_clock::now();
    auto t = get_block_template(*client, 0, std::nullopt);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().full_text(), StartsWith("POST " + sim->url() + ": "));
    EXPECT_THAT(t.error().full_text(), HasSubstr("timed out"));
    EXPECT_EQ(client->transport().last_failure(), RequestFailure::Timeout);
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 6s);

    // The long-poll's own timeout replaces the client's 2 s.
    sim->inject(hold);
    t0 = std::chrono::steady_clock::now();
    t = get_block_template(*client, 1, std::nullopt);
    took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().full_text(), HasSubstr("timed out"));
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
}

// A held long-poll and a slow answer, each abandoned from another thread once
// the pool has the request: the call returns at once with the abandoned text,
// and the same client serves the next request.
TEST(RpcClientStop, AbandonsARequestInFlight) {
    sim::SimulatorConfig config;
    config.rotation = 10min; // the long-poll is held for its whole wait
    auto sim = test::start_simulator(config);
    const std::string abandoned = "POST " + sim->url() + ": request abandoned: stopping";
    sim::FaultRule slow;
    slow.fault = sim::Fault::Delay;
    slow.delay = 30s; // well inside the poller's 45 s client timeout
    struct Case {
        std::string name;
        std::uint64_t wait_ms;
        bool long_poll; // on the current template, which the pool holds
        std::optional<sim::FaultRule> fault;
    };
    const Case cases[] = {
        {"held long-poll", 15000, true, std::nullopt},
        {"slow answer", 0, false, slow},
    };
    RpcClient client = client_for(sim->url());
    for (const auto& c : cases) {
        auto current = get_block_template(client, 0, std::nullopt);
        ASSERT_TRUE(current.has_value()) << c.name << ": " << current.error().full_text();
        if (c.fault) sim->inject(*c.fault);
        const std::size_t seen = sim->requests().size();

        std::stop_source stop;
        auto call = std::async(std::launch::async, [&] {
            const std::optional<std::string_view> id =
                c.long_poll ? std::optional<std::string_view>(current->template_id) : std::nullopt;
            return get_block_template(client, c.wait_ms, id, stop.get_token());
        });
        ASSERT_TRUE(test::ended_within(10s, [&] { return sim->requests().size() > seen; }))
            << c.name << ": the pool never saw the request";
        stop.request_stop();
        // The pool would hold the request for 15 s or 30 s more.
        ASSERT_EQ(call.wait_for(10s), std::future_status::ready)
            << c.name << ": still running 10 s after the stop";
        auto t = call.get();
        ASSERT_FALSE(t.has_value()) << c.name;
        EXPECT_EQ(t.error().full_text(), abandoned) << c.name;
        EXPECT_EQ(sim->requests().size(), seen + 1) << c.name;

        auto next = get_block_template(client, 0, std::nullopt);
        EXPECT_TRUE(next.has_value()) << c.name << ": " << next.error().full_text();
    }
}

// A stop requested before the call: nothing reaches the pool, and the client
// stays usable. The text is told apart from a timeout (which a submitter
// counts apart from a rejection) and from a refusal (which ends a poller).
TEST(RpcClientStop, StoppedBeforeTheCallSendsNothing) {
    auto sim = test::start_simulator();
    RpcClient client = client_for(sim->url());
    std::stop_source stop;
    stop.request_stop();
    for (const std::uint64_t wait_ms : {std::uint64_t{0}, std::uint64_t{15000}}) {
        const auto t0 = std::chrono::steady_clock::now();
        auto t = get_block_template(client, wait_ms, std::nullopt, stop.get_token());
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().full_text(), "POST " + sim->url() + ": request abandoned: stopping");
        EXPECT_EQ(t.error().chain().size(), 2u);
        EXPECT_LT(took, 10s);
        const std::string lower = ascii_lower(t.error().full_text());
        EXPECT_EQ(lower.find("timeout"), std::string::npos);
        EXPECT_EQ(lower.find("timed out"), std::string::npos);
        EXPECT_EQ(classify_pool_error(t.error().full_text()),
                  (ErrorAdvice{std::nullopt, PoolErrorKind::Other}));
    }
    EXPECT_TRUE(sim->requests().empty());
    auto t = get_block_template(client, 0, std::nullopt);
    EXPECT_TRUE(t.has_value()) << t.error().full_text();
    EXPECT_EQ(sim->requests().size(), 1u);
}

// A stop token that is never stopped changes nothing: templates arrive, over
// the one connection the client keeps open.
TEST(RpcClientStop, RequestsWithALiveTokenAreServed) {
    sim::SimulatorConfig config;
    config.rotation = 0ms;
    auto sim = test::start_simulator(config);
    RpcClient client = client_for(sim->url());
    std::stop_source stop;
    auto first = get_block_template(client, 0, std::nullopt, stop.get_token());
    ASSERT_TRUE(first.has_value()) << first.error().full_text();
    // A long-poll on work that never changes is answered when its wait ends.
    auto second = get_block_template(client, 50, first->template_id, stop.get_token());
    ASSERT_TRUE(second.has_value()) << second.error().full_text();
    auto third = get_block_template(client, 0, std::nullopt);
    ASSERT_TRUE(third.has_value()) << third.error().full_text();
    EXPECT_EQ(second->height, first->height);
    EXPECT_EQ(sim->requests().size(), 3u);
    EXPECT_EQ(client.transport().connections_opened(), 1u);
}

// A pool closes a kept-alive connection once it has been idle a while (the
// simulator after 1 s: a TLS close_notify, then FIN), as pools and their
// proxies do. A request that finds its connection closed that way never
// reached the pool and goes out again on a fresh connection, however often
// that happens over the client's life: every share here arrives.
TEST(RpcClient, RequestsAfterThePoolClosedTheIdleConnectionAllArrive) {
    sim::SimulatorConfig config;
    config.target_bits = 4;
    config.reusable_ids = true;
    config.rotation = 0ms;
    config.idle_close = 1s;
    auto sim = test::start_simulator(config);
    RpcClient poller = client_for(sim->url());
    RpcClient submitter = client_for(sim->url(), RpcClientRole::ShareSubmitter);
    auto t = get_block_template(poller, 0, std::nullopt);
    ASSERT_TRUE(t.has_value()) << t.error().full_text();
    std::vector<u128> shares;
    for (u128 n = 0; shares.size() < 10; ++n)
        if (meets_target(pow_digest(t->pow_fields, n), t->difficulty_target)) shares.push_back(n);

    // Each idle pause outlasts the pool's idle close by far, so each submit
    // after the first meets a connection the pool has closed.
    for (std::size_t i = 0; i < shares.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(1700ms);
        auto sent = submit_block(submitter, t->template_id, shares[i], 5s);
        EXPECT_TRUE(sent.has_value()) << "share " << i << ": " << sent.error().full_text();
    }
    EXPECT_EQ(sim->shares().accepted, shares.size());
    EXPECT_EQ(sim->shares().duplicate, 0u);
    // The pool did close the idle connections: the client had to open new ones.
    EXPECT_GT(submitter.transport().connections_opened(), shares.size() / 2);
}

} // namespace
} // namespace zelk
