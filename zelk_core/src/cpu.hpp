#pragma once
// CPU capabilities and the choice of CPU back-end for the proof-of-work hash.
//
// Offers: `CpuCapabilities` (detected once) with its text form, the requested
// back-end read once from ZELK_CPU_BACKEND, and the resolved back-end. The pure
// parsing and resolution rules are exposed separately so they can be checked
// against any capability set; the cached accessors turn their failures into
// unrecoverable faults.

#include "error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zelk {

struct CpuCapabilities {
    bool sse4_1 = false;
    bool pclmulqdq = false;
    bool avx2 = false;
    bool vpclmulqdq = false;
    bool gfni = false;
    bool avx512f = false;
    bool avx512bw = false;
    bool neon = false;
    bool pmull = false;

    friend bool operator==(const CpuCapabilities&, const CpuCapabilities&) = default;
};

// "CpuCapabilities { sse4_1: true, pclmulqdq: true, ... pmull: false }"
std::string to_string(const CpuCapabilities& caps);

enum class CpuBackendRequest { Auto, Scalar, Pclmul, Avx2, Avx512, Neon, NeonPmull };

// The back-ends this build can run. Avx2 and Avx512 run the same vectorised core;
// they differ only in the capabilities they require.
enum class CpuBackend { Scalar, Pclmul, Avx2, Avx512 };

std::string_view to_string(CpuBackendRequest request);
std::string_view to_string(CpuBackend backend);

// The processor's features, with the operating system's register-state support
// checked for the vector extensions. Computed once per process.
const CpuCapabilities& detect_capabilities();

// Pure rule: the request named by a raw ZELK_CPU_BACKEND value (nullopt when the
// variable is unset). Unset, not UTF-8, or only white space means Auto. The error
// carries the complete fault message.
Result<CpuBackendRequest> parse_backend_request(std::optional<std::string_view> raw);

// Pure rule: the back-end a request resolves to on a processor with `caps`.
// Explicit requests never fall back. The error carries the complete fault message.
Result<CpuBackend> resolve_backend(CpuBackendRequest request, const CpuCapabilities& caps);

// Whether `backend` can run on a processor with `caps`.
bool backend_supported(CpuBackend backend, const CpuCapabilities& caps);

// ZELK_CPU_BACKEND, read and parsed once per process; an invalid value is fatal.
CpuBackendRequest requested_backend();

// `resolve_backend`, with a refusal turned into an unrecoverable fault.
CpuBackend resolve_backend_or_fatal(CpuBackendRequest request, const CpuCapabilities& caps);

// The process's back-end, resolved once; an unsatisfiable request is fatal.
CpuBackend resolved_backend();

} // namespace zelk
