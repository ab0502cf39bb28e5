#include "devfee/monitor/bearer_auth.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "ascii.hpp"

namespace zelk {
namespace {

constexpr std::string_view SCHEME = "bearer ";

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

} // namespace

bool bearer_token_matches(std::string_view authorization, std::string_view token) {
    // Hashing first makes the comparison independent of both lengths; the
    // scheme is public and may be checked plainly.
    const bool scheme = authorization.size() >= SCHEME.size() &&
                        ascii_lower(authorization.substr(0, SCHEME.size())) == SCHEME;
    const std::string_view presented =
        scheme ? authorization.substr(SCHEME.size()) : std::string_view();
    const auto a = digest(presented);
    const auto b = digest(token);
    const bool same = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    return scheme && !token.empty() && same;
}

} // namespace zelk
