/*
 * Builds a probe job over a synthetic template and checks a GPU's search result for it against CPU
 * hashes of every nonce in the range. make_known_answer_probe must run first: check_known_answer
 * recomputes and validates each candidate against the probe's template, start, count and
 * generation.
 */
#include "devfee/coordinator/known_answer_probe.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "devfee/work/work_evaluation.hpp"

namespace zelk {

Result<KnownAnswerProbe> make_known_answer_probe(u128 start, std::uint64_t count,
                                                 std::uint32_t nonces_per_thread) {
    // The last nonce is start + count - 1; e.g. start = U128_MAX - 2 with count 4 gives 3 > 2, so
    // the probe fails.
    if (count - 1 > U128_MAX - start) return fail("offline probe nonce range wraps u128");
    KnownAnswerProbe probe;
    probe.work = ZELK_TRY(synthetic_template("offline-devfee-probe", 'f'));
    probe.start = start;
    probe.count = count;
    probe.job = make_search_job(probe.work.work_words, TargetView(probe.work.difficulty_target),
                                start, count, nonces_per_thread, probe.generation);
    return probe;
}

Result<std::uint32_t> check_known_answer(const KnownAnswerProbe& probe,
                                         const SearchOutcome& searched) {
    ZELK_TRY(check_search_result(searched.result, probe.count));
    const std::uint32_t count = searched.result.candidate_count;
    const PowFieldsView fields(probe.work.pow_fields);
    const TargetView target(probe.work.difficulty_target);
    std::set<u128> cpu;
    // Every nonce of the range is hashed on the CPU, so this loop's cost grows with count.
    for (std::uint64_t i = 0; i < probe.count; ++i) {
        const u128 nonce = probe.start + i;
        const Digest digest = pow_digest(fields, nonce);
        if (meets_target(DigestView(digest), target)) cpu.insert(nonce);
    }
    // Counts are compared first, so a missing or extra candidate fails before any candidate is
    // decoded.
    if (cpu.size() != count)
        return fail(fmt::format("CUDA probe found {} candidates, scalar reference expected {}",
                                count, cpu.size()));
    std::set<u128> gpu;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto checked =
            ZELK_TRY(check_candidate(searched.result.candidates[i], fields, probe.work.work_words,
                                     probe.generation, probe.start, probe.count, target));
        if (!gpu.insert(checked.nonce).second)
            return fail(fmt::format("CUDA probe returned duplicate nonce {}", checked.nonce));
    }
    // The sets have equal sizes and the GPU set has no duplicates, so inclusion here means the two
    // sets are equal.
    if (!std::includes(cpu.begin(), cpu.end(), gpu.begin(), gpu.end()))
        return fail("CUDA and scalar probe nonce sets disagree");
    return count;
}

} // namespace zelk
