/*
 * Error's accessors read its cause chain outermost first; fatal writes to standard error and
 * aborts.
 */
#include "error.hpp"

#include <cstdio>
#include <cstdlib>

namespace zelk {

const std::string& Error::message() const {
    // An empty chain still needs a reference that outlives the call.
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
}

std::string Error::full_text() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

void fatal(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

} // namespace zelk
