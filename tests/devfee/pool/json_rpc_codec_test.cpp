/*
 * Checks the JSON-RPC text the pool client sends and the decoding of what it receives. Request
 * bodies are compared byte for byte, so member order, escaping and the lack of white space are all
 * fixed, and the nonce must come out as 32 hex digits in little-endian byte order. Responses are
 * decoded against a list of watched result members. A repeated top-level error or result is
 * refused, and so is a repeated watched member directly inside result. Repeats anywhere else are
 * accepted, and nesting is capped at 64 levels.
 */
#include "devfee/pool/json_rpc_codec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {
namespace {

// Each case gives a coinbase, a long-poll wait and an optional current template id. The params
// array gets a second, options object only when wait_ms is nonzero, and current_template_id goes
// into that object only then.
TEST(RpcRequest, BodiesAreCompactWithMembersInOrder) {
    struct Case {
        std::string coinbase;
        std::uint64_t wait_ms;
        std::optional<std::string_view> current;
        std::string body;
    };
    // The last case shows that quotes and backslashes in both strings are JSON-escaped rather than
    // copied through.
    const Case cases[] = {
        {"", 0, std::nullopt,
         R"({"jsonrpc":"2.0","id":1,"method":"quillmar_getBlockTemplate","params":[""]})"},
        // No long-poll: the current id is not sent.
        {"cb1", 0, "ap7-1",
         R"({"jsonrpc":"2.0","id":1,"method":"quillmar_getBlockTemplate","params":["cb1"]})"},
        {"", 30000, std::nullopt,
         R"({"jsonrpc":"2.0","id":1,"method":"quillmar_getBlockTemplate","params":["",{"wait_ms":30000}]})"},
        {"x\"y", 5, "t\\1",
         R"({"jsonrpc":"2.0","id":1,"method":"quillmar_getBlockTemplate","params":["x\"y",{"wait_ms":5,"current_template_id":"t\\1"}]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(template_request_body(c.coinbase, c.wait_ms, c.current), c.body);
    // The nonce 1 is written low byte first: 01, then fifteen zero bytes.
    EXPECT_EQ(
        submit_request_body("ap9-2", 1),
        R"({"jsonrpc":"2.0","id":1,"method":"quillmar_submitBlock","params":["ap9-2","01000000000000000000000000000000"]})");
}

// Byte k of the 128-bit value, counted from the least significant, becomes hex pair k of the
// string.
TEST(RpcRequest, NonceIsSentLittleEndian) {
    EXPECT_EQ(nonce_hex(0), std::string(32, '0'));
    EXPECT_EQ(nonce_hex(U128_MAX), std::string(32, 'f'));
    // make_u128 takes the low word first, as the expected text shows: the low word's bytes 00..07
    // come out first, then the high word's 08..0f.
    EXPECT_EQ(nonce_hex(make_u128(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL)),
              "000102030405060708090a0b0c0d0e0f");
    // Shifting 0xab left by 120 bits makes it the most significant byte, so it lands in the last
    // hex pair.
    EXPECT_EQ(nonce_hex(static_cast<u128>(0xab) << 120), std::string(30, '0') + "ab");
}

// Only height and n_txs are checked for repeats inside result; the repeated x and the nested
// height in the cases below must pass.
TEST(JsonRpcResponse, DecodesTheTwoMembersAndRefusesDuplicates) {
    const std::array<std::string_view, 2> watched = {"height", "n_txs"};
    struct Case {
        std::string body;
        std::string error; // empty: decodes
        bool has_error = false, has_result = false;
    };
    // A member set to null decodes as absent, so error:null and result:null leave both optionals
    // empty; jsonrpc and id are not required, as the empty object shows.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"result":"ok"})", "", false, true},
        {R"({"error":null,"result":null})", "", false, false},
        {R"({"error":{"code":1},"result":null})", "", true, false},
        {R"({})", "", false, false},
        {R"({"id":1,"id":2,"result":{"x":1,"x":2,"height":1}})", "", false, true},
        {R"({"result":{"height":1,"inner":{"height":1,"height":2}}})", "", false, true},
        {R"({"result":1,"result":2})", "duplicate field `result`"},
        {R"({"error":null,"error":null})", "duplicate field `error`"},
        {R"({"result":{"height":1,"n_txs":2,"height":3}})", "duplicate field `height`"},
        {R"([{"result":1}])", "invalid type: expected a JSON-RPC response object, found array"},
        {R"({"result":1} x)", "invalid JSON"},
        // A NUL byte ends nothing: what follows it is still part of the body.
        {std::string("{\"result\":1}\0x", 14), "invalid JSON"},
        {std::string("{\"result\":1}\0", 13), "invalid JSON"},
        // Nesting up to 64 levels is decoded; one more is refused, also when the
        // rest of the body would not even parse.
        {R"({"result":)" + std::string(63, '[') + std::string(63, ']') + "}", "", false, true},
        {R"({"result":)" + std::string(64, '[') + std::string(64, ']') + "}",
         "JSON nested deeper than 64 levels"},
        {std::string(200000, '['), "JSON nested deeper than 64 levels"},
        {R"({"result":{"a":)" + std::string(70, '[') + "}", "JSON nested deeper than 64 levels"},
        {"", "invalid JSON"},
    };
    for (const auto& c : cases) {
        // The outer object is one level, so 63 arrays inside it make 64 levels and decode, while
        // 64 arrays make 65 and are refused.
        auto r = decode_json_rpc_response(c.body, watched);
        if (c.error.empty()) {
            // ASSERT ends the test at the first case that fails unexpectedly and prints the body
            // and the decoder's message, so the failing case can be found.
            ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().full_text();
            EXPECT_EQ(r->error.has_value(), c.has_error) << c.body;
            EXPECT_EQ(r->result.has_value(), c.has_result) << c.body;
        } else {
            ASSERT_FALSE(r.has_value()) << c.body;
            // The full error text is compared, so the wording of each message is part of what is
            // tested.
            EXPECT_EQ(r.error().full_text(), c.error) << c.body;
        }
    }
}

} // namespace
} // namespace zelk
