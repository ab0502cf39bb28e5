#pragma once
// The dashboard at GET /: one self-contained HTML page (no external script,
// style, font or image) that polls /api/v1/summary every few seconds and shows
// the hashrate of each GPU over the last minutes as an SVG chart, the shares of
// each lane and the pool state. When the API asks for a token (401) the page
// asks for it once, keeps it in the tab's session storage and sends it as a
// bearer header; it never puts it in a URL.

#include <string>
#include <string_view>

namespace zelk {

// Seconds between two polls of the page.
inline constexpr int DASHBOARD_POLL_SECONDS = 2;

std::string_view dashboard_page();

// The Content-Security-Policy the page is served with: nothing but its own
// inline script and style (named by their SHA-256 digests) and requests to its
// own origin.
std::string dashboard_content_security_policy();

} // namespace zelk
