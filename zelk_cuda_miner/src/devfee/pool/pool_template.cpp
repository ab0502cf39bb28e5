/*
 * Parses a pool's JSON template answer into a BlockTemplateResponse, then checks and decodes it
 * into a PoolTemplate. The nonce field index must match NONCE_FIELD_INDEX, and the pow fields and
 * target must decode from hex to exact sizes. The share target is then compared with the target
 * embedded in the pow fields, and the work words are precomputed.
 * block_template_response_from_json comes first and decode_template second; synthetic_template
 * builds a response locally and sends it through the same decoding. Any failure returns a message
 * instead of a partial template.
 */
#include "devfee/pool/pool_template.hpp"

#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hex.hpp"
#include "little_endian.hpp"

namespace zelk {
namespace {

// Fails for an absent member or a non-string one, naming the JSON type found, such as number; an
// empty string passes.
Result<std::string> string_member(const nlohmann::json& object, std::string_view name) {
    const auto it = object.find(name);
    if (it == object.end()) return fail(fmt::format("missing field `{}`", name));
    if (!it->is_string())
        return fail(fmt::format("invalid type for field `{}`: expected a string, found {}", name,
                                it->type_name()));
    return it->get<std::string>();
}

Result<std::uint64_t> u64_member(const nlohmann::json& object, std::string_view name) {
    const auto it = object.find(name);
    if (it == object.end()) return fail(fmt::format("missing field `{}`", name));
    // Integers only (the parser keeps larger numbers as floating point), and
    // none below zero.
    const bool fits =
        it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
    // For a bad number the message prints the number itself, such as -1 or 1.5; for anything else
    // it prints the type name, such as string.
    if (!fits)
        return fail(fmt::format(
            "invalid type for field `{}`: expected an unsigned 64-bit integer, found {}", name,
            it->is_number() ? it->dump() : std::string(it->type_name())));
    // Reached only for a non-negative integer, so the conversion keeps its value.
    return it->get<std::uint64_t>();
}

} // namespace

// A value outside the enum is named "Equal".
std::string_view target_relation_name(TargetRelation relation) {
    switch (relation) {
    case TargetRelation::Equal:
        return "Equal";
    case TargetRelation::WorkTargetEasier:
        return "WorkTargetEasier";
    case TargetRelation::WorkTargetHarder:
        return "WorkTargetHarder";
    }
    return "Equal";
}

// Members are read in declaration order and the first bad one ends the read, so a message names
// only that member. Keys not among the seven are never looked at.
Result<BlockTemplateResponse> block_template_response_from_json(const nlohmann::json& value) {
    if (!value.is_object())
        return fail(fmt::format("invalid type: expected a block template object, found {}",
                                value.type_name()));
    BlockTemplateResponse r;
    auto template_id = ZELK_TRY(string_member(value, "template_id"));
    r.template_id = std::move(template_id);
    auto pow = ZELK_TRY(string_member(value, "pow_fields_hex"));
    r.pow_fields_hex = std::move(pow);
    auto index = ZELK_TRY(u64_member(value, "nonce_field_index"));
    r.nonce_field_index = index;
    auto target = ZELK_TRY(string_member(value, "difficulty_target_hex"));
    r.difficulty_target_hex = std::move(target);
    auto height = ZELK_TRY(u64_member(value, "height"));
    r.height = height;
    auto expires = ZELK_TRY(u64_member(value, "expires_in_seconds"));
    r.expires_in_seconds = expires;
    auto n_txs = ZELK_TRY(u64_member(value, "n_txs"));
    r.n_txs = n_txs;
    return r;
}

Result<PoolTemplate> decode_template(const BlockTemplateResponse& response) {
    // Checked before any hex is decoded, so a wrong index is reported even when the hex is bad as
    // well.
    if (response.nonce_field_index != NONCE_FIELD_INDEX)
        return fail(fmt::format("template nonce_field_index must be {}, got {}", NONCE_FIELD_INDEX,
                                response.nonce_field_index));

    // A hex decoding error carries the field name as context; a wrong length is a separate error
    // after decoding succeeds.
    auto pow = ZELK_TRY_CONTEXT(decode_hex(response.pow_fields_hex), "decode pow_fields_hex");
    if (pow.size() != POW_FIELDS_BYTES)
        return fail(
            fmt::format("pow_fields_hex must be {} bytes, got {}", POW_FIELDS_BYTES, pow.size()));

    auto target = ZELK_TRY_CONTEXT(decode_hex(response.difficulty_target_hex),
                                   "decode difficulty_target_hex");
    if (target.size() != TARGET_BYTES)
        return fail(fmt::format("difficulty_target must be 32 bytes, got {}", target.size()));

    PoolTemplate t;
    // The sizes were checked above, so both copies fill their arrays exactly.
    std::memcpy(t.pow_fields.data(), pow.data(), POW_FIELDS_BYTES);
    std::memcpy(t.difficulty_target.data(), target.data(), TARGET_BYTES);

    // Both targets are little-endian 256-bit integers: the most significant
    // differing byte, scanning from byte 31 down, decides.
    t.target_relation = TargetRelation::Equal;
    const std::uint8_t* embedded = t.pow_fields.data() + EMBEDDED_TARGET_OFFSET;
    // The sign of the comparison picks the relation: negative gives WorkTargetHarder, positive
    // gives WorkTargetEasier, and zero keeps Equal.
    const auto order = compare_le256(t.difficulty_target.data(), embedded);
    if (order < 0)
        t.target_relation = TargetRelation::WorkTargetHarder;
    else if (order > 0)
        t.target_relation = TargetRelation::WorkTargetEasier;

    // The 32 embedded bytes become four little-endian words: word 0 from offset 176, word 3 from
    // offset 200.
    for (std::size_t w = 0; w < 4; ++w)
        t.embedded_target[w] = load_le64(embedded + 8 * w);

    t.work_words = prepare_work_words(t.pow_fields);
    t.height = response.height;
    t.expires_in_seconds = response.expires_in_seconds;
    t.n_txs = response.n_txs;
    t.template_id = response.template_id;
    return t;
}

// Builds hex strings of full length and still sends them through decode_template, so the result
// gets the same checks, target relation and work words as a pool's.
Result<PoolTemplate> synthetic_template(std::string template_id, char target_digit) {
    BlockTemplateResponse response;
    response.template_id = std::move(template_id);
    // With all-zero pow fields the embedded target is zero. A target of '0' digits therefore
    // compares Equal, and any other digit gives WorkTargetEasier.
    response.pow_fields_hex = std::string(POW_FIELDS_BYTES * 2, '0');
    response.nonce_field_index = NONCE_FIELD_INDEX;
    response.difficulty_target_hex = std::string(TARGET_BYTES * 2, target_digit);
    response.height = 0;
    // The largest 64-bit value is how this template stands for no expiry.
    response.expires_in_seconds = std::numeric_limits<std::uint64_t>::max();
    response.n_txs = 0;
    return decode_template(response);
}

} // namespace zelk
