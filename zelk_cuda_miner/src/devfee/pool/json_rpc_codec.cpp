/*
 * Builds the two JSON-RPC 2.0 request bodies of the pool protocol and turns answer bodies into a
 * decoded result or an error. Every request goes through envelope, which writes jsonrpc, id,
 * method and params in that order, with id fixed at 1. decode_json_rpc_response reads an answer in
 * three passes: a SAX pass that only measures nesting, a parse whose callback watches repeated
 * member names, and a lookup of the error and result members. template_from_response_body and
 * submit_outcome_from_response_body sit on top of it and add the checks each method needs.
 */
#include "devfee/pool/json_rpc_codec.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "hex.hpp"
#include "little_endian.hpp"

namespace zelk {
namespace {

constexpr std::string_view METHOD_GET_TEMPLATE = "quillmar_getBlockTemplate";
constexpr std::string_view METHOD_SUBMIT = "quillmar_submitBlock";

std::string compact_json(const nlohmann::json& value) {
    // Indent -1 gives one line with no spaces between tokens. The replace handler writes invalid
    // UTF-8 in strings as a replacement character instead of throwing, so an odd error member from
    // the pool can still go into the error text.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ordered_json keeps insertion order, so the body is always
// {"jsonrpc":"2.0","id":1,"method":...,"params":...} in exactly that sequence.
std::string envelope(std::string_view method, nlohmann::ordered_json params) {
    nlohmann::ordered_json request;
    request["jsonrpc"] = "2.0";
    request["id"] = 1;
    request["method"] = method;
    request["params"] = std::move(params);
    return request.dump();
}

} // namespace

std::string nonce_hex(u128 nonce) { return encode_hex(le128_bytes(nonce)); }

std::string template_request_body(std::string_view coinbase, std::uint64_t wait_ms,
                                  std::optional<std::string_view> current_template_id) {
    auto params = nlohmann::ordered_json::array();
    params.push_back(coinbase);
    if (wait_ms != 0) {
        nlohmann::ordered_json options;
        options["wait_ms"] = wait_ms;
        if (current_template_id) options["current_template_id"] = *current_template_id;
        params.push_back(std::move(options));
    }
    return envelope(METHOD_GET_TEMPLATE, std::move(params));
}

// Params are [template_id, nonce_hex(nonce)], so the nonce always travels as 32 hex digits, low
// byte first.
std::string submit_request_body(std::string_view template_id, u128 nonce) {
    auto params = nlohmann::ordered_json::array();
    params.push_back(template_id);
    params.push_back(nonce_hex(nonce));
    return envelope(METHOD_SUBMIT, std::move(params));
}

namespace {

// A SAX pass that only measures nesting and stops at the first container
// deeper than MAX_JSON_DEPTH, so that no later step (copying, writing the
// value back out) ever recurses deeper than that.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
public:
    bool too_deep = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // A parse stops at the first container past MAX_JSON_DEPTH. With a limit of 64, the 65th
    // nested opening bracket sets too_deep and returns false, which ends the SAX walk.
    bool enter() {
        if (++depth_ > MAX_JSON_DEPTH) too_deep = true;
        return !too_deep;
    }
    bool leave() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
};

} // namespace

Result<JsonRpcResponse> decode_json_rpc_response(std::string_view body,
                                                 std::span<const std::string_view> result_members) {
    // A NUL byte is never part of JSON text; the parser would take it for the
    // end of the input and ignore whatever follows.
    if (body.find('\0') != std::string_view::npos) return fail("invalid JSON");
    DepthCheck depth;
    // Strict mode refuses trailing text after the value. A syntax error only ends this pass; the
    // full parse below reports it as "invalid JSON", and this pass stays responsible just for
    // depth.
    nlohmann::json::sax_parse(body.begin(), body.end(), &depth,
                              nlohmann::json::input_format_t::json, /*strict=*/true);
    if (depth.too_deep)
        return fail(fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH));
    // Duplicate members are caught while parsing: the parser keeps only the
    // last value of a repeated name, so the callback watches every key.
    struct Frame {
        // Whether this frame is an object; key events only occur inside objects, so frames.back()
        // is an object frame whenever a key arrives.
        bool object = false;
        std::string name; // the member name this container is the value of
        std::vector<std::string> keys;
        std::string last_key;
    };
    std::vector<Frame> frames;
    std::optional<std::string> duplicate;
    auto on_event = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
        case E::object_start:
        case E::array_start: {
            Frame f;
            f.object = event == E::object_start;
            // A container gets a name only when its parent is an object. An object inside an array
            // keeps an empty name, so a "result" found inside an array is never treated as the
            // result object.
            if (!frames.empty() && frames.back().object) f.name = frames.back().last_key;
            frames.push_back(std::move(f));
            break;
        }
        case E::object_end:
        case E::array_end:
            if (!frames.empty()) frames.pop_back();
            break;
        case E::key: {
            Frame& f = frames.back();
            const std::string key = parsed.get<std::string>();
            // Every key is kept per frame, so repeats are found at any depth. Only the watched
            // ones below become an error, and only the first watched repeat is reported.
            const bool seen = std::find(f.keys.begin(), f.keys.end(), key) != f.keys.end();
            f.keys.push_back(key);
            f.last_key = key;
            if (seen && !duplicate) {
                const bool top = frames.size() == 1;
                // Depth 2 under the key "result" is the result object itself. Its members named in
                // result_members are checked, while deeper members and other sibling objects are
                // not.
                const bool in_result = frames.size() == 2 && f.name == "result";
                const bool watched =
                    (top && (key == "error" || key == "result")) ||
                    (in_result && std::find(result_members.begin(), result_members.end(), key) !=
                                      result_members.end());
                if (watched) duplicate = key;
            }
            break;
        }
        case E::value:
            break;
        }
        return true;
    };
    const auto value = nlohmann::json::parse(body.begin(), body.end(), on_event,
                                             /*allow_exceptions=*/false);
    // The checks run in this order: invalid JSON first, then a watched duplicate, then a top level
    // that is not an object (for example a bare array gives "found array").
    if (value.is_discarded()) return fail("invalid JSON");
    if (duplicate) return fail(fmt::format("duplicate field `{}`", *duplicate));
    if (!value.is_object())
        return fail(fmt::format("invalid type: expected a JSON-RPC response object, found {}",
                                value.type_name()));
    JsonRpcResponse response;
    // A member that is missing and a member that is explicitly null both leave the optional empty.
    if (auto it = value.find("error"); it != value.end() && !it->is_null()) response.error = *it;
    if (auto it = value.find("result"); it != value.end() && !it->is_null()) response.result = *it;
    return response;
}

Result<PoolTemplate> template_from_response_body(std::string_view body) {
    // The typed decoding of the result belongs to decoding the answer, so it
    // is checked before the error member, as one step.
    auto response = ZELK_TRY_CONTEXT(decode_json_rpc_response(body, BLOCK_TEMPLATE_MEMBERS),
                                     "decode JSON-RPC response");
    // Typed decoding of a present result happens before the error member is looked at. A body with
    // an error and a malformed result therefore fails with the decode error, not with "RPC error".
    std::optional<BlockTemplateResponse> result;
    if (response.result) {
        auto typed = ZELK_TRY_CONTEXT(block_template_response_from_json(*response.result),
                                      "decode JSON-RPC response");
        result = std::move(typed);
    }
    if (response.error) return fail(fmt::format("RPC error: {}", compact_json(*response.error)));
    // Both members missing or null gives this error. When both are present, the error wins once
    // the result has decoded.
    if (!result) return fail("RPC returned null result");
    return decode_template(*result);
}

Result<void> submit_outcome_from_response_body(std::string_view body) {
    auto response =
        ZELK_TRY_CONTEXT(decode_json_rpc_response(body, {}), "decode JSON-RPC response");
    // A present result must be a JSON string; a number result fails here even when an error member
    // is also present.
    if (response.result && !response.result->is_string())
        return fail(Error(fmt::format("invalid type: expected a string result, found {}",
                                      response.result->type_name()))
                        .context("decode JSON-RPC response"));
    if (response.error) return fail(fmt::format("RPC error: {}", compact_json(*response.error)));
    if (!response.result) return fail("RPC returned null result");
    return {};
}

} // namespace zelk
