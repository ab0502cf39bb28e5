/*
 * Tests CPU feature reporting and the choice of a CPU back-end from ZELK_CPU_BACKEND in three
 * layers. The pure functions come first: to_string of capabilities, parse_backend_request turning
 * the variable's text into a request, and resolve_backend matching a request against capabilities.
 * Those are fed hand-built CpuCapabilities from caps_of. Then the process-wide path:
 * detect_capabilities and resolved_backend, whose result is fixed once per process. Its fatal
 * failures are therefore checked in death tests, where the child process sets the variable before
 * anything reads it.
 */
#include "cpu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zelk {
namespace {

using ::testing::HasSubstr;

// Every parse error ends with this text, placed directly after the quoted value, so the expected
// messages below are the quoted value plus this suffix.
const char* const EXPECTED_LIST =
    "; expected auto, scalar, pclmul, avx2, avx512, neon, or neon-pmull";

// The nine fields print in declaration order, and unset fields print false. The all-true aggregate
// initialiser relies on that same order.
TEST(CpuCapabilities, TextFormListsAllNineFieldsInOrder) {
    CpuCapabilities caps;
    caps.sse4_1 = true;
    caps.pclmulqdq = true;
    caps.avx2 = true;
    EXPECT_EQ(to_string(caps),
              "CpuCapabilities { sse4_1: true, pclmulqdq: true, avx2: true, vpclmulqdq: false, "
              "gfni: false, avx512f: false, avx512bw: false, neon: false, pmull: false }");
    CpuCapabilities all{true, true, true, true, true, true, true, true, true};
    EXPECT_EQ(to_string(all),
              "CpuCapabilities { sse4_1: true, pclmulqdq: true, avx2: true, vpclmulqdq: true, "
              "gfni: true, avx512f: true, avx512bw: true, neon: true, pmull: true }");
}

// The build runs on x86_64, so detection leaves the AArch64 flags false. The same reference comes
// back on each call, so detection is done once and kept.
TEST(CpuCapabilities, DetectionNeverReportsAArch64Features) {
    const CpuCapabilities& caps = detect_capabilities();
    EXPECT_FALSE(caps.neon);
    EXPECT_FALSE(caps.pmull);
    EXPECT_EQ(&caps, &detect_capabilities()) << "detected once and cached";
}

// An empty optional stands for the variable being unset, which the parser treats like empty text.
struct ParseCase {
    std::optional<std::string> raw;
    CpuBackendRequest expected;
};

// Unset, empty, whitespace-only (ASCII or Unicode) and non-UTF-8 values all fall back to Auto
// rather than failing. Other values are trimmed of Unicode whitespace at both ends and matched
// ignoring ASCII case. The "+vpclmul" forms and bare "pmull" are aliases.
TEST(BackendRequest, ParsesAcceptedTexts) {
    const ParseCase cases[] = {
        {std::nullopt, CpuBackendRequest::Auto},
        {"", CpuBackendRequest::Auto},
        {" \t\n\v\f\r", CpuBackendRequest::Auto},
        {"\u3000\u00a0\u2028", CpuBackendRequest::Auto},
        {"\xff\xfe avx-512", CpuBackendRequest::Auto}, // not UTF-8
        {"\xed\xa0\x80", CpuBackendRequest::Auto},     // encoded surrogate
        {"auto", CpuBackendRequest::Auto},
        {"AUTO", CpuBackendRequest::Auto},
        {"scalar", CpuBackendRequest::Scalar},
        {"Pclmul", CpuBackendRequest::Pclmul},
        {" AVX2 ", CpuBackendRequest::Avx2},
        {"avx2+vpclmul", CpuBackendRequest::Avx2},
        {"avx512", CpuBackendRequest::Avx512},
        {"Avx512+VPCLMUL", CpuBackendRequest::Avx512},
        {"\u2003avx512\u0085", CpuBackendRequest::Avx512},
        {"neon", CpuBackendRequest::Neon},
        {"pmull", CpuBackendRequest::NeonPmull},
        {"neon-pmull", CpuBackendRequest::NeonPmull},
        {"NEON+PMULL", CpuBackendRequest::NeonPmull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw ? "\"" + *c.raw + "\"" : std::string("unset"));
        // The string_view points into the case's own string, which outlives the call within this
        // iteration.
        auto r =
            parse_backend_request(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt);
        ASSERT_TRUE(r.has_value()) << r.error().full_text();
        EXPECT_EQ(*r, c.expected);
    }
}

TEST(BackendRequest, RejectsOtherTextsQuotingTheValueAsRead) {
    const std::pair<std::string, std::string> cases[] = {
        {"avx-512", "\"avx-512\""},
        {"sse", "\"sse\""},
        {" Sse\t", "\" Sse\\t\""},
        {"avx2 avx512", "\"avx2 avx512\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"x\ny\x01", "\"x\\ny\\u{1}\""},
        {"\u00a0ＡＶＸ2\u00a0", "\"\\u{a0}ＡＶＸ2\\u{a0}\""}, // no folding outside ASCII
        {"avx2\u200b", "\"avx2\\u{200b}\""},
    };
    for (const auto& [raw, quoted] : cases) {
        SCOPED_TRACE(raw);
        auto r = parse_backend_request(raw);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full_text(), "invalid ZELK_CPU_BACKEND=" + quoted + EXPECTED_LIST);
    }
}

// Only the six x86 flags are set here; gfni, neon and pmull keep their default false.
CpuCapabilities caps_of(bool sse41, bool pclmul, bool avx2, bool vpclmul, bool avx512f,
                        bool avx512bw) {
    CpuCapabilities c;
    c.sse4_1 = sse41;
    c.pclmulqdq = pclmul;
    c.avx2 = avx2;
    c.vpclmulqdq = vpclmul;
    c.avx512f = avx512f;
    c.avx512bw = avx512bw;
    return c;
}

// The rows give the order Avx512, Avx2, Pclmul, Scalar. Avx512 is picked without avx2 but not
// without avx512bw. Losing avx512f or avx512bw drops to Avx2. Lacking vpclmulqdq drops both vector
// back-ends to Pclmul. Lacking sse4_1 or pclmulqdq gives Scalar even when every wider flag is set.
TEST(BackendResolution, AutoPicksTheFastestGrantedBackend) {
    struct Case {
        CpuCapabilities caps;
        CpuBackend expected;
    };
    const Case cases[] = {
        {caps_of(true, true, true, true, true, true), CpuBackend::Avx512},
        {caps_of(true, true, false, true, true, true), CpuBackend::Avx512}, // avx2 not needed
        {caps_of(true, true, true, true, true, false), CpuBackend::Avx2},
        {caps_of(true, true, true, true, false, false), CpuBackend::Avx2},
        {caps_of(true, true, true, false, true, true), CpuBackend::Pclmul},
        {caps_of(true, true, false, false, false, false), CpuBackend::Pclmul},
        {caps_of(false, true, true, true, true, true), CpuBackend::Scalar},
        {caps_of(true, false, true, true, true, true), CpuBackend::Scalar},
        {CpuCapabilities{}, CpuBackend::Scalar},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.caps));
        auto r = resolve_backend(CpuBackendRequest::Auto, c.caps);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.expected);
    }
}

// An explicit request yields that back-end or an error, never a lesser one. Avx2 without avx2
// fails even though Avx512 would run. Each success must also pass backend_supported, keeping the
// two checks in agreement. Errors name the request by to_string (for example "Avx512") and append
// the full capabilities.
TEST(BackendResolution, ExplicitRequestsNeverFallBack) {
    const CpuCapabilities full = caps_of(true, true, true, true, true, true);
    const CpuCapabilities no_vpclmul = caps_of(true, true, true, false, true, true);
    const CpuCapabilities base_only = caps_of(true, true, false, false, false, false);
    const CpuCapabilities no_bw = caps_of(true, true, true, true, true, false);
    struct Case {
        CpuBackendRequest request;
        CpuCapabilities caps;
        std::optional<CpuBackend> expected;
    };
    const Case cases[] = {
        {CpuBackendRequest::Scalar, CpuCapabilities{}, CpuBackend::Scalar},
        {CpuBackendRequest::Scalar, full, CpuBackend::Scalar},
        {CpuBackendRequest::Pclmul, base_only, CpuBackend::Pclmul},
        {CpuBackendRequest::Pclmul, caps_of(false, true, true, true, true, true), std::nullopt},
        {CpuBackendRequest::Avx2, full, CpuBackend::Avx2},
        {CpuBackendRequest::Avx2, no_vpclmul, std::nullopt},
        {CpuBackendRequest::Avx2, caps_of(true, true, false, true, true, true), std::nullopt},
        {CpuBackendRequest::Avx512, full, CpuBackend::Avx512},
        {CpuBackendRequest::Avx512, no_vpclmul, std::nullopt},
        {CpuBackendRequest::Avx512, no_bw, std::nullopt},
        {CpuBackendRequest::Avx512, base_only, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.request)) + " on " + to_string(c.caps));
        auto r = resolve_backend(c.request, c.caps);
        if (c.expected) {
            ASSERT_TRUE(r.has_value()) << r.error().full_text();
            EXPECT_EQ(*r, *c.expected);
            EXPECT_TRUE(backend_supported(*r, c.caps));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().full_text(),
                      "ZELK_CPU_BACKEND=" + std::string(to_string(c.request)) +
                          " is not supported by this x86_64 CPU; detected capabilities: " +
                          to_string(c.caps));
        }
    }
}

// The architecture decides here, not the flags: even with neon and pmull set, an AArch64 request
// is refused with a fixed message.
TEST(BackendResolution, AArch64RequestsAreRefusedWhateverTheCapabilities) {
    CpuCapabilities everything{true, true, true, true, true, true, true, true, true};
    for (auto request : {CpuBackendRequest::Neon, CpuBackendRequest::NeonPmull}) {
        auto r = resolve_backend(request, everything);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full_text(), "ZELK_CPU_BACKEND requests an AArch64 backend on x86_64");
    }
}

// This runs in the test process's own environment, so it asserts only that whatever the variable
// holds resolves. It then checks that the cached choice matches a fresh resolution.
TEST(BackendResolution, ProcessChoiceFollowsTheRules) {
    auto expected = resolve_backend(requested_backend(), detect_capabilities());
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(resolved_backend(), *expected);
    EXPECT_TRUE(backend_supported(resolved_backend(), detect_capabilities()));
}

// These run in a fresh process each (threadsafe style), so the variable is read
// for the first time inside the statement.
class CpuBackendDeathTest : public ::testing::Test {
protected:
    // Set in SetUp so every test of this fixture gets the fresh-process style before its death
    // statement runs.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The reported value keeps the leading space and the original case, matching the parse tests'
// quoting.
TEST_F(CpuBackendDeathTest, InvalidValueIsFatal) {
    EXPECT_DEATH(
        {
            setenv("ZELK_CPU_BACKEND", " Avx-512", 1);
            (void)resolved_backend();
        },
        HasSubstr(std::string("invalid ZELK_CPU_BACKEND=\" Avx-512\"") + EXPECTED_LIST));
}

TEST_F(CpuBackendDeathTest, AArch64RequestIsFatal) {
    EXPECT_DEATH(
        {
            setenv("ZELK_CPU_BACKEND", "NEON+PMULL", 1);
            (void)resolved_backend();
        },
        HasSubstr("ZELK_CPU_BACKEND requests an AArch64 backend on x86_64"));
}

TEST_F(CpuBackendDeathTest, UnsupportedExplicitRequestIsFatal) {
    // Use the real variable when this processor lacks a back-end; otherwise the
    // same fatal path on a processor without the vector multiply.
    if (!backend_supported(CpuBackend::Avx512, detect_capabilities())) {
        EXPECT_DEATH(
            {
                setenv("ZELK_CPU_BACKEND", "avx512", 1);
                (void)resolved_backend();
            },
            HasSubstr("ZELK_CPU_BACKEND=Avx512 is not supported by this x86_64 CPU; detected "
                      "capabilities: " +
                      to_string(detect_capabilities())));
    } else {
        // Everything but vpclmulqdq, which the resolution rows show Avx512 requires, so this goes
        // down the same fatal path with these capabilities in the message.
        const CpuCapabilities old = caps_of(true, true, true, false, true, true);
        EXPECT_DEATH((void)resolve_backend_or_fatal(CpuBackendRequest::Avx512, old),
                     HasSubstr("ZELK_CPU_BACKEND=Avx512 is not supported by this x86_64 CPU; "
                               "detected capabilities: " +
                               to_string(old)));
    }
}

} // namespace
} // namespace zelk
