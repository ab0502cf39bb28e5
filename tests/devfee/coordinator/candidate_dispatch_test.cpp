/*
 * Exercises the steps from kernel results to share submissions. These are comparing digests as
 * little-endian 256-bit numbers, ranking stored candidates across several results, and limiting
 * how many shares a lane may send for reusable or single-use jobs. It also covers spreading
 * requests round-robin over bounded worker queues without blocking, and a bounded memory of
 * consumed template ids. FakeResult builds results by hand, so each ranking or count can be traced
 * byte by byte.
 */
#include "devfee/coordinator/candidate_dispatch.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "lane_test_peer.hpp"
#include "little_endian.hpp"

namespace zelk {
namespace {

// A result whose candidate i has a digest whose top byte and lowest byte are given.
struct FakeResult {
    ZelkCudaResult result{};
    // candidate_count grows on every call, but a record is only written below the capacity. This
    // mirrors a result that found more candidates than it could store.
    void add(std::uint8_t top, std::uint8_t low = 0, std::uint64_t nonce = 0) {
        const std::uint32_t i = result.candidate_count++;
        if (i >= ZELK_CUDA_CANDIDATE_CAPACITY) return;
        std::memset(result.candidates[i].digest, 0, 32);
        result.candidates[i].digest[31] = top;
        result.candidates[i].digest[0] = low;
        result.candidates[i].nonce_lo = nonce;
    }
};

std::vector<const ZelkCudaResult*> views(const std::vector<FakeResult>& results) {
    std::vector<const ZelkCudaResult*> out;
    for (const auto& r : results)
        out.push_back(&r.result);
    return out;
}

// Byte 31 is the most significant, so a higher top byte outweighs any low byte.
TEST(CandidateSelection, DigestOrderIsLittleEndian256) {
    std::uint8_t a[32] = {}, b[32] = {};
    a[0] = 0xff;  // low byte large
    b[31] = 0x01; // high byte small, but it dominates
    EXPECT_TRUE(compare_le256(a, b) < 0);
    EXPECT_FALSE(compare_le256(b, a) < 0);
    EXPECT_FALSE(compare_le256(a, a) < 0);
    a[31] = 0x01;
    EXPECT_FALSE(compare_le256(a, b) < 0); // same top byte, a's low byte is larger
    EXPECT_TRUE(compare_le256(b, a) < 0);
}

// Sorted by digest, {2,1} and {1,0} share top byte 1 and split on low bytes 4 and 5. Next come the
// two equal top-3 digests, which keep result order ({0,1} before {2,0}), then 7 and 9. The second
// argument caps the length of the list.
TEST(CandidateSelection, StableSortAcrossResultsKeepsTheBest) {
    std::vector<FakeResult> results(3);
    results[0].add(9);
    results[0].add(3, 0, 1); // equal to results[2]'s first: result order decides
    results[0].add(7);
    results[1].add(1, 5);
    results[2].add(3, 0, 2);
    results[2].add(1, 4);
    const auto v = views(results);
    EXPECT_EQ(candidate_total(v), 6u);

    const std::vector<CandidateRef> all = rank_candidates(v, 100);
    const std::vector<CandidateRef> expected = {{2, 1}, {1, 0}, {0, 1}, {2, 0}, {0, 2}, {0, 0}};
    EXPECT_EQ(all, expected);
    EXPECT_EQ(rank_candidates(v, 2), (std::vector<CandidateRef>{{2, 1}, {1, 0}}));
    EXPECT_TRUE(rank_candidates(v, 0).empty());
}

// Top bytes fall from 200, so of the 64 stored records, index 63 (top byte 137) ranks first. The
// six unstored records count in the total but are never ranked.
TEST(CandidateSelection, OverflowedResultListsOnlyStoredRecordsButCountsAll) {
    std::vector<FakeResult> results(1);
    for (int i = 0; i < 70; ++i)
        results[0].add(static_cast<std::uint8_t>(200 - i));
    results[0].result.overflow = 1;
    const auto v = views(results);
    EXPECT_EQ(candidate_total(v), 70u);
    const auto ranked = rank_candidates(v, 1000);
    ASSERT_EQ(ranked.size(), 64u);
    EXPECT_EQ(ranked.front(), (CandidateRef{0, 63}));
}

// A reusable job may send in_flight_limit minus in_flight shares, floored at 0 once in_flight
// passes the limit. A single-use job gets at most one, and none when the third argument is 0 or
// the lane is full.
TEST(CandidateSelection, CapacityOfReusableAndSingleUseJobs) {
    LanePoolState lane;
    lane_fields(lane).in_flight_limit = 4;
    lane_fields(lane).in_flight = 1;
    EXPECT_EQ(share_capacity(lane, true, 10), 3u);
    EXPECT_EQ(share_capacity(lane, false, 10), 1u);
    EXPECT_EQ(share_capacity(lane, false, 0), 0u);
    lane_fields(lane).in_flight = 4;
    EXPECT_EQ(share_capacity(lane, true, 10), 0u);
    EXPECT_EQ(share_capacity(lane, false, 10), 0u);
    lane_fields(lane).in_flight = 9; // never negative
    EXPECT_EQ(share_capacity(lane, true, 10), 0u);
}

TEST(CandidateSelection, UnsubmittedCandidates) {
    // A reusable job leaves over total minus submitted.
    EXPECT_EQ(unsubmitted_candidates(true, 5, 2), 3u);
    EXPECT_EQ(unsubmitted_candidates(true, 2, 2), 0u);
    EXPECT_EQ(unsubmitted_candidates(true, 0, 0), 0u);
    // A single-use job submits at most one share, whether or not it was admitted.
    EXPECT_EQ(unsubmitted_candidates(false, 5, 1), 4u);
    EXPECT_EQ(unsubmitted_candidates(false, 5, 0), 4u);
    EXPECT_EQ(unsubmitted_candidates(false, 0, 0), 0u);
}

SubmitRequest request_for(std::uint64_t nonce) {
    SubmitRequest r;
    r.nonce = nonce;
    r.template_id = "t";
    return r;
}

// Each queue holds one request. offer_share starts at the cursor mod the queue count, tries each
// queue once with a non-blocking send, and reports the worker that took the request.
TEST(ShareDispatch, RoundRobinFromTheCursorWithoutBlocking) {
    std::vector<Sender<SubmitRequest>> queues;
    std::vector<Receiver<SubmitRequest>> receivers;
    for (int i = 0; i < 3; ++i) {
        auto [tx, rx] = make_channel<SubmitRequest>(1);
        queues.push_back(std::move(tx));
        receivers.push_back(std::move(rx));
    }
    SubmitRequest r = request_for(1);
    OfferResult o = offer_share(queues, 4, r); // 4 mod 3 = worker 1
    EXPECT_EQ(o.outcome, OfferOutcome::Accepted);
    EXPECT_EQ(o.worker, 1u);
    r = request_for(2);
    o = offer_share(queues, 1, r); // worker 1 is full: worker 2 takes it
    EXPECT_EQ(o.outcome, OfferOutcome::Accepted);
    EXPECT_EQ(o.worker, 2u);
    r = request_for(3);
    o = offer_share(queues, 1, r); // wraps to worker 0
    EXPECT_EQ(o.outcome, OfferOutcome::Accepted);
    EXPECT_EQ(o.worker, 0u);
    r = request_for(4);
    o = offer_share(queues, 0, r);
    EXPECT_EQ(o.outcome, OfferOutcome::AllFull);
    EXPECT_EQ(r.nonce, 4u); // not moved from

    EXPECT_EQ(receivers[0].try_recv()->nonce, 3u);
    EXPECT_EQ(receivers[1].try_recv()->nonce, 1u);
    EXPECT_EQ(receivers[2].try_recv()->nonce, 2u);

    // Queues 1 and 2 are empty again, yet a closed queue tried first ends the offer as Closed for
    // that worker instead of moving on.
    receivers[0].reset();
    r = request_for(5);
    o = offer_share(queues, 0, r);
    EXPECT_EQ(o.outcome, OfferOutcome::Closed);
    EXPECT_EQ(o.worker, 0u);

    // With no queues at all the outcome is NoWorkers.
    std::vector<Sender<SubmitRequest>> none;
    EXPECT_EQ(offer_share(none, 0, r).outcome, OfferOutcome::NoWorkers);
}

// Of the 300 ids, the oldest 44 are evicted, leaving id44 through id299.
TEST(ConsumedTemplates, RemembersTheLatest256) {
    LanePoolState lane;
    for (int i = 0; i < 300; ++i)
        lane.remember_consumed_template("id" + std::to_string(i));
    EXPECT_EQ(lane_fields(lane).consumed_templates.size(), CONSUMED_TEMPLATES_REMEMBERED);
    EXPECT_FALSE(lane.is_consumed_template("id0"));
    EXPECT_FALSE(lane.is_consumed_template("id43"));
    EXPECT_TRUE(lane.is_consumed_template("id44"));
    EXPECT_TRUE(lane.is_consumed_template("id299"));
    lane.remember_consumed_template("id299"); // already known: no second entry
    EXPECT_EQ(lane_fields(lane).consumed_templates.size(), CONSUMED_TEMPLATES_REMEMBERED);
    EXPECT_TRUE(lane.is_consumed_template("id44"));
}

} // namespace
} // namespace zelk
