/*
 * Checks how an error text is turned into a kind and an optional retry delay. When "RPC error: "
 * is followed by a JSON object that is the rest of the text apart from trailing white space, a
 * known integer code decides the kind, and data.retry_in_ms gives a delay capped at 60000 ms.
 * Otherwise the kind comes from keywords and no delay is given. classify_error_text applies those
 * keyword rules in a fixed order and the first match decides. Each kind also has a display name.
 */
#include "devfee/pool/pool_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelk {
namespace {

using std::chrono::milliseconds;
using K = PoolErrorKind;

// One case of the suite: the text and the kind and delay expected from it; a delay of {} means
// none.
struct ClassifyCase {
    std::string text;
    K kind;
    std::optional<milliseconds> delay;
};

class ClassifyPoolError : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyPoolError, GivesKindAndDelay) {
    const auto& c = GetParam();
    // Kind and delay are compared for every case, so a case with {} also checks that no delay was
    // derived.
    const ErrorAdvice advice = classify_pool_error(c.text);
    EXPECT_EQ(advice.kind, c.kind) << c.text;
    EXPECT_EQ(advice.retry_delay, c.delay) << c.text;
}

// As tested, -32010, -32011 and -32012 give Stale, Preparing and Duplicate. A 250000 ms delay
// comes back as 60000, even with an unknown code. A delay that is zero, negative, fractional or a
// string gives none, as does data that is an array. A code too large or not an integer is ignored
// and keywords decide.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyPoolError,
    ::testing::Values(
        // Codes decide when the object is the whole tail of the text.
        ClassifyCase{R"(RPC error: {"code":-32010,"message":"no"})", K::Stale, {}},
        ClassifyCase{R"(RPC error: {"code":-32011,"message":"wait"})", K::Preparing, {}},
        ClassifyCase{R"(RPC error: {"code":-32012,"message":"again"})", K::Duplicate, {}},
        ClassifyCase{R"(RPC error: {"code":-32011,"data":{"retry_in_ms":400}})", K::Preparing,
                     milliseconds(400)},
        // A code beats keywords; trailing white space is allowed.
        ClassifyCase{"RPC error: {\"code\":-32012,\"message\":\"stale\"} \t\r\n", K::Duplicate, {}},
        // Unknown code: keywords after lowering; the delay is capped.
        ClassifyCase{
            R"(RPC error: {"code":-32000,"message":"Pool Template Is Being PREPARED","data":{"retry_in_ms":250000}})",
            K::Preparing, milliseconds(60000)},
        ClassifyCase{R"(RPC error: {"code":-32000,"message":"boom","data":{"retry_in_ms":60000}})",
                     K::Other, milliseconds(60000)},
        // Delays that are not positive integers give none.
        ClassifyCase{R"(RPC error: {"code":-32011,"data":{"retry_in_ms":0}})", K::Preparing, {}},
        ClassifyCase{R"(RPC error: {"code":-32011,"data":{"retry_in_ms":-5}})", K::Preparing, {}},
        ClassifyCase{R"(RPC error: {"code":-32011,"data":{"retry_in_ms":2.5}})", K::Preparing, {}},
        ClassifyCase{
            R"(RPC error: {"code":-32011,"data":{"retry_in_ms":"300"}})", K::Preparing, {}},
        ClassifyCase{
            R"(RPC error: {"code":-32011,"data":[{"retry_in_ms":300}]})", K::Preparing, {}},
        // A fractional or huge code is no code: keywords decide.
        ClassifyCase{R"(RPC error: {"code":-32012.0,"message":"x"})", K::Other, {}},
        ClassifyCase{R"(RPC error: {"code":18446744073709551615,"message":"stale"})", K::Stale, {}},
        // Anything after the object: keywords only, and no delay.
        ClassifyCase{R"(RPC error: {"code":-32012,"data":{"retry_in_ms":5}}: cause)", K::Other, {}},
        ClassifyCase{R"(RPC error: {"code":-32011,"message":"template expired"} x)", K::Stale, {}},
        // Not an object, an empty object, or no JSON at all: keywords.
        ClassifyCase{R"(RPC error: "duplicate")", K::Duplicate, {}},
        ClassifyCase{"RPC error: {}", K::Other, {}},
        ClassifyCase{"RPC error: {not json", K::Other, {}},
        // The marker is searched anywhere in the text.
        ClassifyCase{R"(submit: RPC error: {"code":-32010})", K::Stale, {}},
        // Transport and status texts.
        ClassifyCase{"HTTP 401 Unauthorized from https://127.0.0.1:1/", K::Unauthorized, {}},
        ClassifyCase{"HTTP 403 Forbidden from https://127.0.0.1:1/", K::Unauthorized, {}},
        ClassifyCase{"HTTP 500 Internal Server Error from https://x/", K::Other, {}},
        ClassifyCase{
            "POST https://x/: Operation timed out after 2000 milliseconds", K::Other, {}}));

struct TextCase {
    std::string text;
    K kind;
};

// Only the kind is checked; this function gives no delay.
class ClassifyErrorText : public ::testing::TestWithParam<TextCase> {};

// Rules are tried in the order Unauthorized, Duplicate, Preparing, Stale, so "Duplicate share,
// template is being prepared" is Duplicate and "Template Is Being Prepared, stale" is Preparing.
TEST_P(ClassifyErrorText, FirstMatchingRuleDecides) {
    EXPECT_EQ(classify_error_text(GetParam().text), GetParam().kind) << GetParam().text;
}

// Matching ignores case and looks for substrings, so "http 4010" still contains "http 401"; "http
// 404" matches no rule and is Other, as is the empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyErrorText,
    ::testing::Values(TextCase{"UnAuthorized duplicate stale", K::Unauthorized},
                      TextCase{"FORBIDDEN", K::Unauthorized},
                      TextCase{"http 401 whatever", K::Unauthorized},
                      TextCase{"got HTTP 403", K::Unauthorized},
                      TextCase{"Duplicate share, template is being prepared", K::Duplicate},
                      TextCase{"Template Is Being Prepared, stale", K::Preparing},
                      TextCase{"STALE share", K::Stale},
                      TextCase{"template unknown, expired, consumed, or busy", K::Stale},
                      TextCase{"Unknown Template", K::Stale},
                      TextCase{"template expired", K::Stale},
                      TextCase{"the template is expired", K::Stale},
                      TextCase{"http 4010", K::Unauthorized}, // substring rule
                      TextCase{"http 404 not found", K::Other}, TextCase{"", K::Other}));

// Each display name is spelled like its enumerator.
TEST(PoolErrorKind, NamesAreTheDisplayTexts) {
    EXPECT_EQ(pool_error_kind_name(K::Preparing), "Preparing");
    EXPECT_EQ(pool_error_kind_name(K::Stale), "Stale");
    EXPECT_EQ(pool_error_kind_name(K::Duplicate), "Duplicate");
    EXPECT_EQ(pool_error_kind_name(K::Unauthorized), "Unauthorized");
    EXPECT_EQ(pool_error_kind_name(K::Other), "Other");
}

} // namespace
} // namespace zelk
