// The shared helpers: ASCII case, integers from text, little-endian bytes and
// the order of 256-bit values, nibble tables, and early return on error.

#include "ascii.hpp"
#include "error.hpp"
#include "integer_text.hpp"
#include "little_endian.hpp"
#include "nibble_table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace zelk {
namespace {

// Turns a parse result into one string: the value in decimal, or the error's full chain. This lets
// each table row compare success and failure with a single EXPECT_EQ.
std::string outcome(const Result<std::int32_t>& r) {
    return r ? std::to_string(*r) : r.error().full_text();
}

TEST(IntegerText, SignedDecimalReportsTheFirstFaultInReadingOrder) {
    struct Case {
        const char* text;
        std::string expected;
    };
    // The rows fix the order in which faults are reported. "99999999999x" overflows before the x
    // is reached, so overflow is reported. "1x99999999999" meets the bad digit first. A lone sign
    // and a leading space count as invalid digits, and only the empty string has its own message.
    const Case cases[] = {
        {"0", "0"},
        {"+17", "17"},
        {"-2147483648", "-2147483648"},
        {"2147483647", "2147483647"},
        {"2147483648", "number too large to fit in target type"},
        {"-2147483649", "number too small to fit in target type"},
        {"99999999999x", "number too large to fit in target type"}, // overflow comes first
        {"1x99999999999", "invalid digit found in string"},
        {"", "cannot parse integer from empty string"},
        {"-", "invalid digit found in string"},
        {" 1", "invalid digit found in string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(parse_integer<std::int32_t>(c.text)), c.expected) << c.text;
}

TEST(IntegerText, UnsignedAndHexadecimalAndThePlusSignPolicy) {
    // 32 hexadecimal f digits are exactly U128_MAX. A 1 followed by 32 zeros needs one digit more
    // than 128 bits hold, so it overflows.
    EXPECT_EQ(*parse_integer<u128>("ffffffffffffffffffffffffffffffff", 16), U128_MAX);
    EXPECT_EQ(parse_integer<u128>("100000000000000000000000000000000", 16).error().full_text(),
              "number too large to fit in target type");
    EXPECT_EQ(*parse_integer<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    // A minus sign makes an unsigned parse fail. A plus sign is accepted by default, but
    // PlusSign::Rejected turns it into an invalid digit.
    EXPECT_FALSE(parse_integer<std::uint64_t>("-1"));
    EXPECT_EQ(*parse_integer<std::uint64_t>("+5"), 5u);
    EXPECT_EQ(parse_integer<std::uint64_t>("+5", 10, PlusSign::Rejected).error().full_text(),
              "invalid digit found in string");
    // Hexadecimal digits are read in either case. digit_value returns -1 for a digit outside the
    // radix, here 9 in base 8, and with the default radix it reads F as 15.
    EXPECT_EQ(*parse_integer<std::uint8_t>("aB", 16), 0xab);
    EXPECT_EQ(digit_value('9', 8), -1);
    EXPECT_EQ(digit_value('F'), 15);
}

TEST(Ascii, LowerCasesOnlyAsciiLettersAndComparesWithoutCase) {
    // Only ASCII letters change. The non-ASCII bytes \xC3\x84 and the brackets around @ and Z pass
    // through as they are.
    EXPECT_EQ(ascii_lower("Timed OUT \xC3\x84[@Z]"), "timed out \xC3\x84[@z]");
    EXPECT_TRUE(equal_ignoring_ascii_case("Authorization", "aUTHORIZATION"));
    // A prefix does not count as equal, even though every shared character matches.
    EXPECT_FALSE(equal_ignoring_ascii_case("all", "al"));
    EXPECT_FALSE(
        equal_ignoring_ascii_case("[", "{")); // 0x5B and 0x7B differ by 32 but are not letters
}

TEST(LittleEndian, LoadsStoresAndOrdersByTheMostSignificantByte) {
    // make_u128 takes the low word first, and le128_bytes writes the low byte of the low word
    // first, so bytes 0 to 15 read 1 to 16.
    const std::array<std::uint8_t, 16> bytes =
        le128_bytes(make_u128(0x0807060504030201, 0x100f0e0d0c0b0a09));
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(bytes[i], i + 1);
    // load_le64 at offset 8 reads back the high word, and load_le128 undoes le128_bytes.
    EXPECT_EQ(load_le64(bytes.data() + 8), 0x100f0e0d0c0b0a09u);
    EXPECT_EQ(load_le128(bytes.data()), make_u128(0x0807060504030201, 0x100f0e0d0c0b0a09));

    // compare_le256 decides from byte 31 downward. a has only a large byte 0, b has only a 1 in
    // byte 31, so b is greater both ways round.
    std::array<std::uint8_t, 32> a{}, b{};
    EXPECT_EQ(compare_le256(a.data(), b.data()), std::strong_ordering::equal);
    a[0] = 0xff; // low byte larger
    b[31] = 1;   // high byte larger wins
    EXPECT_EQ(compare_le256(a.data(), b.data()), std::strong_ordering::less);
    EXPECT_EQ(compare_le256(b.data(), a.data()), std::strong_ordering::greater);
}

TEST(NibbleTable, XorsTheEntryOfEveryNibblePosition) {
    // Entry [p][v] = v << (4 p) within the 128-bit value: the identity map.
    std::array<std::array<u128, 16>, 32> identity{};
    for (int p = 0; p < 32; ++p)
        for (int v = 0; v < 16; ++v)
            identity[p][v] = static_cast<u128>(v) << (4 * p);
    // XOR is the combining step, so each nibble position adds its own entry and together the
    // entries rebuild the input.
    const auto add = [](u128 x, u128 y) { return x ^ y; };
    const u128 x = make_u128(0x0123456789abcdef, 0xfedcba9876543210);
    // lo64 and hi64 split x for apply_nibble_table, which picks table[p] by the nibble at position
    // p. With the identity table the result must be x itself.
    EXPECT_EQ(apply_nibble_table<u128>(identity, lo64(x), hi64(x), add), x);
}

// half fails on odd input.
Result<int> half(int v) {
    if (v % 2 != 0) return fail("odd");
    return v / 2;
}
// nonzero is the Result<void> case: success is an empty return.
Result<void> nonzero(int v) {
    if (v == 0) return fail("zero");
    return {};
}
Result<int> quarter(int v) {
    // ZELK_TRY yields the value, or returns the error from quarter at once. On Result<void> it
    // serves only for that early return. ZELK_TRY_CONTEXT also puts an outer message on the error
    // before returning it.
    const int h = ZELK_TRY(half(v));
    ZELK_TRY(nonzero(h));
    return ZELK_TRY_CONTEXT(half(h), "second half");
}

TEST(ZelkTry, ReturnsTheFirstErrorWithItsContextAndOtherwiseTheValue) {
    // Traces: 8 -> 4 -> 2. 3 fails in the first half. 0 halves to 0 and then fails nonzero. 6 -> 3
    // passes nonzero but fails the second half, so its error carries the "second half" context.
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(3).error().full_text(), "odd");
    EXPECT_EQ(quarter(0).error().full_text(), "zero");
    EXPECT_EQ(quarter(6).error().full_text(), "second half: odd");
}

} // namespace
} // namespace zelk
