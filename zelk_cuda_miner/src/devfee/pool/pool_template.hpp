#pragma once
// Block templates: the pool's answer as sent (BlockTemplateResponse) and the
// decoded work record the miner mines on (PoolTemplate), with its per-template
// hash precomputation.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "devfee/work/work_evaluation.hpp"
#include "error.hpp"

namespace zelk {

// POW_FIELDS_BYTES and NONCE_FIELD_INDEX come with the work evaluation.
inline constexpr std::size_t TARGET_BYTES = 32;
// Where the pow fields carry their own target (fields 11 and 12).
inline constexpr std::size_t EMBEDDED_TARGET_OFFSET = 176;

// The result of the template method, member for member.
struct BlockTemplateResponse {
    std::string template_id;
    std::string pow_fields_hex;
    std::uint64_t nonce_field_index = 0;
    std::string difficulty_target_hex;
    std::uint64_t height = 0;
    std::uint64_t expires_in_seconds = 0;
    std::uint64_t n_txs = 0;
};

// How the share target compares with the target embedded in the pow fields.
enum class TargetRelation : std::uint8_t { Equal = 0, WorkTargetEasier = 1, WorkTargetHarder = 2 };
std::string_view target_relation_name(TargetRelation relation);

struct PoolTemplate {
    std::array<std::uint8_t, POW_FIELDS_BYTES> pow_fields{};
    std::array<std::uint8_t, TARGET_BYTES> difficulty_target{}; // little-endian 256-bit
    std::array<std::uint64_t, 4> embedded_target{};             // least significant word first
    WorkWords work_words{};
    std::uint64_t height = 0;
    std::uint64_t expires_in_seconds = 0;
    std::uint64_t n_txs = 0;
    std::string template_id;
    TargetRelation target_relation = TargetRelation::Equal;
};

// Checks and decodes a template answer, and precomputes its WorkWords.
Result<PoolTemplate> decode_template(const BlockTemplateResponse& response);

// A template made on this machine rather than by a pool, decoded exactly as a
// pool's would be: 256 zero bytes of pow fields, a target of 32 bytes that
// each read `target_digit` twice in hexadecimal ('0': no hash meets it; 'f':
// nearly every hash does), height 0, no expiry, no transactions.
Result<PoolTemplate> synthetic_template(std::string template_id, char target_digit);

// Reads the seven members from a JSON object: "missing field `{}`" for an
// absent one, an "invalid type" message for a member of the wrong JSON type.
Result<BlockTemplateResponse> block_template_response_from_json(const nlohmann::json& value);

// The member names of BlockTemplateResponse, in order.
inline constexpr std::array<std::string_view, 7> BLOCK_TEMPLATE_MEMBERS = {
    "template_id",        "pow_fields_hex", "nonce_field_index", "difficulty_target_hex", "height",
    "expires_in_seconds", "n_txs"};

} // namespace zelk
