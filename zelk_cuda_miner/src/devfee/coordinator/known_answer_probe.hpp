#pragma once
// The known-answer probe of a GPU: a search over a synthetic template whose
// target every digest meets, checked against the CPU's own hashes of the same
// nonces. The offline probe mode runs it on each selected device; a mining run
// runs it on a quarantined GPU before that GPU mines again.

#include <cstdint>

#include "devfee/gpu/search_launch.hpp"
#include "devfee/pool/pool_template.hpp"
#include "error.hpp"
#include "u128.hpp"
#include "zelk_reference.h"

namespace zelk {

struct KnownAnswerProbe {
    PoolTemplate work;
    u128 start = 0;
    std::uint64_t count = 0; // at most the candidate buffer's capacity
    std::uint64_t generation = 1;
    ZelkCudaJob job{};
};

// The probe of `count` nonces from `start` ("offline probe nonce range wraps
// u128" when the range passes 2^128 - 1).
Result<KnownAnswerProbe> make_known_answer_probe(u128 start, std::uint64_t count,
                                                 std::uint32_t nonces_per_thread);

// Checks a probe's search outcome against the CPU: the result's own checks,
// then "CUDA probe found {} candidates, scalar reference expected {}", every
// candidate's digest, "CUDA probe returned duplicate nonce {}", "CUDA and
// scalar probe nonce sets disagree". Returns the candidate count.
Result<std::uint32_t> check_known_answer(const KnownAnswerProbe& probe,
                                         const SearchOutcome& searched);

} // namespace zelk
