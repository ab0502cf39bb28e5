#pragma once
// From a round's GPU results to shares: the candidates ranked by digest, the
// non-blocking hand-off to a lane's submission workers, and the bookkeeping of
// the candidates that were not submitted.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devfee/pool/lane_pool_state.hpp"
#include "devfee/pool/pool_event.hpp"
#include "devfee/support/channel.hpp"
#include "zelk_reference.h"

namespace zelk {

// One listed candidate: which retained result, which record in it.
struct CandidateRef {
    std::size_t result = 0;
    std::size_t candidate = 0;

    friend bool operator==(const CandidateRef&, const CandidateRef&) = default;
};

// The sum of the results' candidate counts, saturating.
std::uint64_t candidate_total(std::span<const ZelkCudaResult* const> results);

// Every stored candidate (at most the buffer capacity per result), sorted
// stably by digest read as a little-endian 256-bit integer, smallest first
// (equal digests keep result order, then record order); the first `keep`.
std::vector<CandidateRef> rank_candidates(std::span<const ZelkCudaResult* const> results,
                                          std::size_t keep);

// How many shares a round may submit: the free in-flight capacity, and for a
// single-use job at most one (none when there is no candidate).
std::uint64_t share_capacity(const LanePoolState& lane, bool reusable_job,
                             std::uint64_t candidates);

enum class OfferOutcome : std::uint8_t {
    Accepted,  // a worker took the request
    AllFull,   // every worker's one-slot queue was full
    Closed,    // a worker's queue is closed
    NoWorkers, // the lane has no submission workers
};

struct OfferResult {
    OfferOutcome outcome = OfferOutcome::NoWorkers;
    std::size_t worker = 0; // the worker that took it (Accepted only)
};

// Offers `request` to the queues without blocking, starting at cursor modulo
// their number and going round once. Moves from `request` only when accepted.
OfferResult offer_share(std::span<Sender<SubmitRequest>> queues, std::size_t cursor,
                        SubmitRequest& request);

// The candidates of a round that were not submitted: for a reusable job the
// ones beyond the admitted shares; for a single-use job all but one.
std::uint64_t unsubmitted_candidates(bool reusable_job, std::uint64_t total,
                                     std::uint64_t admitted);

} // namespace zelk
