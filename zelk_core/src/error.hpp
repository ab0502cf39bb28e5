#pragma once
// The error value of every fallible operation: a message and a chain of causes.
// The full text (outermost first, joined by ": ") is what gets logged,
// classified and printed.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer context: `ctx` becomes the first link.
    [[nodiscard]] Error context(std::string ctx) const& {
        Error e;
        e.chain_.reserve(chain_.size() + 1);
        e.chain_.push_back(std::move(ctx));
        e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
        return e;
    }
    [[nodiscard]] Error context(std::string ctx) && {
        chain_.insert(chain_.begin(), std::move(ctx));
        return std::move(*this);
    }

    // The outermost message alone.
    [[nodiscard]] const std::string& message() const;
    // Every link, outermost first.
    [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
    // The chain joined by ": ".
    [[nodiscard]] std::string full_text() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

// A value or the error that prevented it. Dropping one is a compile error
// (with warnings as errors), so no failure can go unnoticed.
template <class T> class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using Base = std::expected<T, Error>;
    using Base::Base;
    Result() = default;
    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}
};

// Shorthand for `return fail("...")` in a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Early return on error, for functions that return a Result:
//   auto value = ZELK_TRY(parse(text));             // the value, or return the error
//   ZELK_TRY(write(file));                          // Result<void>: nothing to take
//   auto t = ZELK_TRY_CONTEXT(decode(x), "decode"); // the error wrapped in a context
#define ZELK_TRY(...)                                                                              \
    ({                                                                                             \
        auto&& zelk_try_result_ = (__VA_ARGS__);                                                   \
        if (!zelk_try_result_) return ::zelk::fail(std::move(zelk_try_result_).error());           \
        *std::move(zelk_try_result_);                                                              \
    })
#define ZELK_TRY_CONTEXT(expr, ctx)                                                                \
    ({                                                                                             \
        auto&& zelk_try_result_ = (expr);                                                          \
        if (!zelk_try_result_)                                                                     \
            return ::zelk::fail(std::move(zelk_try_result_).error().context(ctx));                 \
        *std::move(zelk_try_result_);                                                              \
    })

// Unrecoverable fault (a broken internal invariant, an invalid CPU back-end
// setting): writes `message` and a newline to standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

} // namespace zelk
