// --api-bind values, the API token and the Authorization check.

#include "devfee/monitor/api_bind.hpp"

#include <netdb.h>

#include <gtest/gtest.h>

#include "devfee/monitor/api_token.hpp"
#include "devfee/monitor/bearer_auth.hpp"
#include "devfee/monitor/request_host.hpp"

namespace zelk {
namespace {

// Each accepted text yields host, port and kind. Brackets are stripped from IPv6 hosts, and port 0
// is allowed. Leading zeros are read as decimal, so "007" gives 7.
TEST(ApiBind, AcceptedForms) {
    const struct {
        const char* text;
        ApiBind bind;
    } cases[] = {
        {"127.0.0.1:9100", {"127.0.0.1", 9100, ApiHostKind::Ipv4}},
        {"0.0.0.0:0", {"0.0.0.0", 0, ApiHostKind::Ipv4}},
        {"127.0.0.1:65535", {"127.0.0.1", 65535, ApiHostKind::Ipv4}},
        {"[::1]:8080", {"::1", 8080, ApiHostKind::Ipv6}},
        {"[::]:8080", {"::", 8080, ApiHostKind::Ipv6}},
        {"[::ffff:127.0.0.1]:1", {"::ffff:127.0.0.1", 1, ApiHostKind::Ipv6}},
        {"localhost:9100", {"localhost", 9100, ApiHostKind::Name}},
        {"rig-7.example.org:0", {"rig-7.example.org", 0, ApiHostKind::Name}},
        {"127.0.0.1:007", {"127.0.0.1", 7, ApiHostKind::Ipv4}},
    };
    // ASSERT_TRUE stops at the first failed parse, so *parsed is only compared for a success.
    for (const auto& c : cases) {
        const Result<ApiBind> parsed = parse_api_bind(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().full_text();
        EXPECT_EQ(*parsed, c.bind) << c.text;
    }
}

// Each message quotes the whole input in backticks before the reason, and the full text is
// compared. A port past 65535 that still fits is "out of range". A digit string too long to hold,
// a sign and a name are all "not a number". A bare IPv6 address must be bracketed.
TEST(ApiBind, Errors) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"127.0.0.1", "`127.0.0.1`: no port (ADDR:PORT)"},
        {"127.0.0.1:", "`127.0.0.1:`: no port (ADDR:PORT)"},
        {"localhost", "`localhost`: no port (ADDR:PORT)"},
        {"[::1]", "`[::1]`: no port (ADDR:PORT)"},
        {"[::1]8080", "`[::1]8080`: no port (ADDR:PORT)"},
        {"[::1]:", "`[::1]:`: no port (ADDR:PORT)"},
        {"127.0.0.1:65536", "`127.0.0.1:65536`: port 65536 is out of range (0 to 65535)"},
        {"127.0.0.1:99999999999999999999",
         "`127.0.0.1:99999999999999999999`: port `99999999999999999999` is not a number"},
        {"127.0.0.1:-1", "`127.0.0.1:-1`: port `-1` is not a number"},
        {"127.0.0.1:+80", "`127.0.0.1:+80`: port `+80` is not a number"},
        {"127.0.0.1:http", "`127.0.0.1:http`: port `http` is not a number"},
        {":8080", "`:8080`: no address (ADDR:PORT)"},
        {"", "``: no port (ADDR:PORT)"},
        {"::1:8080", "`::1:8080`: an IPv6 address goes in brackets ([ADDR]:PORT)"},
        {"[::1:8080", "`[::1:8080`: missing `]` after the IPv6 address"},
        {"[localhost]:80", "`[localhost]:80`: `localhost` is not an IPv6 address"},
        {"[]:80", "`[]:80`: `` is not an IPv6 address"},
        {"1.2.3:80", "`1.2.3:80`: `1.2.3` is not an IPv4 address"},
        {"256.0.0.1:80", "`256.0.0.1:80`: `256.0.0.1` is not an IPv4 address"},
        {"my_host:80", "`my_host:80`: `my_host` is not a host name"},
        {"a..b:80", "`a..b:80`: `a..b` is not a host name"},
        {"http://localhost:80", "`http://localhost:80`: `http://localhost` is not a host name"},
    };
    // Only the error text is compared; a wrong success is caught by ASSERT_FALSE first.
    for (const auto& c : cases) {
        const Result<ApiBind> parsed = parse_api_bind(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().full_text(), c.message);
    }
}

TEST(ApiBind, Loopback) {
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},        {"127.255.3.4", true},      {"::1", true},
        {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},         {"::", false},
        {"128.0.0.1", false},       {"::ffff:10.0.0.1", false}, {"::2", false},
        {"localhost", false}, // a name, not an address
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_loopback_address(c.address), c.loopback) << c.address;
}

// This has getaddrinfo's signature, always reports EAI_NONAME and clears the result, so a failed
// lookup can be tested without the network.
int no_such_host(const char*, const char*, const addrinfo*, addrinfo** result) {
    *result = nullptr;
    return EAI_NONAME;
}

// The first two calls use the default resolver; only the third passes no_such_host.
TEST(ApiBind, ResolvedAtStartUp) {
    // localhost resolves through the hosts file, with no query leaving the machine.
    const Result<ApiEndpoint> local = resolve_api_bind(*parse_api_bind("localhost:0"));
    ASSERT_TRUE(local) << local.error().full_text();
    EXPECT_TRUE(local->loopback) << local->address;
    EXPECT_EQ(local->port, 0);

    const Result<ApiEndpoint> literal = resolve_api_bind(*parse_api_bind("[::1]:9100"));
    ASSERT_TRUE(literal);
    // A literal resolves to itself, and the whole endpoint is compared field by field.
    EXPECT_EQ(*literal, (ApiEndpoint{"::1", 9100, true, true, ""}));

    const Result<ApiEndpoint> unknown =
        resolve_api_bind(*parse_api_bind("nonexistent.example:80"), no_such_host);
    ASSERT_FALSE(unknown);
    // The error names the host and appends the resolver's own text for the code it returned.
    EXPECT_EQ(unknown.error().full_text(),
              std::string("unknown host `nonexistent.example`: ") + gai_strerror(EAI_NONAME));
}

// api_endpoint parses, resolves and then checks the token. Here the bool says only whether a token
// exists. A parse error keeps its text behind a "--api-bind: " prefix.
TEST(ApiBind, AnAddressBeyondLoopbackNeedsAToken) {
    const struct {
        const char* bind;
        bool token;
        const char* error; // "" when accepted
    } cases[] = {
        {"127.0.0.1:0", false, ""},
        {"[::1]:0", false, ""},
        {"localhost:0", false, ""},
        {"0.0.0.0:9100", false,
         "--api-bind 0.0.0.0:9100 is not a loopback address: set an API token "
         "(--api-token or ZELK_API_TOKEN) to serve it there"},
        {"[::]:9100", false,
         "--api-bind [::]:9100 is not a loopback address: set an API token "
         "(--api-token or ZELK_API_TOKEN) to serve it there"},
        {"0.0.0.0:9100", true, ""},
        {"127.0.0.1", false, "--api-bind: `127.0.0.1`: no port (ADDR:PORT)"},
    };
    for (const auto& c : cases) {
        const Result<ApiEndpoint> endpoint = api_endpoint(c.bind, c.token);
        // An empty expected string stands for success, so one comparison covers both outcomes.
        EXPECT_EQ(endpoint ? "" : endpoint.error().full_text(), c.error) << c.bind;
    }
}

// The option is consulted before the environment. A rejected token's message names whichever
// source supplied it, and a trailing line feed or a non-ASCII byte is rejected like a space.
TEST(ApiToken, OptionThenEnvironment) {
    const struct {
        const char* name;
        std::optional<std::string> option;
        const char* environment;
        std::optional<std::string> token;
        const char* error;
    } cases[] = {
        {"neither", std::nullopt, nullptr, std::nullopt, ""},
        {"option", "t0k", nullptr, "t0k", ""},
        {"environment", std::nullopt, "env-t0k", "env-t0k", ""},
        {"option_wins", "t0k", "env-t0k", "t0k", ""},
        // Empty means no token; an empty option does not fall back to the environment.
        {"empty_option", "", "env-t0k", std::nullopt, ""},
        {"empty_environment", std::nullopt, "", std::nullopt, ""},
        {"space", "t 0k", nullptr, std::nullopt,
         "--api-token must be printable ASCII without spaces"},
        {"line_feed", std::nullopt, "t0k\n", std::nullopt,
         "ZELK_API_TOKEN must be printable ASCII without spaces"},
        {"non_ascii", "t\xc3\xb6k", nullptr, std::nullopt,
         "--api-token must be printable ASCII without spaces"},
    };
    // An empty expected error marks a case that must succeed and yield the given optional.
    for (const auto& c : cases) {
        const auto token = resolve_api_token(c.option, c.environment);
        if (*c.error != '\0') {
            ASSERT_FALSE(token) << c.name;
            EXPECT_EQ(token.error().full_text(), c.error) << c.name;
        } else {
            ASSERT_TRUE(token) << c.name;
            EXPECT_EQ(*token, c.token) << c.name;
        }
    }
}

// The scheme matches in any letter case and must be followed by exactly one space. The rest must
// equal the token byte for byte, with no trimming, prefix or suffix match.
TEST(BearerAuth, OnlyTheExactTokenAfterTheScheme) {
    const std::string token = "s3cret-api-token";
    const struct {
        std::string header;
        bool match;
    } cases[] = {
        {"Bearer s3cret-api-token", true},
        {"bearer s3cret-api-token", true},
        {"BEARER s3cret-api-token", true},
        {"Bearer s3cret-api-tokeN", false},
        {"Bearer s3cret-api-toke", false},
        {"Bearer s3cret-api-token2", false},
        {"Bearer  s3cret-api-token", false},
        {"Bearer s3cret-api-token ", false},
        {"Basic s3cret-api-token", false},
        {"s3cret-api-token", false},
        {"Bearer", false},
        {"Bearer ", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bearer_token_matches(c.header, token), c.match) << "'" << c.header << "'";
    // An empty token matches nothing, not even an empty credential.
    EXPECT_FALSE(bearer_token_matches("Bearer ", ""));
}

// A Host is local when it is a loopback literal with or without a port, localhost in any case,
// empty, or the bound name in any case. Names that merely contain localhost, and malformed bracket
// forms, are refused.
TEST(RequestHost, AddressesLocalhostAndTheBoundNameOnly) {
    const struct {
        const char* host;
        const char* bind_name;
        bool local;
    } cases[] = {
        {"127.0.0.1:9100", "", true},
        {"127.0.0.1", "", true},
        {"[::1]:9100", "", true},
        {"[::1]", "", true},
        {"localhost:9100", "", true},
        {"LocalHost", "", true},
        {"", "", true}, // no Host header: not a browser
        {"rig7.lan:9100", "rig7.lan", true},
        {"RIG7.lan:9100", "rig7.lan", true},
        // A name re-pointed at 127.0.0.1 by its owner's DNS: refused.
        {"evil.example:9100", "", false},
        {"evil.example", "rig7.lan", false},
        {"localhost.evil.example:9100", "", false},
        {"[not-an-address]:9100", "", false},
        {"[::1", "", false},
    };
    // bind_name is empty where no name was bound, so only the loopback forms can pass.
    for (const auto& c : cases)
        EXPECT_EQ(is_local_request_host(c.host, c.bind_name), c.local) << c.host;
}

} // namespace
} // namespace zelk
