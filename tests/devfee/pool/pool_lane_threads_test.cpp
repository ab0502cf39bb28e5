/*
 * Starts the template poller and three share workers for the developer lane against a local pool
 * simulator, and checks that all of them send on one event channel. A poll request yields a
 * template event. Three nonces found by scanning against that template are sent one per worker
 * queue, and the three submit results must name GPUs 0, 1 and 2. The test then checks that every
 * request carried the bearer token and that four threads carry the truncated lane name. Finally,
 * stopping and joining must close the poll queue, empty the submit queues and leave the event
 * channel closed once no sender remains.
 */
#include "devfee/pool/lane_pool_threads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "devfee/pool/rpc_client.hpp"
#include "pool_test_support.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(LanePoolThreads, StartsAPollerAndKWorkersThatShareOneEventChannel) {
    sim::SimulatorConfig config;
    // With reusable ids, all three shares can go against the one template; without them, the
    // simulator refuses a second share on an already used id.
    config.reusable_ids = true;
    config.target_bits = 3;
    config.rotation = 0ms;
    auto sim = test::start_simulator(config);
    auto [event_tx, events] = make_channel<PoolEvent>(std::nullopt);
    std::stop_source stop;
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
    const LaneEndpoint endpoint = make_lane_endpoint(sim->url(), "cb", "tok", 4s);

    auto started = start_lane_pool_threads(Lane::Developer, endpoint, 3, event_tx,
                                           PoolThreadStops{stop.get_token(), {}}, generation);
    ASSERT_TRUE(started.has_value()) << started.error().full_text();
    event_tx.reset(); // from here on only the pool threads can send
    LanePoolThreads threads = std::move(*started);
    EXPECT_EQ(threads.lane, Lane::Developer);
    ASSERT_EQ(threads.submit_queues.size(), 3u);

    ASSERT_EQ(threads.poll_requests.send(PollRequest{std::nullopt, 0}), SendStatus::Sent);
    auto event = events.recv_for(10s);
    ASSERT_TRUE(event.has_value());
    auto t = std::get<PoolEvent::Template>(event->form);
    EXPECT_EQ(t.lane, Lane::Developer);

    // One share through each worker's own queue; all answers come back on the one channel.
    std::vector<u128> hits;
    // The nonces are found on the test's side, so each worker is handed a share that the pool will
    // accept.
    for (u128 n = 0; hits.size() < 3 && n < 10000; ++n)
        if (meets_target(pow_digest(t.pool_template.pow_fields, n),
                         t.pool_template.difficulty_target))
            hits.push_back(n);
    ASSERT_EQ(hits.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The index i placed in the share comes back as r.gpu, which shows that each queue reached
        // a different worker.
        SubmitRequest share{PoolClock::now() + 20s,        hits[i], t.pool_template.template_id, 1,
                            static_cast<std::uint32_t>(i), true};
        ASSERT_EQ(threads.submit_queues[i].send(std::move(share)), SendStatus::Sent);
    }
    std::set<std::uint32_t> gpus;
    for (int i = 0; i < 3; ++i) {
        auto result = events.recv_for(10s);
        ASSERT_TRUE(result.has_value());
        auto r = std::get<PoolEvent::SubmitResult>(result->form);
        EXPECT_EQ(r.outcome, SubmitOutcome{SubmitOutcome::Accepted{}});
        EXPECT_EQ(r.lane, Lane::Developer);
        gpus.insert(r.gpu);
    }
    EXPECT_EQ(gpus, (std::set<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(sim->shares().accepted, 3u);
    for (const auto& r : sim->requests()) {
        bool authorized = false;
        for (const auto& [name, value] : r.headers)
            if (name == "Authorization") authorized = value == "Bearer tok";
        EXPECT_TRUE(authorized);
    }

    // The threads carry their names, cut to the 15 bytes Linux keeps.
    int named = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "brackwyn-develo") ++named;
    }
    // Four means the poller plus the three workers, all named from the lane.
    EXPECT_EQ(named, 4);

    // The stop is requested before the join. The check for a closed channel at the end holds only
    // because the test's own sender was reset earlier.
    stop.request_stop();
    threads.join();
    EXPECT_FALSE(threads.poll_requests.is_open());
    EXPECT_TRUE(threads.submit_queues.empty());
    // Every sender of the event channel has gone with its thread.
    EXPECT_EQ(events.recv_for(1s).error(), RecvError::Closed);
}

} // namespace
} // namespace zelk
