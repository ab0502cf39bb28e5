#pragma once
// How a pool request failed, beside the text that says so: what the failover
// rules read (counts_toward_failover), so that no text is parsed back. The
// transport reports the first four (HttpsTransport::last_failure); a request
// whose 2xx answer the caller could not use failed with a pool answer.

#include <cstdint>

namespace zelk {

enum class RequestFailure : std::uint8_t {
    Transport,       // no answer: connection, TLS, a body refused, a stop
    Timeout,         // no answer within the time allowed
    HttpServerError, // an answer with a 5xx status
    HttpOtherStatus, // an answer with another status outside 2xx
    PoolAnswer,      // a 2xx answer: an RPC error, a body that does not decode
    Authentication,  // the server is not who the pool's settings say (a pin mismatch)
};

} // namespace zelk
