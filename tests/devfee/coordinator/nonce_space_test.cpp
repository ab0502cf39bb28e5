/*
 * Tests the nonce space: parsing a start nonce, handing out batches from a legacy global cursor or
 * from per-GPU domains, deriving those domains from hashed host and process inputs, cleaning the
 * host name, and logging the allocation mode. Batches come from `NonceAllocator::allocate(slot,
 * count)`, which returns a `NonceBatch` or an error. Each allocation test reads `state()`
 * afterwards to check how far the cursor moved, and that a failed call left it unchanged. The
 * derivation tests pass their own digest functions to `derive_domains_with`, so the preimage
 * layout, the collision retries and the retry cap can each be traced.
 */
#include "devfee/coordinator/nonce_space.hpp"
#include "utf8_text.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk {
namespace {

// One past the largest 64-bit value; the decimal parse case built on it checks that parsing
// carries past the 64-bit boundary.
constexpr u128 TWO_POW_64 = static_cast<u128>(1) << 64;

// Writes each byte as two lowercase hex digits, high nibble first (0xa1 becomes "a1"), so digests
// and preimages can be compared as text.
std::string hex_of(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s.push_back(DIGITS[b >> 4]);
        s.push_back(DIGITS[b & 15]);
    }
    return s;
}

// ---------------------------------------------------------------- parsing

struct ParseOk {
    const char* text;
    u128 value;
};

// The cases show that the prefix is case-insensitive, that one `+` may follow the prefix, that
// mixed-case hex digits are accepted and that leading zeros never count toward overflow. They also
// pin U128_MAX in both bases.
TEST(NonceSpaceParse, AcceptsDecimalAndPrefixedHexadecimal) {
    const ParseOk cases[] = {
        {"16", 16},
        {"0x10", 16},
        {"0X10", 16},
        {"+16", 16},
        {"0x+10", 16},
        {"0", 0},
        {"0x0", 0},
        {"00017", 17},
        {"0xDeadBeef", 0xdeadbeef},
        {"18446744073709551616", TWO_POW_64},
        {"340282366920938463463374607431768211455", U128_MAX},
        {"0xffffffffffffffffffffffffffffffff", U128_MAX},
        {"0x000000000000000000000000000000000000001", 1},
    };
    for (const auto& c : cases) {
        auto got = parse_start_nonce(c.text);
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().full_text();
        EXPECT_TRUE(*got == c.value) << c.text;
    }
}

// Chooses which word the error's cause must contain.
enum class Kind { Empty, Digit, Overflow };

struct ParseBad {
    const char* text;
    const char* context;
    Kind kind;
};

// The prefix alone sets the base before any sign is read: "+0x10" is decimal, so its `x` is an
// invalid digit. A lone "+" is a digit error rather than an empty one, and surrounding spaces are
// not trimmed.
TEST(NonceSpaceParse, RejectsWithTheContextOfItsBaseAndACauseNamingTheKind) {
    const ParseBad cases[] = {
        {"0x", "parse hexadecimal nonce", Kind::Empty},
        {"0X", "parse hexadecimal nonce", Kind::Empty},
        {"", "parse decimal nonce", Kind::Empty},
        {"+", "parse decimal nonce", Kind::Digit},
        {"0x+", "parse hexadecimal nonce", Kind::Digit},
        {"-1", "parse decimal nonce", Kind::Digit},
        {"0x-1", "parse hexadecimal nonce", Kind::Digit},
        {"0x1g", "parse hexadecimal nonce", Kind::Digit},
        {"+0x10", "parse decimal nonce", Kind::Digit},
        {"++1", "parse decimal nonce", Kind::Digit},
        {"1a", "parse decimal nonce", Kind::Digit},
        {" 16", "parse decimal nonce", Kind::Digit},
        {"16 ", "parse decimal nonce", Kind::Digit},
        {"0x10x", "parse hexadecimal nonce", Kind::Digit},
        {"340282366920938463463374607431768211456", "parse decimal nonce", Kind::Overflow},
        {"999999999999999999999999999999999999999999", "parse decimal nonce", Kind::Overflow},
        {"0x100000000000000000000000000000000", "parse hexadecimal nonce", Kind::Overflow},
    };
    for (const auto& c : cases) {
        auto got = parse_start_nonce(c.text);
        ASSERT_FALSE(got.has_value()) << "'" << c.text << "' parsed";
        const auto& chain = got.error().chain();
        // Exactly two links: the context naming the base, then the cause.
        ASSERT_EQ(chain.size(), 2u) << c.text;
        EXPECT_EQ(chain[0], c.context) << c.text;
        const std::string& cause = chain[1];
        switch (c.kind) {
        case Kind::Empty:
            EXPECT_NE(cause.find("empty"), std::string::npos) << c.text;
            break;
        case Kind::Digit:
            EXPECT_NE(cause.find("invalid digit"), std::string::npos) << c.text;
            break;
        case Kind::Overflow:
            EXPECT_NE(cause.find("too large"), std::string::npos) << c.text;
            break;
        }
    }
}

// ---------------------------------------------------------------- legacy allocation

TEST(NonceSpaceLegacy, TwoGpusTakeConsecutiveRangesFromTheCursor) {
    // The slot number does not matter here. Every batch starts at the shared cursor, which moves
    // by the batch's count: 1000 plus 100 gives 1100, and 1100 plus 50 gives 1150.
    auto alloc = NonceAllocator::legacy(1000);
    auto a = alloc.allocate(0, 100);
    auto b = alloc.allocate(1, 50);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, (NonceBatch{1000, 100}));
    EXPECT_EQ(*b, (NonceBatch{1100, 50}));
    EXPECT_EQ(alloc.state(), NonceAllocator::State(LegacySequence{u128{1150}}));
}

TEST(NonceSpaceLegacy, LastNonceIsHandedOutOnceThenTheSpaceIsExhausted) {
    // Starting at U128_MAX, the single last nonce is handed out and the cursor becomes nullopt
    // instead of wrapping to 0, so the next call fails.
    auto alloc = NonceAllocator::legacy(U128_MAX);
    auto first = alloc.allocate(0, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (NonceBatch{U128_MAX, 1}));
    EXPECT_EQ(alloc.state(), NonceAllocator::State(LegacySequence{std::nullopt}));
    auto next = alloc.allocate(0, 1);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().full_text(), "u128 nonce space exhausted");
}

TEST(NonceSpaceLegacy, BatchEndingExactlyOnTheLastNonceExhaustsTheSpace) {
    // U128_MAX - 9 plus 10 lands exactly one past the top, so the whole batch fits and the cursor
    // becomes nullopt.
    auto alloc = NonceAllocator::legacy(U128_MAX - 9);
    auto got = alloc.allocate(1, 10);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (NonceBatch{U128_MAX - 9, 10}));
    EXPECT_EQ(alloc.state(), NonceAllocator::State(LegacySequence{std::nullopt}));
}

TEST(NonceSpaceLegacy, BatchThatWouldWrapFailsAndChangesNothing) {
    struct Case {
        u128 start;
        std::uint64_t count;
    };
    // Each case ends past the top: one over, one over with a larger batch, and far over with a
    // 64-bit maximal count. After each failure the cursor still holds its starting value.
    const Case cases[] = {{U128_MAX, 2}, {U128_MAX - 9, 11}, {U128_MAX - 5, UINT64_MAX}};
    for (const auto& c : cases) {
        auto alloc = NonceAllocator::legacy(c.start);
        auto got = alloc.allocate(0, c.count);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().full_text(), "nonce batch would wrap u128");
        EXPECT_EQ(alloc.state(), NonceAllocator::State(LegacySequence{c.start}));
    }
}

TEST(NonceSpaceLegacy, EmptyBatchIsRefused) {
    auto alloc = NonceAllocator::legacy(5);
    // A zero count fails and the cursor stays at 5; the error text is not checked.
    EXPECT_FALSE(alloc.allocate(0, 0));
    EXPECT_EQ(alloc.state(), NonceAllocator::State(LegacySequence{u128{5}}));
}

// ---------------------------------------------------------------- domain allocation

DomainSet two_domains(std::uint64_t next0, std::uint64_t next1) {
    // Two domains whose fixed high halves are 0x1111 and 0xabcdef, each with its own next low-half
    // cursor.
    return DomainSet{{NonceDomain{0x1111, next0, true}, NonceDomain{0xabcdef, next1, true}}};
}

TEST(NonceSpaceDomain, BatchesStayInsideTheirSlotsDomain) {
    // A batch starts at `make_u128(next, high)`, so only the low 64 bits move. Slot 0 goes from 7
    // to 10 to 12 and slot 1 from 0 to 100, each on its own cursor.
    auto alloc = NonceAllocator::domains(two_domains(7, 0));
    auto a = alloc.allocate(0, 3);
    auto b = alloc.allocate(1, 100);
    auto c = alloc.allocate(0, 2);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, (NonceBatch{make_u128(7, 0x1111), 3}));
    EXPECT_EQ(*b, (NonceBatch{make_u128(0, 0xabcdef), 100}));
    EXPECT_EQ(*c, (NonceBatch{make_u128(10, 0x1111), 2}));
    EXPECT_EQ(alloc.state(), NonceAllocator::State(DomainSet{{NonceDomain{0x1111, 12, true},
                                                              NonceDomain{0xabcdef, 100, true}}}));
}

TEST(NonceSpaceDomain, BatchEndingOnTheLastNonceExhaustsTheDomain) {
    // UINT64_MAX - 3 plus 4 ends exactly at the top of the low half, so the batch succeeds and
    // `has_next` drops to false.
    auto alloc = NonceAllocator::domains(two_domains(UINT64_MAX - 3, 0));
    auto got = alloc.allocate(0, 4);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (NonceBatch{make_u128(UINT64_MAX - 3, 0x1111), 4}));
    const auto& set = std::get<DomainSet>(alloc.state());
    EXPECT_FALSE(set.domains[0].has_next);
    auto after = alloc.allocate(0, 1);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().full_text(), "per-GPU nonce domain exhausted");
    // The other slot is untouched by its neighbour's exhaustion.
    EXPECT_TRUE(alloc.allocate(1, 1));
}

TEST(NonceSpaceDomain, FailuresLeaveTheAllocatorAsItWas) {
    struct Case {
        DomainSet set;
        std::size_t slot;
        std::uint64_t count;
        const char* message;
    };
    // The cases cover running past the domain's top, a low-half sum that overflows, a slot with no
    // domain, an empty set and a domain already exhausted. Each failure must leave the set
    // unchanged.
    const Case cases[] = {
        {two_domains(UINT64_MAX - 3, 0), 0, 5, "nonce batch would leave its per-GPU domain"},
        {two_domains(0, 2), 1, UINT64_MAX, "nonce batch would leave its per-GPU domain"},
        {two_domains(0, 0), 2, 1, "missing nonce domain for GPU slot 2"},
        {DomainSet{}, 0, 1, "missing nonce domain for GPU slot 0"},
        {DomainSet{{NonceDomain{9, 0, false}}}, 0, 1, "per-GPU nonce domain exhausted"},
    };
    for (const auto& c : cases) {
        auto alloc = NonceAllocator::domains(c.set);
        auto got = alloc.allocate(c.slot, c.count);
        ASSERT_FALSE(got) << c.message;
        EXPECT_EQ(got.error().full_text(), c.message);
        EXPECT_EQ(alloc.state(), NonceAllocator::State(c.set)) << c.message;
    }
}

TEST(NonceSpaceDomain, WholeDomainFromZeroIsOneBatch) {
    // Counts are 64-bit, so a batch of UINT64_MAX from 0 leaves exactly the last low value. That
    // value is handed out alone, and then the domain is exhausted.
    auto alloc = NonceAllocator::domains(DomainSet{{NonceDomain{5, 0, true}}});
    auto got = alloc.allocate(0, UINT64_MAX);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->start, make_u128(0, 5));
    auto last = alloc.allocate(0, 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->start, make_u128(UINT64_MAX, 5));
    EXPECT_FALSE(alloc.allocate(0, 1));
}

// ---------------------------------------------------------------- derivation

DomainInputs fixed_inputs() {
    // Fixed inputs so that derived digests can be reproduced; the salt bytes are 0 to 15.
    DomainInputs in;
    in.host_name = "rig-01";
    for (std::uint8_t i = 0; i < 16; ++i)
        in.salt[i] = i;
    in.start_time_ns = 1765000000123456789ULL;
    in.process_id = 4242;
    return in;
}

TEST(NonceSpaceDerive, PreimageIsTheLabelAndEveryInputLittleEndian) {
    // The expected bytes are the 29-byte label, then the host name as UTF-8 (3 bytes here), the
    // 16-byte salt, and the start time as 16 little-endian bytes. After those come the process id
    // (4), the slot (8), the ordinal (4) and the counter (4), all little-endian, for 84 bytes in
    // all.
    DomainInputs in = fixed_inputs();
    in.host_name = "h\xC3\xA9";
    in.start_time_ns = make_u128(0x0807060504030201ULL, 0x100f0e0d0c0b0a09ULL);
    in.process_id = 0xA1B2C3D4;
    const auto bytes = domain_preimage(in, 0x0102030405060708ULL, 0x11223344, 0x55667788);
    const std::string expected =
        hex_of(
            std::span(reinterpret_cast<const std::uint8_t*>("brackwyn-zelk/nonce-domain/v1"), 29)) +
        "68c3a9" + "000102030405060708090a0b0c0d0e0f" + "0102030405060708090a0b0c0d0e0f10" +
        "d4c3b2a1" + "0807060504030201" + "44332211" + "88776655";
    EXPECT_EQ(bytes.size(), 29u + 3 + 16 + 16 + 4 + 8 + 4 + 4);
    EXPECT_EQ(hex_of(bytes), expected);
}

TEST(NonceSpaceDerive, Sha256MatchesTheStandardVector) {
    const std::string abc = "abc";
    const auto d = sha256_digest(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 3));
    EXPECT_EQ(hex_of(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(NonceSpaceDerive, DomainsComeFromTheDigestWithBit63OfNextCleared) {
    // Values computed independently with another SHA-256 implementation from
    // the same inputs; every raw `next` here has bit 63 set.
    const std::uint32_t ordinals[] = {0, 3, 7};
    // The ordinals 0, 3 and 7 differ from the slot indices 0, 1 and 2. Each expected `next` is its
    // raw value with bit 63 cleared.
    auto got = derive_domains_with(ordinals, fixed_inputs(), sha256_digest);
    ASSERT_TRUE(got);
    const DomainSet expected{{
        NonceDomain{0x011946da704c368dULL, 0x5c967d571890dbf0ULL, true},
        NonceDomain{0x7cb6cd1c2bb7b33bULL, 0x60ea274fbff9b1a5ULL, true},
        NonceDomain{0x3e34bd5531e3dce1ULL, 0x527ce0e437525283ULL, true},
    }};
    EXPECT_EQ(*got, expected);
}

TEST(NonceSpaceDerive, CollidingHighHalfIsDerivedAgainWithTheNextCounter) {
    // Every counter-0 digest gets the same first eight bytes, so slot 1 (and
    // slot 2) collide with slot 0 and must move on to counter 1.
    std::vector<std::uint32_t> counters_seen;
    // Reads the counter from the last four preimage bytes, least significant first, and records
    // it. For counter 0 it overwrites the first eight digest bytes so that all counter-0 high
    // halves are equal.
    DomainDigest forced = [&](std::span<const std::uint8_t> bytes) {
        const std::uint32_t counter = bytes[bytes.size() - 4] | (bytes[bytes.size() - 3] << 8) |
                                      (bytes[bytes.size() - 2] << 16) |
                                      (static_cast<std::uint32_t>(bytes[bytes.size() - 1]) << 24);
        counters_seen.push_back(counter);
        auto d = sha256_digest(bytes);
        if (counter == 0) std::fill(d.begin(), d.begin() + 8, 0x5a);
        return d;
    };
    const std::uint32_t ordinals[] = {0, 1, 2};
    const DomainInputs in = fixed_inputs();
    auto got = derive_domains_with(ordinals, in, forced);
    ASSERT_TRUE(got);
    // Slot 0 uses counter 0. Slot 1 collides at counter 0 and succeeds at counter 1, and slot 2
    // does the same, which gives 0, 0, 1, 0, 1.
    EXPECT_EQ(counters_seen, (std::vector<std::uint32_t>{0, 0, 1, 0, 1}));
    const auto& d = got->domains;
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].high, 0x5a5a5a5a5a5a5a5aULL);
    for (std::size_t slot = 1; slot < 3; ++slot) {
        const auto expected = sha256_digest(domain_preimage(in, slot, ordinals[slot], 1));
        // The high half is the digest's first eight bytes with byte 0 least significant.
        std::uint64_t high = 0;
        for (int i = 7; i >= 0; --i)
            high = (high << 8) | expected[i];
        EXPECT_EQ(d[slot].high, high) << slot;
    }
    EXPECT_NE(d[1].high, d[2].high);
}

TEST(NonceSpaceDerive, EndlessCollisionsExhaustTheCounter) {
    int calls = 0;
    // A constant digest gives every slot the same high half, so slot 1 collides on every counter.
    DomainDigest constant = [&](std::span<const std::uint8_t>) {
        ++calls;
        return std::array<std::uint8_t, 32>{};
    };
    const std::uint32_t ordinals[] = {0, 1};
    // The cap of 3 is inclusive: slot 0 takes one call and slot 1 tries counters 0 to 3, for 5
    // calls before the error.
    auto got = derive_domains_with(ordinals, fixed_inputs(), constant, 3);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full_text(), "per-GPU nonce domain derivation exhausted");
    EXPECT_EQ(calls, 1 + 4); // slot 0 once, slot 1 with counters 0..3
}

TEST(NonceSpaceDerive, TwoProcessesOnOneHostGetDifferentDomains) {
    const std::uint32_t ordinals[] = {0, 1};
    // Two derivations in one process must give different high halves per slot, and every `next`
    // must have bit 63 clear.
    auto first = derive_domains(ordinals);
    auto second = derive_domains(ordinals);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->domains.size(), 2u);
    EXPECT_NE(first->domains[0].high, first->domains[1].high);
    EXPECT_NE(first->domains[0].high, second->domains[0].high);
    EXPECT_NE(first->domains[1].high, second->domains[1].high);
    for (const auto& d : first->domains) {
        EXPECT_TRUE(d.has_next);
        EXPECT_EQ(d.next >> 63, 0u);
    }
}

TEST(NonceSpaceDerive, FallbackSaltMixesClockPidAndStackAddress) {
    // Expected values computed independently from the mixing rule.
    struct Case {
        u128 t;
        std::uint32_t pid;
        u128 address;
        const char* hex;
    };
    // The expected salts for ordinary, zero and maximal inputs come from the mixing rule in
    // `fallback_salt`.
    const Case cases[] = {
        {1765000000123456789ULL, 4242, 0x7ffc12345678ULL, "0c10620d7700464f8d77bc001a63a530"},
        {0, 0, 0, "00000000000000000000000000000000"},
        {U128_MAX, 0xffffffff, U128_MAX, "00000000fc81c7038381c7037f000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_of(fallback_salt(c.t, c.pid, c.address)), c.hex);
    }
}

// The host name goes through this conversion before it is hashed.
TEST(NonceSpaceDerive, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // R is U+FFFD in UTF-8. A truncated but valid prefix of a sequence becomes one R, while bytes
    // that cannot start a valid sequence become one R each; the overlong, surrogate and
    // above-range cases show this.
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"rig-01", "rig-01"},
        {"", ""},
        {"h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC3", R},     // truncated two-byte sequence
        {"\xE2\x82", R}, // truncated three-byte: one maximal subpart
        {"\xE2\x82x", R + "x"},
        {"\xC0\xAF", R + R},                 // overlong: two lone bytes
        {"\xED\xA0\x80", R + R + R},         // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
        {"\xF0\x9F\x98", R},
        {"\x80\x80", R + R},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// Saves a variable at construction and restores it, or unsets it if it was absent, at destruction,
// so the host-name cases do not leak into other tests. The name must outlive the guard because
// only the pointer is kept.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
    }
    ~EnvGuard() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A null value unsets the variable, which lets a case model an absent variable.
    void set(const char* value) {
        if (value)
            ::setenv(name_, value, 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(NonceSpaceDerive, HostNameRules) {
    EnvGuard host("HOSTNAME");
    EnvGuard computer("COMPUTERNAME");
    struct Case {
        const char* hostname;
        const char* computername;
        std::string expected;
    };
    // HOSTNAME is preferred over COMPUTERNAME, with "unknown-host" when neither is set. A set but
    // empty HOSTNAME is used as it is rather than falling through, spaces are kept, and invalid
    // bytes are replaced.
    const Case cases[] = {
        {"alpha", "beta", "alpha"},
        {nullptr, "beta", "beta"},
        {nullptr, nullptr, "unknown-host"},
        {"", "beta", ""},
        {"  spaced  ", nullptr, "  spaced  "},
        {"bad\xFF", nullptr, "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        host.set(c.hostname);
        computer.set(c.computername);
        EXPECT_EQ(domain_host_name(), c.expected);
    }
}

// ---------------------------------------------------------------- mode line

TEST(NonceSpaceMode, DebugLineNamesTheModeAndOnlyAppearsAtDebug) {
    auto legacy = NonceAllocator::legacy(16);
    const std::uint32_t ordinals[] = {0, 1};
    auto set = derive_domains(ordinals);
    ASSERT_TRUE(set);
    auto domains = NonceAllocator::domains(*set);

    // The Verbose call must print nothing, so the captured text holds only the two Debug lines.
    testing::internal::CaptureStderr();
    legacy.log_mode(Console{false, LogLevel::Debug});
    domains.log_mode(Console{false, LogLevel::Debug});
    domains.log_mode(Console{false, LogLevel::Verbose});
    const std::string out = testing::internal::GetCapturedStderr();

    const std::string first = "DEBUG  nonce allocation uses the explicit legacy global sequence\n";
    const std::string second =
        "DEBUG  nonce allocation uses 2 host/process/GPU-separated domain(s)\n";
    // Each line carries a 10-character prefix before "DEBUG"; the expected size allows for two
    // prefixes and two lines, so any third line would fail here.
    ASSERT_EQ(out.size(), 10 + first.size() + 10 + second.size()) << out;
    EXPECT_EQ(out.substr(10, first.size()), first);
    // The second line begins after the first prefix, the first line and the second prefix.
    EXPECT_EQ(out.substr(20 + first.size()), second);
}

} // namespace
} // namespace zelk
