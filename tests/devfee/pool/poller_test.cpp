/*
 * Runs the template poller thread against a local pool simulator and checks the requests it sends
 * and the events it posts back. A rig builds the RPC client, a command channel of capacity one and
 * an event channel with no capacity given, then starts the poller with a stop token and an
 * optional pool slot. It tears down by requesting stop, dropping the command sender and joining.
 * Tests send PollRequests, read events with a 10 s bound, inject faults into the simulator and
 * read its request log. Covered are request params, retry delays, the 403 end, stop and close
 * handling, queued requests behind a retry, and retries limited to the active pool.
 */
#include "devfee/pool/template_poller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "devfee/pool/lane_pool_threads.hpp"
#include "pool_test_support.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A poller thread on a simulator, with the scheduler's ends of its channels.
struct PollerRig {
    std::unique_ptr<sim::PoolSimulator> sim;
    Sender<PollRequest> commands;
    Receiver<PoolEvent> events;
    // Its token goes to the poller; the destructor and the back-off test request stop through it.
    std::stop_source stop;
    std::jthread thread;

    // The defaults give the operator lane and a default PoolSlot; the failover tests pass a slot
    // number and a shared ActivePool instead.
    explicit PollerRig(sim::SimulatorConfig config = {}, Lane lane = Lane::Operator,
                       PoolSlot slot = {}) {
        sim = test::start_simulator(config);
        auto client = RpcClient::build(make_lane_endpoint(sim->url(), "", std::nullopt, 5s),
                                       RpcClientRole::TemplatePoller);
        // A constructor cannot use ASSERT, so failures here are recorded with EXPECT and
        // construction goes on.
        EXPECT_TRUE(client.has_value());
        // With capacity one, one request can wait in the channel while the poller holds another,
        // which the ordering test relies on.
        auto [command_tx, command_rx] = make_channel<PollRequest>(1);
        // Unlike the command channel, no capacity is given for events.
        auto [event_tx, event_rx] = make_channel<PoolEvent>(std::nullopt);
        commands = std::move(command_tx);
        events = std::move(event_rx);
        auto started = start_template_poller(
            TemplatePoller{lane, std::move(*client), std::move(command_rx), std::move(event_tx),
                           stop.get_token(), slot.pool, slot.active_pool});
        EXPECT_TRUE(started.has_value());
        // thread stays default-constructed and not joinable when the start failed, which the
        // destructor checks before joining.
        if (started) thread = std::move(*started);
    }
    // Stop is requested and the command sender dropped before the join, so the poller is told to
    // end whether it is backing off or waiting for a command.
    ~PollerRig() {
        stop.request_stop();
        commands.reset();
        if (thread.joinable()) thread.join();
    }

    PoolEvent next_event() {
        auto event = events.recv_for(10s);
        EXPECT_TRUE(event.has_value()) << "no event within 10 s";
        // Throwing ends the test body instead of handing an empty event to a caller that unpacks
        // it.
        if (!event) throw std::runtime_error("no event");
        return std::move(*event);
    }
    // Waits, boundedly, until the poller thread has ended (its ends of both
    // channels are then gone).
    bool ended_within(std::chrono::milliseconds limit) {
        // The command channel reads as closed once the poller has dropped its receiving end.
        return test::ended_within(limit, [&] { return !commands.is_open(); });
    }
};

// The rule applies only to template requests; retry_in_ms, when set, is the delay the simulated
// pool asks for.
sim::FaultRule fault(sim::Fault kind, std::optional<std::uint64_t> retry_in_ms = std::nullopt) {
    sim::FaultRule rule;
    rule.fault = kind;
    rule.method = "quillmar_getBlockTemplate";
    rule.retry_in_ms = retry_in_ms;
    return rule;
}

TEST(TemplatePoller, RequestFormsAndTheLongPollFlag) {
    sim::SimulatorConfig config;
    config.rotation = 0ms; // the work never changes, so a long-poll is held for its wait
    PollerRig rig(config, Lane::Developer);

    // The first request carries no current id and no wait, so it is not a long-poll.
    ASSERT_EQ(rig.commands.send(PollRequest{std::nullopt, 0}), SendStatus::Sent);
    auto first = std::get<PoolEvent::Template>(rig.next_event().form);
    const std::string current = first.pool_template.template_id;
    EXPECT_EQ(first.lane, Lane::Developer);
    EXPECT_FALSE(first.long_poll);

    struct Case {
        bool with_current; // send the current template id
        std::uint64_t wait_ms;
        bool long_poll;
        std::string params;
    };
    // The long_poll flag is set only when a current id and a nonzero wait are both sent; a 5000 ms
    // wait without an id is not a long-poll.
    const Case cases[] = {
        {true, 0, false, R"([""])"},
        {false, 5000, false, R"(["",{"wait_ms":5000}])"},
        {true, 300, true, R"(["",{"wait_ms":300,"current_template_id":")" + current + "\"}]"},
    };
    for (const auto& c : cases) {
        // Taken before the send so that received_at can be bounded on both sides.
        const auto before = Clock::now();
        PollRequest request;
        request.wait_ms = c.wait_ms;
        if (c.with_current) request.current_template_id = current;
        ASSERT_EQ(rig.commands.send(std::move(request)), SendStatus::Sent);
        auto event = std::get<PoolEvent::Template>(rig.next_event().form);
        EXPECT_EQ(event.wait_ms, c.wait_ms);
        EXPECT_EQ(event.long_poll, c.long_poll);
        EXPECT_EQ(event.lane, Lane::Developer);
        EXPECT_EQ(event.pool_template.template_id.empty(), false);
        EXPECT_GE(event.received_at, before);
        EXPECT_LE(event.received_at, Clock::now());
        EXPECT_GT(event.rtt, 0ns);
        // The simulator logs each request's params as raw text, so the last entry must match this
        // request exactly.
        EXPECT_EQ(rig.sim->requests().back().params, c.params);
        if (c.long_poll) {
            // 300 ms was requested; 250 ms leaves room for timer slack while still showing that
            // the simulator held the call.
            EXPECT_GE(event.rtt, 250ms) << "the pool held the long-poll";
        }
    }
}

TEST(TemplatePoller, FailuresAreReportedWithTheirRetryDelayThenRetried) {
    PollerRig rig;
    struct Case {
        sim::FaultRule fault;
        PoolErrorKind kind;
        std::chrono::milliseconds delay;
        std::string text_start;
    };
    // Without retry_in_ms, Preparing waits 125 ms and an HTTP 500 waits 1000 ms; a pool-given 400
    // ms replaces the default.
    const Case cases[] = {
        {fault(sim::Fault::Preparing), PoolErrorKind::Preparing, 125ms,
         "RPC error: {\"code\":-32011"},
        {fault(sim::Fault::Preparing, 400), PoolErrorKind::Preparing, 400ms, "RPC error: {"},
        {fault(sim::Fault::Http500), PoolErrorKind::Other, 1000ms,
         "HTTP 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        rig.sim->inject(c.fault);
        const std::size_t requests_before = rig.sim->requests().size();
        // Measured from the request, which the failure and its delay follow: the
        // moment this thread sees the error event may come late on a busy machine.
        const auto requested = Clock::now();
        ASSERT_EQ(rig.commands.send(PollRequest{std::nullopt, 0}), SendStatus::Sent);
        auto error = std::get<PoolEvent::PollError>(rig.next_event().form);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.retry_delay, c.delay);
        // Only the start is compared because the error text goes on past it.
        EXPECT_THAT(error.error_text, StartsWith(c.text_start));
        EXPECT_EQ(error.lane, Lane::Operator);
        // The same request is sent again once the delay has passed.
        auto retried = std::get<PoolEvent::Template>(rig.next_event().form);
        EXPECT_GE(Clock::now() - requested, c.delay);
        EXPECT_EQ(retried.wait_ms, 0u);
        // Two requests per case: the failed one and its retry.
        EXPECT_EQ(rig.sim->requests().size(), requests_before + 2);
    }
}

// Unauthorized ends the poller: after its one error event it stops and drops both of its channel
// ends.
TEST(TemplatePoller, UnauthorizedEndsThePollerAfterOneEvent) {
    PollerRig rig;
    rig.sim->inject(fault(sim::Fault::Http403));
    ASSERT_EQ(rig.commands.send(PollRequest{std::nullopt, 0}), SendStatus::Sent);
    auto error = std::get<PoolEvent::PollError>(rig.next_event().form);
    EXPECT_EQ(error.kind, PoolErrorKind::Unauthorized);
    EXPECT_EQ(error.retry_delay, 1000ms);
    EXPECT_EQ(error.error_text, "HTTP 403 Forbidden from " + rig.sim->url());
    ASSERT_TRUE(rig.ended_within(2s));
    PollRequest more{std::nullopt, 0};
    // try_send returns Closed instead of blocking because the receiving end is gone.
    EXPECT_EQ(rig.commands.try_send(more), SendStatus::Closed);
    // Closed rather than a timeout shows that the poller's event sender was dropped.
    EXPECT_EQ(rig.events.recv_for(100ms).error(), RecvError::Closed); // no further event
    // Only the refused request was sent; nothing was retried.
    EXPECT_EQ(rig.sim->requests().size(), 1u);
}

TEST(TemplatePoller, StopFlagEndsALongBackOffPromptly) {
    PollerRig rig;
    // The 60 s back-off is far longer than the 1 s allowed to end, so ending in time shows that
    // the wait watches the stop token.
    rig.sim->inject(fault(sim::Fault::Preparing, 60000));
    ASSERT_EQ(rig.commands.send(PollRequest{std::nullopt, 0}), SendStatus::Sent);
    auto error = std::get<PoolEvent::PollError>(rig.next_event().form);
    ASSERT_EQ(error.retry_delay, 60000ms);
    rig.stop.request_stop();
    EXPECT_TRUE(rig.ended_within(1s));
}

TEST(TemplatePoller, ClosingTheCommandChannelEndsAnIdlePoller) {
    PollerRig rig;
    // Dropping the only command sender ends the poller even though no stop is requested.
    rig.commands.reset();
    const auto t0 = Clock::now();
    // The poller held the only event sender: its end closes the channel.
    EXPECT_EQ(rig.events.recv_for(5s).error(), RecvError::Closed);
    EXPECT_LT(Clock::now() - t0, 1s);
    // No request was sent, because the poller sends only on command.
    EXPECT_TRUE(rig.sim->requests().empty());
}

TEST(TemplatePoller, ANewerRequestWaitsWhileTheCurrentOneIsRetried) {
    PollerRig rig;
    auto preparing = fault(sim::Fault::Preparing);
    // The first two template requests fail with Preparing and the third succeeds.
    preparing.count = 2;
    rig.sim->inject(preparing);
    ASSERT_EQ(rig.commands.send(PollRequest{std::nullopt, 0}), SendStatus::Sent);
    ASSERT_TRUE(std::holds_alternative<PoolEvent::PollError>(rig.next_event().form));
    // The poller holds request A; B fits in the channel and must wait there.
    PollRequest b{"zz", 1};
    // try_send succeeds because the capacity-one channel is empty while the poller holds A.
    ASSERT_EQ(rig.commands.try_send(b), SendStatus::Sent);
    ASSERT_TRUE(std::holds_alternative<PoolEvent::PollError>(rig.next_event().form));
    // A is retried to success before B is taken, so the answers come in request order.
    auto a_done = std::get<PoolEvent::Template>(rig.next_event().form);
    EXPECT_EQ(a_done.wait_ms, 0u);
    auto b_done = std::get<PoolEvent::Template>(rig.next_event().form);
    EXPECT_EQ(b_done.wait_ms, 1u);
    // B carries a current id and a nonzero wait, so its answer is flagged long-poll.
    EXPECT_TRUE(b_done.long_poll);

    const auto requests = rig.sim->requests();
    // Three sends of A (two failures and a success), then one of B with its options object.
    ASSERT_EQ(requests.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(requests[i].params, R"([""])") << i;
    EXPECT_EQ(requests[3].params, R"(["",{"wait_ms":1,"current_template_id":"zz"}])");
}

TEST(TemplatePoller, AFailedRequestIsRetriedOnlyWhileItsPoolIsTheActiveOne) {
    // The first request fails once (HTTP 500); a retry would succeed. A second
    // request with another wait tells which request the next template answers:
    // a retried first request is answered before the second is even taken.
    struct Case {
        const char* name;
        std::size_t active;
        std::uint64_t answered_wait_ms;
    };
    // The poller's slot is pool 2. With 2 active, the failed first request is retried and answers
    // first with wait 0. With 0 active it is dropped, and the next answer is to the second
    // request's wait of 1.
    for (const Case c : {Case{"active pool: retried", 2, 0}, Case{"another pool: dropped", 0, 1}}) {
        SCOPED_TRACE(c.name);
        // The ActivePool is shared with the poller, so the test can change the active pool while
        // the poller runs.
        auto active = std::make_shared<ActivePool>();
        active->set(c.active);
        PollerRig rig({}, Lane::Operator, PoolSlot{2, active});
        rig.sim->inject(fault(sim::Fault::Http500));
        ASSERT_EQ(rig.commands.send(PollRequest{std::nullopt, 0}), SendStatus::Sent);
        const auto error = std::get<PoolEvent::PollError>(rig.next_event().form);
        // The error carries the poller's slot number, including when the request will be dropped.
        EXPECT_EQ(error.pool, 2u);
        EXPECT_THAT(error.error_text, StartsWith("HTTP 500 Internal Server Error from "));
        ASSERT_EQ(rig.commands.send(PollRequest{std::nullopt, 1}), SendStatus::Sent);
        const auto answer = std::get<PoolEvent::Template>(rig.next_event().form);
        EXPECT_EQ(answer.pool, 2u);
        EXPECT_EQ(answer.wait_ms, c.answered_wait_ms);
    }
}

TEST(TemplatePoller, AMoveAwayFromItsPoolEndsTheBackOffAtOnce) {
    // The pool asks for a minute before the retry; the lane moves meanwhile.
    auto active = std::make_shared<ActivePool>();
    active->set(1);
    PollerRig rig({}, Lane::Operator, PoolSlot{1, active});
    rig.sim->inject(fault(sim::Fault::Preparing, 60000));
    ASSERT_EQ(rig.commands.send(PollRequest{std::nullopt, 0}), SendStatus::Sent);
    const auto error = std::get<PoolEvent::PollError>(rig.next_event().form);
    ASSERT_EQ(error.retry_delay, 60000ms);
    // Moving the active pool away during the 60 s back-off has to end it early for the next step
    // to finish within 10 s.
    active->set(0);
    // The dropped request is not retried: the next request is taken and
    // answered long before the minute is over (next_event waits 10 s at most).
    ASSERT_EQ(rig.commands.send(PollRequest{std::nullopt, 7}), SendStatus::Sent);
    const auto answer = std::get<PoolEvent::Template>(rig.next_event().form);
    EXPECT_EQ(answer.wait_ms, 7u);
    // Two requests in all: the failed one and the new one; the dropped request was never sent
    // again.
    EXPECT_EQ(rig.sim->requests().size(), 2u);
}

TEST(TemplatePoller, RetryDelayRule) {
    // With no pool-given delay, Preparing waits 125 ms and the other kinds 1000 ms; a pool-given
    // delay is used as is, up to a cap of 60000 ms.
    EXPECT_EQ(poll_retry_delay({std::nullopt, PoolErrorKind::Preparing}), 125ms);
    EXPECT_EQ(poll_retry_delay({std::nullopt, PoolErrorKind::Stale}), 1000ms);
    EXPECT_EQ(poll_retry_delay({std::nullopt, PoolErrorKind::Unauthorized}), 1000ms);
    EXPECT_EQ(poll_retry_delay({7ms, PoolErrorKind::Other}), 7ms);
    EXPECT_EQ(poll_retry_delay({600000ms, PoolErrorKind::Preparing}), 60000ms);
}

} // namespace
} // namespace zelk
