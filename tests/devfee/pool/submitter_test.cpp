/*
 * Tests the share submission worker in two layers: the pure helpers that choose a per-request
 * timeout and turn a failure text into an outcome, then a live worker fed through a request
 * channel against a pool simulator, with results read back from an event channel. SubmitterRig
 * builds the simulator, fetches one reusable template, finds one nonce that meets its target and
 * one that does not, and starts the worker on its own thread. Tests send SubmitRequests and check
 * the reported outcome, round-trip time, echoed fields and how many requests the simulator saw.
 * The rig's destructor stops the abandon source, closes the request queue and joins the worker, in
 * that order.
 */
#include "devfee/pool/share_submitter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "pool_test_support.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Reusable shares take the configured value, non-reusable ones a fixed 5000 ms, each capped by the
// time left to the deadline and truncated to whole milliseconds: 2500 us gives 2 ms, while 300 us
// would truncate to zero and is raised to 1 ms.
TEST(ShareSubmitter, TimeoutNeverOutlivesTheDeadline) {
    struct Case {
        bool reusable;
        std::chrono::milliseconds configured;
        Clock::duration remaining;
        std::chrono::milliseconds timeout;
    };
    const Case cases[] = {
        {true, 8000ms, 20s, 8000ms},
        {true, 8000ms, 3s, 3000ms},
        {false, 8000ms, 20s, 5000ms},
        {false, 100ms, 20s, 5000ms}, // the configured value is for reusable shares only
        {false, 8000ms, 1500ms, 1500ms},
        {true, 8000ms, 2500us, 2ms},
        {true, 8000ms, 300us, 1ms}, // never zero: zero would mean no timeout at all
    };
    for (const auto& c : cases)
        EXPECT_EQ(submission_timeout(c.reusable, c.configured, c.remaining), c.timeout)
            << c.reusable << " " << c.configured.count();
}

TEST(ShareSubmitter, FailureTextsMapToOutcomes) {
    using O = SubmitOutcome;
    struct Case {
        std::string text;
        SubmitOutcome outcome;
    };
    // Both a transport text saying "timed out" and an RPC error whose message reads "TimeOut"
    // become Timeout, so the match does not depend on letter case; every other text becomes
    // Rejected with the kind the pool error classifier gives.
    const std::string slow = "POST https://p/: Operation timed out after 5001 milliseconds";
    const std::string dup = R"(RPC error: {"code":-32012,"message":"duplicate share"})";
    const std::string tmo = R"(RPC error: {"code":-32000,"message":"backend TimeOut"})";
    const Case cases[] = {
        {slow, {O::Timeout{slow}}},
        {tmo, {O::Timeout{tmo}}},
        {dup, {O::Rejected{dup, PoolErrorKind::Duplicate}}},
        {"RPC returned null result",
         {O::Rejected{"RPC returned null result", PoolErrorKind::Other}}},
        {"HTTP 401 Unauthorized from u",
         {O::Rejected{"HTTP 401 Unauthorized from u", PoolErrorKind::Unauthorized}}},
        {R"(RPC error: {"code":-32010})",
         {O::Rejected{R"(RPC error: {"code":-32010})", PoolErrorKind::Stale}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failed_submission_outcome(c.text), c.outcome) << c.text;
}

// One submission worker on a simulator with reusable templates.
struct SubmitterRig {
    std::unique_ptr<sim::PoolSimulator> sim;
    PoolTemplate work;
    u128 good = 0, bad = 0;
    Sender<SubmitRequest> requests;
    Receiver<PoolEvent> events;
    std::stop_source abandon;
    // Shared with the worker, which compares it with each request's generation; starting at 5 lets
    // share() default to a current generation.
    std::shared_ptr<std::atomic<std::uint64_t>> generation =
        std::make_shared<std::atomic<std::uint64_t>>(5);
    // Declared last, but the destructor joins it explicitly so the worker ends before the channels
    // and simulator it uses are torn down.
    std::jthread thread;

    explicit SubmitterRig(std::chrono::milliseconds submit_timeout = 5s) {
        sim::SimulatorConfig config;
        config.reusable_ids = true;
        config.target_bits = 4;
        config.rotation = 0ms;
        sim = test::start_simulator(config);
        {
            auto fetch = RpcClient::build(make_lane_endpoint(sim->url(), "", std::nullopt, 5s),
                                          RpcClientRole::TemplatePoller);
            auto t = get_block_template(*fetch, 0, std::nullopt);
            EXPECT_TRUE(t.has_value());
            work = std::move(*t);
        }
        bool have_good = false, have_bad = false;
        // Both kinds of nonce are needed: the good one for accepted and duplicate answers, the bad
        // one for an invalid-work rejection.
        for (u128 n = 0; n < 10000 && !(have_good && have_bad); ++n) {
            const bool meets = meets_target(pow_digest(work.pow_fields, n), work.difficulty_target);
            if (meets && !have_good) good = n, have_good = true;
            if (!meets && !have_bad) bad = n, have_bad = true;
        }
        EXPECT_TRUE(have_good && have_bad);

        auto client =
            RpcClient::build(make_lane_endpoint(sim->url(), "", std::nullopt, submit_timeout),
                             RpcClientRole::ShareSubmitter);
        EXPECT_TRUE(client.has_value());
        // The request queue holds one share, so a send blocks while the worker is still busy; the
        // event channel has no bound, so the worker never waits on the test.
        auto [request_tx, request_rx] = make_channel<SubmitRequest>(1);
        auto [event_tx, event_rx] = make_channel<PoolEvent>(std::nullopt);
        requests = std::move(request_tx);
        events = std::move(event_rx);
        auto started = start_share_submitter(ShareSubmitter{
            Lane::Developer, 3, std::move(*client), submit_timeout, std::move(request_rx),
            std::move(event_tx), abandon.get_token(), generation});
        EXPECT_TRUE(started.has_value());
        if (started) thread = std::move(*started);
    }
    // Stopping first ends any request in flight; dropping the sender then lets the worker's
    // receive loop end, and only then is join certain to return.
    ~SubmitterRig() {
        abandon.request_stop();
        requests.reset();
        if (thread.joinable()) thread.join();
    }

    // The deadline is now plus `left`; gpu index 7 is set here so tests can see it echoed back in
    // the result.
    SubmitRequest share(u128 nonce, std::uint64_t gen = 5, bool reusable = true,
                        Clock::duration left = 20s) {
        return SubmitRequest{Clock::now() + left, nonce, work.template_id, gen, 7, reusable};
    }
    // Throws when no event arrives, so a test fails instead of reading an empty optional.
    PoolEvent::SubmitResult submit(SubmitRequest request) {
        EXPECT_EQ(requests.send(std::move(request)), SendStatus::Sent);
        auto event = events.recv_for(15s);
        EXPECT_TRUE(event.has_value()) << "no event within 15 s";
        if (!event) throw std::runtime_error("no event");
        return std::get<PoolEvent::SubmitResult>(event->form);
    }
    // The worker closing its end of the queue is what marks it as finished.
    bool ended_within(std::chrono::milliseconds limit) {
        return test::ended_within(limit, [&] { return !requests.is_open(); });
    }
};

TEST(ShareSubmitter, LocalOutcomesSendNothing) {
    SubmitterRig rig;
    const std::size_t before = rig.sim->requests().size();

    // A deadline of now has already passed when the worker looks at it, so the share is dropped
    // before any request is made and the round-trip time stays zero.
    auto expired = rig.submit(rig.share(rig.good, 5, true, 0s)); // deadline: now
    EXPECT_EQ(expired.outcome, SubmitOutcome{SubmitOutcome::ExpiredLocally{}});
    EXPECT_EQ(expired.rtt, 0ns);

    auto cancelled = rig.submit(rig.share(rig.good, 4)); // the lane moved to generation 5
    EXPECT_EQ(cancelled.outcome, SubmitOutcome{SubmitOutcome::CancelledLocally{}});
    EXPECT_EQ(cancelled.rtt, 0ns);
    EXPECT_EQ(cancelled.generation, 4u);

    // A generation of 0 cancels even a share tagged with the matching generation 5.
    rig.generation->store(0); // the job was retired
    cancelled = rig.submit(rig.share(rig.good, 5));
    EXPECT_EQ(cancelled.outcome, SubmitOutcome{SubmitOutcome::CancelledLocally{}});

    // None of the three local outcomes reached the pool.
    EXPECT_EQ(rig.sim->requests().size(), before);
}

TEST(ShareSubmitter, PoolAnswersBecomeOutcomes) {
    SubmitterRig rig;
    auto accepted = rig.submit(rig.share(rig.good));
    EXPECT_EQ(accepted.outcome, SubmitOutcome{SubmitOutcome::Accepted{}});
    EXPECT_EQ(accepted.nonce, rig.good);
    EXPECT_EQ(accepted.generation, 5u);
    EXPECT_EQ(accepted.gpu, 7u);
    EXPECT_EQ(accepted.lane, Lane::Developer);
    EXPECT_GT(accepted.rtt, 0ns);
    EXPECT_EQ(rig.sim->requests().back().params,
              "[\"" + rig.work.template_id + "\",\"" + nonce_hex(rig.good) + "\"]");

    // Sending the accepted nonce again draws the pool's duplicate answer.
    auto duplicate = rig.submit(rig.share(rig.good));
    auto* d = std::get_if<SubmitOutcome::Rejected>(&duplicate.outcome.form);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, PoolErrorKind::Duplicate);

    // A single-use share (5 s timeout) that does not meet the target.
    auto invalid = rig.submit(rig.share(rig.bad, 5, false));
    auto* i = std::get_if<SubmitOutcome::Rejected>(&invalid.outcome.form);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->kind, PoolErrorKind::Other);
    EXPECT_THAT(i->error_text, HasSubstr("invalid work"));

    sim::FaultRule null_result;
    null_result.fault = sim::Fault::NullResult;
    rig.sim->inject(null_result);
    // A nonce far from the accepted one avoids a duplicate; whether it meets the target does not
    // matter, as the injected fault answers null either way.
    auto null = rig.submit(rig.share(rig.good + 1000000));
    EXPECT_EQ(null.outcome, (SubmitOutcome{SubmitOutcome::Rejected{"RPC returned null result",
                                                                   PoolErrorKind::Other}}));

    sim::FaultRule stale;
    stale.fault = sim::Fault::Body;
    stale.body = R"({"error":{"code":-32010,"message":"busy"}})";
    rig.sim->inject(stale);
    auto s = rig.submit(rig.share(rig.good));
    auto* st = std::get_if<SubmitOutcome::Rejected>(&s.outcome.form);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->kind, PoolErrorKind::Stale);
}

TEST(ShareSubmitter, SlowPoolGivesTimeoutAtTheConfiguredLimit) {
    // share() defaults to reusable, so this 300 ms configured value is the timeout used, well
    // below the 3 s the pool holds the answer.
    SubmitterRig rig(300ms);
    sim::FaultRule hold;
    hold.fault = sim::Fault::Delay;
    hold.delay = 3s;
    rig.sim->inject(hold);
    auto slow = rig.submit(rig.share(rig.good));
    auto* t = std::get_if<SubmitOutcome::Timeout>(&slow.outcome.form);
    ASSERT_NE(t, nullptr);
    EXPECT_THAT(t->error_text, StartsWith("POST " + rig.sim->url() + ": "));
    EXPECT_THAT(t->error_text, HasSubstr("timed out"));
    EXPECT_GE(slow.rtt, 290ms);
    EXPECT_LT(slow.rtt, 2500ms);
}

TEST(ShareSubmitter, UnauthorizedEndsTheWorkerAfterItsEvent) {
    SubmitterRig rig;
    sim::FaultRule denied;
    denied.fault = sim::Fault::Http401;
    rig.sim->inject(denied);
    auto r = rig.submit(rig.share(rig.good));
    EXPECT_EQ(r.outcome,
              (SubmitOutcome{SubmitOutcome::Rejected{"HTTP 401 Unauthorized from " + rig.sim->url(),
                                                     PoolErrorKind::Unauthorized}}));
    // After an Unauthorized rejection the worker reports the event, then closes its queue, which
    // try_send sees as Closed.
    ASSERT_TRUE(rig.ended_within(2s));
    SubmitRequest more = rig.share(rig.good);
    EXPECT_EQ(rig.requests.try_send(more), SendStatus::Closed);
}

TEST(ShareSubmitter, AShareQueuedBeforeTheQueueClosesIsStillSent) {
    SubmitterRig rig;
    ASSERT_EQ(rig.requests.send(rig.share(rig.good)), SendStatus::Sent);
    // Dropping the sender closes the queue, yet the share already queued is still submitted before
    // the event channel closes.
    rig.requests.reset(); // the run stops: no more shares, but this one is the operator's
    auto event = rig.events.recv_for(15s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(std::get<PoolEvent::SubmitResult>(event->form).outcome,
              SubmitOutcome{SubmitOutcome::Accepted{}});
    EXPECT_EQ(rig.sim->shares().accepted, 1u);
    EXPECT_EQ(rig.events.recv_for(5s).error(), RecvError::Closed);
}

TEST(ShareSubmitter, AbandonReportsQueuedSharesUnsentAndEndsOneInFlight) {
    {
        SubmitterRig rig;
        const std::size_t before = rig.sim->requests().size();
        // Stopped before the share is sent: it is reported as cancelled locally and nothing
        // reaches the pool.
        rig.abandon.request_stop();
        auto cancelled = rig.submit(rig.share(rig.good));
        EXPECT_EQ(cancelled.outcome, SubmitOutcome{SubmitOutcome::CancelledLocally{}});
        EXPECT_EQ(rig.sim->requests().size(), before);
    }
    {
        // A 20 s timeout matching the pool's 20 s hold means only the abandon can end this request
        // early; it is reported as a Timeout carrying the abandoned text.
        SubmitterRig rig(20s);
        sim::FaultRule hold;
        hold.fault = sim::Fault::Delay;
        hold.delay = 20s;
        rig.sim->inject(hold);
        const std::size_t before = rig.sim->requests().size();
        ASSERT_EQ(rig.requests.send(rig.share(rig.good)), SendStatus::Sent);
        ASSERT_TRUE(test::ended_within(10s, [&] { return rig.sim->requests().size() > before; }));
        rig.abandon.request_stop();
        auto event = rig.events.recv_for(15s);
        ASSERT_TRUE(event.has_value());
        const auto& result = std::get<PoolEvent::SubmitResult>(event->form);
        EXPECT_EQ(result.outcome,
                  (SubmitOutcome{SubmitOutcome::Timeout{std::string(ABANDONED_SUBMISSION_TEXT)}}));
        EXPECT_LT(result.rtt, 15s); // far from the 20 s the pool holds it
    }
}

TEST(ShareSubmitter, ClosingTheQueueEndsTheWorker) {
    SubmitterRig rig;
    // With nothing queued, closing the queue ends the worker at once and its event channel closes
    // without any event.
    rig.requests.reset();
    EXPECT_EQ(rig.events.recv_for(5s).error(), RecvError::Closed);
}

} // namespace
} // namespace zelk
