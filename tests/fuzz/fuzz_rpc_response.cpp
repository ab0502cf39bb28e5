// A pool's answer body, decoded as the client decodes it: the JSON-RPC
// envelope (duplicate members, error and result forms), the typed template
// result, then decode_template; and the same body as a submission answer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devfee/pool/json_rpc_codec.hpp"
#include "devfee/pool/pool_error.hpp"
#include "fuzz_check.hpp"
#include "hex.hpp"

namespace {

using namespace zelk;

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return text.starts_with(p); });
}

// "RPC error: " followed by the error value written back as compact JSON: that
// text parses to a value that writes out to the same text again, and the
// classifier reads its code.
void check_rpc_error_text(const std::string& text) {
    const std::string json_text = text.substr(std::string_view("RPC error: ").size());
    const auto value = nlohmann::json::parse(json_text, nullptr, false);
    FUZZ_CHECK(!value.is_discarded());
    FUZZ_CHECK(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) == json_text);
    const ErrorAdvice advice = classify_pool_error(text);
    FUZZ_CHECK(advice == classify_pool_error(text));
    if (value.is_object()) {
        const auto code = value.find("code");
        if (code != value.end() && code->is_number_integer()) {
            if (*code == -32010) FUZZ_CHECK(advice.kind == PoolErrorKind::Stale);
            if (*code == -32011) FUZZ_CHECK(advice.kind == PoolErrorKind::Preparing);
            if (*code == -32012) FUZZ_CHECK(advice.kind == PoolErrorKind::Duplicate);
        }
    }
}

void check_template_error(const Error& error) {
    const std::string text = error.full_text();
    FUZZ_CHECK(!error.message().empty());
    FUZZ_CHECK(starts_with_any(
        text, {"decode JSON-RPC response: ", "RPC error: ", "RPC returned null result",
               "template nonce_field_index must be 10, got ",
               "decode pow_fields_hex: ", "pow_fields_hex must be 256 bytes, got ",
               "decode difficulty_target_hex: ", "difficulty_target must be 32 bytes, got "}));
    if (text.starts_with("RPC error: ")) check_rpc_error_text(text);
    for (const std::string& link : error.chain())
        FUZZ_CHECK(!link.empty());
}

// A decoded template holds exactly what the answer said.
void check_template(const PoolTemplate& t, std::string_view body) {
    const auto value = nlohmann::json::parse(body, nullptr, false);
    FUZZ_CHECK(value.is_object());
    const auto& result = value.at("result");
    FUZZ_CHECK(result.at("nonce_field_index").get<std::uint64_t>() == 10);
    FUZZ_CHECK(t.template_id == result.at("template_id").get<std::string>());
    FUZZ_CHECK(encode_hex(t.pow_fields) ==
               fuzz::ascii_lower(result.at("pow_fields_hex").get<std::string>()));
    FUZZ_CHECK(encode_hex(t.difficulty_target) ==
               fuzz::ascii_lower(result.at("difficulty_target_hex").get<std::string>()));
    FUZZ_CHECK(t.height == result.at("height").get<std::uint64_t>());
    FUZZ_CHECK(t.expires_in_seconds == result.at("expires_in_seconds").get<std::uint64_t>());
    FUZZ_CHECK(t.n_txs == result.at("n_txs").get<std::uint64_t>());
    for (std::size_t w = 0; w < 4; ++w) {
        std::uint64_t word = 0;
        for (std::size_t b = 0; b < 8; ++b)
            word |= static_cast<std::uint64_t>(t.pow_fields[EMBEDDED_TARGET_OFFSET + 8 * w + b])
                    << (8 * b);
        FUZZ_CHECK(t.embedded_target[w] == word);
    }
    // The relation compares the two little-endian numbers from the top byte down.
    TargetRelation relation = TargetRelation::Equal;
    for (std::size_t i = TARGET_BYTES; i-- > 0;) {
        const std::uint8_t share = t.difficulty_target[i];
        const std::uint8_t embedded = t.pow_fields[EMBEDDED_TARGET_OFFSET + i];
        if (share != embedded) {
            relation = share < embedded ? TargetRelation::WorkTargetHarder
                                        : TargetRelation::WorkTargetEasier;
            break;
        }
    }
    FUZZ_CHECK(t.target_relation == relation);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    const Result<PoolTemplate> decoded = template_from_response_body(body);
    const Result<PoolTemplate> again = template_from_response_body(body);
    FUZZ_CHECK(decoded.has_value() == again.has_value());
    if (decoded) {
        FUZZ_CHECK(decoded->pow_fields == again->pow_fields);
        FUZZ_CHECK(decoded->work_words == again->work_words);
        FUZZ_CHECK(decoded->template_id == again->template_id);
        check_template(*decoded, body);
    } else {
        FUZZ_CHECK(decoded.error() == again.error());
        check_template_error(decoded.error());
    }

    const Result<void> submitted = submit_outcome_from_response_body(body);
    const Result<void> submitted_again = submit_outcome_from_response_body(body);
    FUZZ_CHECK(submitted.has_value() == submitted_again.has_value());
    if (!submitted) {
        FUZZ_CHECK(submitted.error() == submitted_again.error());
        const std::string text = submitted.error().full_text();
        FUZZ_CHECK(!submitted.error().message().empty());
        FUZZ_CHECK(starts_with_any(
            text, {"decode JSON-RPC response: ", "RPC error: ", "RPC returned null result"}));
        if (text.starts_with("RPC error: ")) check_rpc_error_text(text);
    }
    // An envelope that decodes for one method decodes for the other: a
    // refusal of the envelope itself (not of the result) is shared.
    if (submitted && !decoded) {
        FUZZ_CHECK(!decoded.error().full_text().starts_with("RPC error: "));
        FUZZ_CHECK(decoded.error().full_text() != "RPC returned null result");
    }
    return 0;
}
