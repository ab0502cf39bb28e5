/*
 * Checks the error chain: context() puts a new outer message over an error, full_text() joins the
 * chain outermost first with ": ", and message() gives only the outermost text. Result<T> holds
 * either a value or the Error made by fail(), and fatal() must print its message and then abort.
 */
#include "error.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(Error, FullTextJoinsChainOutermostFirst) {
    Error inner("invalid digit found in string");
    Error outer = inner.context("parse hexadecimal nonce");
    EXPECT_EQ(outer.full_text(), "parse hexadecimal nonce: invalid digit found in string");
    EXPECT_EQ(outer.message(), "parse hexadecimal nonce");
    EXPECT_EQ(inner.full_text(), "invalid digit found in string");
    // The rvalue context() adds a third layer on top of outer. inner still reads alone, so the
    // earlier context() call left it unchanged.
    Error three = std::move(outer).context("start");
    EXPECT_EQ(three.full_text(), "start: parse hexadecimal nonce: invalid digit found in string");
    ASSERT_EQ(three.chain().size(), 3u);
}

TEST(Error, ResultCarriesError) {
    auto f = [](bool ok) -> Result<int> {
        if (!ok) return fail("nope");
        return 7;
    };
    EXPECT_EQ(f(true).value(), 7);
    ASSERT_FALSE(f(false).has_value());
    EXPECT_EQ(f(false).error().full_text(), "nope");
}

TEST(ErrorDeathTest, FatalWritesMessageAndAborts) {
    EXPECT_DEATH(fatal("broken invariant: x"), "broken invariant: x");
}

} // namespace
} // namespace zelk
