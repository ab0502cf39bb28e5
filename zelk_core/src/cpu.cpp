/*
 * Chooses the CPU backend to run. probe_capabilities reads CPUID and, for AVX features, XCR0, so a
 * feature counts only when the OS also saves its registers; off x86-64 every capability is false.
 * ZELK_CPU_BACKEND is decoded as UTF-8, trimmed of Unicode white space, ASCII-folded and matched
 * against a name table. resolve_backend picks the widest supported backend for Auto, or checks an
 * explicit request against the capabilities. Each result is computed once in a function-local
 * static, and a bad value or unsupported request ends the process through fatal.
 */
#include "cpu.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace zelk {

namespace {

#if defined(__x86_64__)
// XCR0 through XGETBV. Only called when CPUID reports OSXSAVE, so the
// instruction exists; written as inline assembly so that no target flag is needed.
std::uint64_t read_xcr0() {
    std::uint32_t eax = 0;
    std::uint32_t edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

CpuCapabilities probe_capabilities() {
    CpuCapabilities caps;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Without leaf 1 every capability stays false.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return caps;
    // Leaf 1 ECX: bit 27 is OSXSAVE, bit 28 AVX, bit 19 SSE4.1 and bit 1 PCLMULQDQ.
    const bool osxsave = (ecx >> 27) & 1;
    const bool avx = (ecx >> 28) & 1;
    // SSE state is always enabled on x86-64, so the SSE-encoded features need no
    // register-state check.
    caps.sse4_1 = (ecx >> 19) & 1;
    caps.pclmulqdq = (ecx >> 1) & 1;

    // XGETBV runs only when OSXSAVE is set; otherwise XCR0 reads as zero, so no AVX or AVX-512
    // feature is reported.
    const std::uint64_t xcr0 = osxsave ? read_xcr0() : 0;
    // XMM and YMM state (bits 1, 2) for any VEX-encoded 256-bit instruction; in
    // addition opmask, ZMM_Hi256 and Hi16_ZMM state (bits 5, 6, 7) for AVX-512.
    const bool os_ymm = osxsave && (xcr0 & 0x6) == 0x6;
    const bool os_zmm = os_ymm && (xcr0 & 0xE0) == 0xE0;

    unsigned max_leaf = __get_cpuid_max(0, nullptr);
    // When the highest leaf is below 7, AVX2, AVX-512, VPCLMULQDQ and GFNI stay false. In leaf 7,
    // EBX bit 5 is AVX2, bit 16 AVX512F and bit 30 AVX512BW; ECX bit 10 is VPCLMULQDQ and bit 8
    // GFNI.
    if (max_leaf >= 7) {
        unsigned b7 = 0, c7 = 0, d7 = 0, a7 = 0;
        __cpuid_count(7, 0, a7, b7, c7, d7);
        caps.avx2 = avx && os_ymm && ((b7 >> 5) & 1);
        caps.avx512f = os_zmm && ((b7 >> 16) & 1);
        caps.avx512bw = os_zmm && ((b7 >> 30) & 1);
        // VPCLMULQDQ is gated on AVX and YMM state like AVX2, while GFNI is taken from CPUID
        // alone.
        caps.vpclmulqdq = avx && os_ymm && ((c7 >> 10) & 1);
        caps.gfni = (c7 >> 8) & 1;
    }
    return caps;
}
#else
CpuCapabilities probe_capabilities() { return {}; }
#endif

// Decodes UTF-8 into code points; nullopt when the bytes are not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        // The lead byte fixes the sequence length, its payload bits and the smallest code point
        // that length may encode. A bare continuation byte (10xxxxxx) or a lead byte of F8 or
        // above matches no branch and is rejected.
        if (b0 < 0x80) {
            len = 1, cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        // A sequence cut off by the end of the text is invalid.
        if (i + len > text.size()) return std::nullopt;
        for (int k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Example: C0 80 decodes to 0, below the two-byte minimum of 0x80, so this overlong NUL is
        // refused; ED A0 80 decodes to 0xD800, a surrogate, and is refused too.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += len;
    }
    return out;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Characters that the quoted form shows as \u{..} rather than as themselves:
// controls, separators other than the ASCII space, and the common invisible
// format characters, so the message shows exactly what was read.
bool shown_escaped(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0xAD ||
           (is_white_space(c) && c != 0x20) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

// Encodes one code point, e.g. U+20AC as E2 82 AC; its only caller passes values that decode_utf8
// has already range-checked.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The value in double quotes with \" \\ \t \n \r \0 and \u{hex} escapes.
std::string quote_escaped(const std::vector<char32_t>& text) {
    std::string out = "\"";
    for (char32_t c : text) {
        switch (c) {
        case U'"':
            out += "\\\"";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\n':
            out += "\\n";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\0':
            out += "\\0";
            break;
        default:
            if (shown_escaped(c)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            } else {
                append_utf8(out, c);
            }
        }
    }
    out += '"';
    return out;
}

struct RequestName {
    std::string_view text;
    CpuBackendRequest request;
};

// Several spellings map to one request. The +vpclmul forms equal plain avx2 and avx512 because
// those backends already require VPCLMULQDQ. Entries must be lower-case, since input is folded
// before lookup.
constexpr RequestName request_names[] = {
    {"auto", CpuBackendRequest::Auto},
    {"scalar", CpuBackendRequest::Scalar},
    {"pclmul", CpuBackendRequest::Pclmul},
    {"avx2", CpuBackendRequest::Avx2},
    {"avx2+vpclmul", CpuBackendRequest::Avx2},
    {"avx512", CpuBackendRequest::Avx512},
    {"avx512+vpclmul", CpuBackendRequest::Avx512},
    {"neon", CpuBackendRequest::Neon},
    {"pmull", CpuBackendRequest::NeonPmull},
    {"neon-pmull", CpuBackendRequest::NeonPmull},
    {"neon+pmull", CpuBackendRequest::NeonPmull},
};

// Pclmul needs SSE4.1 and PCLMULQDQ; each wider backend builds on that base and adds VPCLMULQDQ
// plus its own vector features.
bool has_base(const CpuCapabilities& c) { return c.sse4_1 && c.pclmulqdq; }
bool has_avx2_core(const CpuCapabilities& c) { return has_base(c) && c.avx2 && c.vpclmulqdq; }
bool has_avx512_core(const CpuCapabilities& c) {
    return has_base(c) && c.vpclmulqdq && c.avx512f && c.avx512bw;
}

} // namespace

std::string to_string(const CpuCapabilities& c) {
    return fmt::format("CpuCapabilities {{ sse4_1: {}, pclmulqdq: {}, avx2: {}, vpclmulqdq: {}, "
                       "gfni: {}, avx512f: {}, avx512bw: {}, neon: {}, pmull: {} }}",
                       c.sse4_1, c.pclmulqdq, c.avx2, c.vpclmulqdq, c.gfni, c.avx512f, c.avx512bw,
                       c.neon, c.pmull);
}

std::string_view to_string(CpuBackendRequest request) {
    switch (request) {
    case CpuBackendRequest::Auto:
        return "Auto";
    case CpuBackendRequest::Scalar:
        return "Scalar";
    case CpuBackendRequest::Pclmul:
        return "Pclmul";
    case CpuBackendRequest::Avx2:
        return "Avx2";
    case CpuBackendRequest::Avx512:
        return "Avx512";
    case CpuBackendRequest::Neon:
        return "Neon";
    case CpuBackendRequest::NeonPmull:
        return "NeonPmull";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::string_view to_string(CpuBackend backend) {
    switch (backend) {
    case CpuBackend::Scalar:
        return "Scalar";
    case CpuBackend::Pclmul:
        return "Pclmul";
    case CpuBackend::Avx2:
        return "Avx2";
    case CpuBackend::Avx512:
        return "Avx512";
    }
    return "?";
}

// Probed on the first call; C++ makes the static's initialization thread-safe, and later calls
// return the same object.
const CpuCapabilities& detect_capabilities() {
    static const CpuCapabilities caps = probe_capabilities();
    return caps;
}

Result<CpuBackendRequest> parse_backend_request(std::optional<std::string_view> raw) {
    if (!raw) return CpuBackendRequest::Auto;
    auto decoded = decode_utf8(*raw);
    if (!decoded) return CpuBackendRequest::Auto;
    const std::vector<char32_t>& text = *decoded;
    std::size_t first = 0;
    std::size_t last = text.size();
    // Unicode white space is trimmed from both ends, and unset or blank input means Auto.
    while (first < last && is_white_space(text[first]))
        ++first;
    while (last > first && is_white_space(text[last - 1]))
        --last;
    if (first == last) return CpuBackendRequest::Auto;

    // Folds A-Z to lower case; any code point at or above 0x80 skips the table lookup. Example: "
    // AVX2+VPCLMUL\n" trims to AVX2+VPCLMUL and folds to avx2+vpclmul, giving Avx2. avx2 followed
    // by U+200B is not trimmed, since U+200B is not White_Space, and fails.
    std::string folded;
    bool ascii = true;
    for (std::size_t i = first; i < last; ++i) {
        char32_t c = text[i];
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
        folded += static_cast<char>(c);
    }
    if (ascii) {
        for (const auto& name : request_names) {
            if (folded == name.text) return name.request;
        }
    }
    return fail("invalid ZELK_CPU_BACKEND=" + quote_escaped(text) +
                "; expected auto, scalar, pclmul, avx2, avx512, neon, or neon-pmull");
}

bool backend_supported(CpuBackend backend, const CpuCapabilities& caps) {
    switch (backend) {
    case CpuBackend::Scalar:
        return true;
    case CpuBackend::Pclmul:
        return has_base(caps);
    case CpuBackend::Avx2:
        return has_avx2_core(caps);
    case CpuBackend::Avx512:
        return has_avx512_core(caps);
    }
    return false;
}

// Auto takes the widest backend the capabilities allow and never fails; an explicit request must
// be supported as asked, with no fallback to a narrower backend.
Result<CpuBackend> resolve_backend(CpuBackendRequest request, const CpuCapabilities& caps) {
    CpuBackend wanted = CpuBackend::Scalar;
    switch (request) {
    case CpuBackendRequest::Auto:
        if (has_avx512_core(caps)) return CpuBackend::Avx512;
        if (has_avx2_core(caps)) return CpuBackend::Avx2;
        if (has_base(caps)) return CpuBackend::Pclmul;
        return CpuBackend::Scalar;
    case CpuBackendRequest::Neon:
    case CpuBackendRequest::NeonPmull:
        // CpuBackend has no AArch64 member, so NEON requests fail here.
        return fail("ZELK_CPU_BACKEND requests an AArch64 backend on x86_64");
    case CpuBackendRequest::Scalar:
        wanted = CpuBackend::Scalar;
        break;
    case CpuBackendRequest::Pclmul:
        wanted = CpuBackend::Pclmul;
        break;
    case CpuBackendRequest::Avx2:
        wanted = CpuBackend::Avx2;
        break;
    case CpuBackendRequest::Avx512:
        wanted = CpuBackend::Avx512;
        break;
    }
    if (!backend_supported(wanted, caps)) {
        return fail(fmt::format(
            "ZELK_CPU_BACKEND={} is not supported by this x86_64 CPU; detected capabilities: {}",
            to_string(request), to_string(caps)));
    }
    return wanted;
}

CpuBackendRequest requested_backend() {
    // Read and parsed once; an invalid value ends the process through fatal with the error text.
    static const CpuBackendRequest request = [] {
        const char* raw = std::getenv("ZELK_CPU_BACKEND");
        auto parsed =
            parse_backend_request(raw ? std::optional<std::string_view>(raw) : std::nullopt);
        if (!parsed) fatal(parsed.error().full_text());
        return *parsed;
    }();
    return request;
}

CpuBackend resolve_backend_or_fatal(CpuBackendRequest request, const CpuCapabilities& caps) {
    auto resolved = resolve_backend(request, caps);
    if (!resolved) fatal(resolved.error().full_text());
    return *resolved;
}

CpuBackend resolved_backend() {
    // Resolved once from the cached request and capabilities; an explicit request the CPU cannot
    // run is fatal instead of falling back.
    static const CpuBackend backend =
        resolve_backend_or_fatal(requested_backend(), detect_capabilities());
    return backend;
}

} // namespace zelk
