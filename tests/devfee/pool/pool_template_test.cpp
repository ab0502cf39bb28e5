/*
 * Tests how a pool's block template response is read and decoded. The JSON reader takes the seven
 * members, and there are hex helpers. decode_template checks the nonce field index, decodes 256
 * pow-field bytes and a 32-byte target, and compares that target with the one embedded at bytes
 * 176..207 of the fields. A sample response built from a fixed byte pattern is the well-formed
 * base that each case edits. Failure cases fix both the order of the checks and their exact texts.
 */
#include "devfee/pool/pool_template.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "hex.hpp"

namespace zelk {
namespace {

using ::testing::StartsWith;

// 7 is odd, so i * 7 + 3 modulo 256 gives each index a distinct byte; for example, f[0] = 3 and
// f[37] = 262 - 256 = 6. A misplaced byte therefore always shows up.
std::array<std::uint8_t, 256> sample_fields() {
    std::array<std::uint8_t, 256> f{};
    for (std::size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return f;
}

// A well-formed response whose target equals the embedded one.
BlockTemplateResponse sample_response() {
    const auto fields = sample_fields();
    BlockTemplateResponse r;
    r.template_id = "ap12-3";
    r.pow_fields_hex = encode_hex(fields);
    r.nonce_field_index = 10;
    // The target is copied from bytes 176..207 of the fields, so the two targets compare Equal.
    r.difficulty_target_hex = encode_hex(std::span<const std::uint8_t>(fields.data() + 176, 32));
    r.height = 12;
    r.expires_in_seconds = 30;
    r.n_txs = 4;
    return r;
}

TEST(DecodeTemplate, DecodesEveryField) {
    BlockTemplateResponse r = sample_response();
    // Upper-case digits are accepted.
    for (char& c : r.pow_fields_hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto t = decode_template(r);
    ASSERT_TRUE(t.has_value()) << t.error().full_text();
    const auto fields = sample_fields();
    EXPECT_EQ(t->pow_fields, fields);
    EXPECT_EQ(t->template_id, "ap12-3");
    EXPECT_EQ(t->height, 12u);
    EXPECT_EQ(t->expires_in_seconds, 30u);
    EXPECT_EQ(t->n_txs, 4u);
    EXPECT_EQ(t->target_relation, TargetRelation::Equal);
    EXPECT_EQ(t->work_words, prepare_work_words(fields));
    // Bytes 176..207 as four little-endian words, least significant first.
    for (std::size_t w = 0; w < 4; ++w) {
        std::uint64_t expected = 0;
        for (std::size_t b = 0; b < 8; ++b)
            expected |= static_cast<std::uint64_t>(fields[176 + 8 * w + b]) << (8 * b);
        EXPECT_EQ(t->embedded_target[w], expected) << w;
    }
}

TEST(DecodeTemplate, TargetRelationComparesLittleEndianIntegers) {
    struct Case {
        std::size_t byte;
        int delta;
        TargetRelation relation;
    };
    // Byte 31 is the most significant. Raising a byte of the work target makes it larger, and so
    // easier than the embedded one. The base bytes are 172 at 31 and 211 at 0, so ±1 never wraps.
    const Case cases[] = {
        {31, +1, TargetRelation::WorkTargetEasier},
        {31, -1, TargetRelation::WorkTargetHarder},
        {0, -1, TargetRelation::WorkTargetHarder},
        {0, +1, TargetRelation::WorkTargetEasier},
    };
    for (const auto& c : cases) {
        BlockTemplateResponse r = sample_response();
        auto target = *decode_hex(r.difficulty_target_hex);
        target[c.byte] = static_cast<std::uint8_t>(target[c.byte] + c.delta);
        r.difficulty_target_hex = encode_hex(target);
        auto t = decode_template(r);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->target_relation, c.relation) << c.byte << " " << c.delta;
    }
    // Byte 31 decides even when every lower byte points the other way.
    BlockTemplateResponse r = sample_response();
    auto fields = sample_fields();
    std::array<std::uint8_t, 32> target{};
    for (std::size_t i = 0; i < 32; ++i)
        target[i] = 0x00;
    for (std::size_t i = 0; i < 32; ++i)
        fields[176 + i] = 0xff;
    // The work target has 0xff at byte 31 against the embedded 0xfe, so it is the larger integer
    // even though the embedded target is higher in all 31 lower bytes.
    target[31] = 0xff;
    fields[176 + 31] = 0xfe;
    r.pow_fields_hex = encode_hex(fields);
    r.difficulty_target_hex = encode_hex(target);
    EXPECT_EQ(decode_template(r)->target_relation, TargetRelation::WorkTargetEasier);
    EXPECT_EQ(target_relation_name(TargetRelation::Equal), "Equal");
    EXPECT_EQ(target_relation_name(TargetRelation::WorkTargetEasier), "WorkTargetEasier");
    EXPECT_EQ(target_relation_name(TargetRelation::WorkTargetHarder), "WorkTargetHarder");
}

TEST(DecodeTemplate, FailuresInOrder) {
    struct Case {
        std::function<void(BlockTemplateResponse&)> edit;
        std::string text;
        bool prefix = false;
    };
    const Case cases[] = {
        // The index is checked before the hex fields are looked at.
        {[](auto& r) {
             // The pow hex "zz" is invalid too, yet the index error is the one reported.
             r.nonce_field_index = 9;
             r.pow_fields_hex = "zz";
         },
         "template nonce_field_index must be 10, got 9"},
        {[](auto& r) { r.pow_fields_hex[17] = 'g'; }, "decode pow_fields_hex: ", true},
        {[](auto& r) { r.pow_fields_hex.pop_back(); }, "decode pow_fields_hex: ", true},
        {[](auto& r) {
             // 510 digits are 255 bytes. The broken target is not reached, so the pow length is
             // checked before the target is decoded.
             r.pow_fields_hex.resize(510);
             r.difficulty_target_hex = "x";
         },
         "pow_fields_hex must be 256 bytes, got 255"},
        {[](auto& r) { r.pow_fields_hex += "00"; }, "pow_fields_hex must be 256 bytes, got 257"},
        {[](auto& r) { r.difficulty_target_hex = "0x" + r.difficulty_target_hex.substr(2); },
         "decode difficulty_target_hex: ", true},
        {[](auto& r) { r.difficulty_target_hex.resize(62); },
         "difficulty_target must be 32 bytes, got 31"},
        {[](auto& r) { r.difficulty_target_hex.clear(); },
         "difficulty_target must be 32 bytes, got 0"},
    };
    for (const auto& c : cases) {
        BlockTemplateResponse r = sample_response();
        c.edit(r);
        auto t = decode_template(r);
        ASSERT_FALSE(t.has_value()) << c.text;
        if (c.prefix) {
            EXPECT_THAT(t.error().full_text(), StartsWith(c.text));
            // Hex failures carry two links: the field's context and the underlying decode error.
            EXPECT_EQ(t.error().chain().size(), 2u) << t.error().full_text();
        } else {
            EXPECT_EQ(t.error().full_text(), c.text);
        }
    }
}

TEST(BlockTemplateResponseJson, ReadsTheSevenMembers) {
    // The height uses the full 64-bit range and unknown members are ignored. The hex lengths are
    // not checked here; that is left to decode_template.
    nlohmann::json good = {{"template_id", "t1"},
                           {"pow_fields_hex", "00"},
                           {"nonce_field_index", 10},
                           {"difficulty_target_hex", "ff"},
                           {"height", 18446744073709551615ULL},
                           {"expires_in_seconds", 0},
                           {"n_txs", 2},
                           {"extra", "ignored"}};
    auto r = block_template_response_from_json(good);
    ASSERT_TRUE(r.has_value()) << r.error().full_text();
    EXPECT_EQ(r->height, 18446744073709551615ULL);
    EXPECT_EQ(r->difficulty_target_hex, "ff");

    struct Case {
        std::function<void(nlohmann::json&)> edit;
        std::string text;
    };
    // A missing member is named in the error. A negative, fractional or wrongly typed value gives
    // an invalid-type error for that member instead.
    const Case cases[] = {
        {[](auto& j) { j.erase("n_txs"); }, "missing field `n_txs`"},
        {[](auto& j) { j.erase("template_id"); }, "missing field `template_id`"},
        {[](auto& j) { j["height"] = -1; }, ""},
        {[](auto& j) { j["height"] = 1.5; }, ""},
        {[](auto& j) { j["template_id"] = 5; }, ""},
        {[](auto& j) { j["nonce_field_index"] = "10"; }, ""},
    };
    for (const auto& c : cases) {
        nlohmann::json j = good;
        c.edit(j);
        auto bad = block_template_response_from_json(j);
        ASSERT_FALSE(bad.has_value()) << j.dump();
        if (!c.text.empty())
            EXPECT_EQ(bad.error().full_text(), c.text);
        else
            EXPECT_THAT(bad.error().full_text(), StartsWith("invalid type for field `"));
    }
    // Anything that is not an object is refused.
    EXPECT_FALSE(block_template_response_from_json(nlohmann::json::array()).has_value());
}

TEST(Hex, DecodesAndEncodes) {
    // Empty input decodes to nothing. Mixed case is accepted, while odd length, non-hex digits and
    // a leading space are refused. Encoding always writes lower case.
    EXPECT_EQ(*decode_hex(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(*decode_hex("00aBfF"), (std::vector<std::uint8_t>{0x00, 0xab, 0xff}));
    EXPECT_FALSE(decode_hex("abc").has_value());
    EXPECT_FALSE(decode_hex("0g").has_value());
    EXPECT_FALSE(decode_hex(" 00").has_value());
    EXPECT_EQ(encode_hex(std::vector<std::uint8_t>{0x00, 0xab, 0xff}), "00abff");
}

} // namespace
} // namespace zelk
