#pragma once
// The body of GET /metrics: the snapshot in the Prometheus text exposition
// format 0.0.4. Names start with `zelk_` and carry their base unit
// (`_seconds`, `_hashes_per_second`, `_celsius`, `_watts`, `_ratio`);
// monotonic counts are counters ending in `_total`, everything else gauges.
// Labels: `gpu` (the CUDA ordinal), `lane` ("operator"/"developer"), `result`
// (a share verdict), and a few text labels on the `_info` gauges.
//
// Sample values are floats: a 128-bit nonce count becomes the nearest double
// (exact up to 2^53), which is what Prometheus stores anyway.

#include <string>
#include <string_view>

#include "devfee/monitor/run_snapshot.hpp"

namespace zelk {

inline constexpr std::string_view METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

std::string metrics_text(const RunSnapshot& snapshot);

// A label value as the format writes it between double quotes: backslash,
// double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

// A sample value: the shortest text that reads back as the same double;
// "NaN", "+Inf" and "-Inf" for the values that are not finite.
std::string format_sample_value(double value);

} // namespace zelk
