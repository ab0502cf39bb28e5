#pragma once
// The JSON-RPC 2.0 messages of the pool protocol: the two request bodies and
// the decoding of an answer body (the envelope, its error and result members,
// and the result of each method), with no transport attached.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devfee/pool/pool_template.hpp"
#include "error.hpp"
#include "u128.hpp"

namespace zelk {

// The deepest nesting of arrays and objects a response may have; the miner
// reads three levels.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// The request bodies, compact JSON with members in the fixed order.
std::string template_request_body(std::string_view coinbase, std::uint64_t wait_ms,
                                  std::optional<std::string_view> current_template_id);
std::string submit_request_body(std::string_view template_id, u128 nonce);
// The nonce as sent: its 16 bytes, least significant first, as 32 lowercase
// hexadecimal digits.
std::string nonce_hex(u128 nonce);

// The two members of a JSON-RPC answer that the miner reads; JSON null counts
// as absent.
struct JsonRpcResponse {
    std::optional<nlohmann::json> error;
    std::optional<nlohmann::json> result;
};

// Decodes an answer body; nesting deeper than MAX_JSON_DEPTH is refused
// before the value is built. Besides "error" and "result", the names in
// `result_members` are refused when they occur twice inside the result object.
Result<JsonRpcResponse> decode_json_rpc_response(std::string_view body,
                                                 std::span<const std::string_view> result_members);

// What the template method makes of a 2xx answer body: the envelope, the
// error member, the result, then decode_template.
Result<PoolTemplate> template_from_response_body(std::string_view body);
// What the submit method makes of a 2xx answer body.
Result<void> submit_outcome_from_response_body(std::string_view body);

} // namespace zelk
