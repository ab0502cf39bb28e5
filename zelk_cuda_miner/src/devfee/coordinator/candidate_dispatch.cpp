#include "devfee/coordinator/candidate_dispatch.hpp"

#include <algorithm>

namespace zelk {

std::uint64_t candidate_total(std::span<const ZelkCudaResult* const> results) {
    std::uint64_t total = 0;
    for (const ZelkCudaResult* result : results)
        saturating_add(total, result->candidate_count);
    return total;
}

bool digest_less(const std::uint8_t (&a)[32], const std::uint8_t (&b)[32]) {
    for (std::size_t i = 32; i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

std::vector<CandidateRef> rank_candidates(std::span<const ZelkCudaResult* const> results,
                                          std::size_t keep) {
    std::vector<CandidateRef> listed;
    for (std::size_t r = 0; r < results.size(); ++r) {
        const std::size_t stored =
            std::min<std::size_t>(results[r]->candidate_count, ZELK_CUDA_CANDIDATE_CAPACITY);
        for (std::size_t c = 0; c < stored; ++c)
            listed.push_back({r, c});
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [&](const CandidateRef& x, const CandidateRef& y) {
                         return digest_less(results[x.result]->candidates[x.candidate].digest,
                                            results[y.result]->candidates[y.candidate].digest);
                     });
    if (listed.size() > keep) listed.resize(keep);
    return listed;
}

std::uint64_t share_capacity(const LanePoolState& lane, bool reusable_job,
                             std::uint64_t candidates) {
    std::uint64_t capacity =
        lane.in_flight_limit > lane.in_flight ? lane.in_flight_limit - lane.in_flight : 0;
    if (!reusable_job) capacity = std::min<std::uint64_t>(capacity, candidates > 0 ? 1 : 0);
    return capacity;
}

OfferResult offer_share(std::span<Sender<SubmitRequest>> queues, std::size_t cursor,
                        SubmitRequest& request) {
    if (queues.empty()) return {OfferOutcome::NoWorkers, 0};
    const std::size_t k = queues.size();
    for (std::size_t step = 0; step < k; ++step) {
        const std::size_t worker = (cursor % k + step) % k;
        switch (queues[worker].try_send(request)) {
        case SendStatus::Sent:
            return {OfferOutcome::Accepted, worker};
        case SendStatus::Closed:
            return {OfferOutcome::Closed, worker};
        case SendStatus::Full:
        case SendStatus::Timeout:
            break;
        }
    }
    return {OfferOutcome::AllFull, 0};
}

bool is_consumed_template(const LanePoolState& lane, std::string_view template_id) {
    return std::find(lane.consumed_templates.begin(), lane.consumed_templates.end(), template_id) !=
           lane.consumed_templates.end();
}

void remember_consumed_template(LanePoolState& lane, const std::string& template_id) {
    if (is_consumed_template(lane, template_id)) return;
    lane.consumed_templates.push_back(template_id);
    while (lane.consumed_templates.size() > CONSUMED_TEMPLATES_REMEMBERED)
        lane.consumed_templates.pop_front();
}

std::uint64_t unsubmitted_candidates(bool reusable_job, std::uint64_t total,
                                     std::uint64_t admitted) {
    if (reusable_job) return total > admitted ? total - admitted : 0;
    return total > 0 ? total - 1 : 0;
}

} // namespace zelk
