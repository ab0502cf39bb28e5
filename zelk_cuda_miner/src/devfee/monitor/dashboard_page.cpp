/*
 * Builds the API's single static page and the Content-Security-Policy that lets it run. The page
 * is one HTML text with the stylesheet and the script pasted in where their markers stand, built
 * once on first use. The policy allows only that exact script and stylesheet, named by their
 * SHA-256 digests, and lets the page fetch only from its own origin. The script polls
 * api/v1/summary, draws a hashrate chart per GPU, fills three tables, and asks for a bearer token
 * on 401 or 429.
 */
#include "devfee/monitor/dashboard_page.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace zelk {
namespace {

// Hashed exactly as it stands for style-src, and the same constant is pasted into the page, so any
// edit here changes both together.
constexpr std::string_view STYLE = R"css(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;background:#fafafa;color:#222}
h1{font-size:1.3em;margin:0 0 .3em}
h2{font-size:1.05em;margin:1.2em 0 .4em}
table{border-collapse:collapse;background:#fff;max-width:100%;font-size:13px}
th,td{border:1px solid #ddd;padding:.2em .4em;text-align:right}
td.n{white-space:nowrap}
td.long{overflow-wrap:anywhere;min-width:8em}
th:first-child,td:first-child{text-align:left}
#status{color:#666}
#chart{background:#fff;border:1px solid #ddd}
#auth{display:none;margin:1em 0;padding:.8em;border:1px solid #c90;background:#fff8e6}
#auth-message{color:#b00;margin:.4em 0 0}
#chart{max-width:100%;height:auto}
.legend span{margin-right:1.2em}
)css";

// A poll adds one point per GPU, timed by the browser's clock, only when the snapshot brings a new
// run id or uptime, and points older than HISTORY_S seconds are dropped. Points are grouped by run
// id, so a restart leaves a gap in the chart. On 401 or 429, askToken stops the timer, forgets the
// stored token and shows the form; submitting it keeps the token in sessionStorage for the tab and
// restarts polling. Snapshot values reach the page only through textContent and setAttribute.
constexpr std::string_view SCRIPT = R"js(
"use strict";
const POLL_MS = @POLL@ * 1000, HISTORY_S = 600, W = 720, H = 220;
const COLORS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#e377c2"];
// GPU ordinal -> [[time seconds, H/s, run id], ...]; a new run id starts a new line.
const history = new Map();
let lastSeen = null; // [run id, uptime] of the last snapshot shown
let token = sessionStorage.getItem("zelk-api-token");
let timer = null;

function $(id) { return document.getElementById(id); }
function el(tag, text) { const e = document.createElement(tag); if (text !== undefined) e.textContent = String(text); return e; }
function svg(tag, attrs) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  return e;
}
function rate(hs) {
  const units = ["H/s", "kH/s", "MH/s", "GH/s", "TH/s"];
  let i = 0;
  while (hs >= 1000 && i < units.length - 1) { hs /= 1000; i++; }
  return hs.toFixed(i ? 2 : 0) + " " + units[i];
}
function duration(s) {
  s = Math.floor(s);
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60;
  return String(h).padStart(2, "0") + ":" + String(m).padStart(2, "0") + ":" + String(s % 60).padStart(2, "0");
}
// Numbers with their unit stay on one line; long texts (names, pools, job ids)
// may break anywhere, so that the tables fit narrow windows.
function row(cells, header) {
  const tr = el("tr");
  for (const c of cells) {
    const cell = tr.appendChild(el(header ? "th" : "td", c));
    if (header) continue;
    if (/^[-+\d.:]+( \S+)?$/.test(String(c))) cell.className = "n";
    else if (String(c).length > 16) cell.className = "long";
  }
  return tr;
}
function fill(id, header, rows) {
  const t = $(id);
  t.replaceChildren(row(header, true));
  for (const r of rows) t.appendChild(row(r, false));
}

function drawChart() {
  const chart = $("chart");
  chart.replaceChildren();
  let tMax = 0, tFirst = Infinity, yMax = 1, points = 0;
  for (const h of history.values()) for (const [t, v] of h) {
    tMax = Math.max(tMax, t); tFirst = Math.min(tFirst, t); yMax = Math.max(yMax, v);
  }
  yMax *= 1.1;
  // The chart spans what was seen, up to the last HISTORY_S seconds.
  const tMin = Math.max(tFirst, tMax - HISTORY_S);
  chart.appendChild(svg("text", {x: 4, y: 14, "font-size": 11, fill: "#666"})).textContent = rate(yMax);
  chart.appendChild(svg("line", {x1: 0, y1: H - 1, x2: W, y2: H - 1, stroke: "#ccc"}));
  const legend = $("legend");
  legend.replaceChildren();
  let i = 0;
  let runs = 0;
  for (const [ordinal, h] of history) {
    const color = COLORS[i++ % COLORS.length];
    // One line per run: a restart is a gap, never a line from the old run to the new one.
    const lines = new Map();
    for (const [t, v, run] of h) {
      if (t < tMin) continue;
      const x = tMax > tMin ? (t - tMin) / (tMax - tMin) * (W - 8) + 4 : W / 2;
      const y = H - 4 - v / yMax * (H - 24);
      if (!lines.has(run)) lines.set(run, []);
      lines.get(run).push(x.toFixed(1) + "," + y.toFixed(1));
    }
    for (const [run, xy] of lines) {
      points += xy.length;
      chart.appendChild(svg("polyline", {points: xy.join(" "), fill: "none", stroke: color, "stroke-width": 2,
        "data-gpu": ordinal, "data-run": run}));
    }
    runs = Math.max(runs, lines.size);
    const tag = el("span", "GPU" + ordinal);
    tag.style.color = color;
    legend.appendChild(tag);
  }
  chart.setAttribute("data-points", String(points));
  chart.setAttribute("data-runs", String(runs));
}

function show(s) {
  $("title").textContent = "Brackwyn ZELK Miner " + s.version + " (" + s.build + ")" + (s.rig ? " \u00b7 " + s.rig : "");
  $("status").textContent = "state " + s.state + " \u00b7 uptime " + duration(s.uptime_seconds) +
    " \u00b7 total " + rate(s.totals.hashrate_hs) + " (average " + rate(s.totals.average_hashrate_hs) + ")" +
    " \u00b7 due lane " + s.fee.due_lane;
  // The browser's clock places the points, so that runs line up one after the other.
  const now = Date.now() / 1000;
  const fresh = lastSeen === null || lastSeen[0] !== s.run_id || lastSeen[1] !== s.uptime_seconds;
  lastSeen = [s.run_id, s.uptime_seconds];
  for (const g of s.gpus) {
    if (!history.has(g.ordinal)) history.set(g.ordinal, []);
    const h = history.get(g.ordinal);
    if (fresh) h.push([now, g.hashrate_hs, s.run_id]);
  }
  for (const h of history.values()) while (h.length && h[0][0] < now - HISTORY_S) h.shift();
  drawChart();
  fill("gpus", ["GPU", "name", "bus", "hashrate", "average", "efficiency", "batch", "temperature", "power"],
    s.gpus.map(g => ["GPU" + g.ordinal, g.name, g.bus_id ?? "", rate(g.hashrate_hs), rate(g.average_hashrate_hs),
      g.kernel_efficiency_percent.toFixed(1) + " %", g.batch_size,
      g.temperature_celsius === null ? "" : g.temperature_celsius + " \u00b0C",
      g.power_watts === null ? "" : g.power_watts.toFixed(0) + " W"]));
  fill("lanes", ["lane", "pool", "worker", "mining", "job", "accepted", "stale", "rejected",
    "duplicate", "timeout", "pending", "last error"],
    s.lanes.map(l => [l.lane, l.pool, l.worker, l.active ? "yes" : "no",
      l.job ? l.job.id + " (" + (l.job.kind === "ReusableShareJob" ? "reusable" : "single-use") + ", " +
        l.job.age_seconds.toFixed(0) + " s)" : "none",
      l.shares.accepted, l.shares.stale, l.shares.rejected,
      l.shares.duplicate, l.shares.timeout, l.shares.pending,
      l.last_error ? l.last_error.kind + " at " + duration(l.last_error.uptime_seconds) : ""]));
  fill("fee", ["", "completed nonces"],
    [["developer", s.fee.developer_completed_nonces_exact], ["operator", s.fee.operator_completed_nonces_exact],
     ["left in the " + s.fee.due_lane + " phase", s.fee.phase_remainder_nonces_exact]]);
}

async function poll() {
  const headers = token ? {Authorization: "Bearer " + token} : {};
  try {
    const r = await fetch("api/v1/summary", {headers, cache: "no-store"});
    if (r.status === 401) {
      askToken(token ? "The miner refused this token. Enter the token of its API." : "");
      return;
    }
    if (r.status === 429) {
      askToken("Too many refused tokens from this address: wait a little, then enter the token again.");
      return;
    }
    if (!r.ok) { $("status").textContent = "waiting for the run (" + r.status + ")"; return; }
    show(await r.json());
  } catch (e) {
    $("status").textContent = "miner unreachable: " + e.message;
  }
}

function askToken(message) {
  $("auth-message").textContent = message;
  $("auth-message").style.display = message ? "block" : "none";
  clearInterval(timer);
  timer = null;
  sessionStorage.removeItem("zelk-api-token");
  token = null;
  $("auth").style.display = "block";
  $("token").focus();
}

function start() {
  if (timer === null) timer = setInterval(poll, POLL_MS);
  poll();
}

$("auth").addEventListener("submit", ev => {
  ev.preventDefault();
  token = $("token").value.trim();
  $("token").value = "";
  sessionStorage.setItem("zelk-api-token", token);
  $("auth").style.display = "none";
  start();
});
start();
)js";

// The markers sit directly inside <style> and <script> with nothing around them, because a CSP
// digest must match the element's text exactly.
constexpr std::string_view BODY = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Brackwyn ZELK Miner</title>
<link rel="icon" href="data:,">
<style>@STYLE@</style>
</head>
<body>
<h1 id="title">Brackwyn ZELK Miner</h1>
<div id="status">loading&hellip;</div>
<form id="auth">This miner's API needs its token (--api-token or ZELK_API_TOKEN):
<input id="token" type="password" autocomplete="off"> <button type="submit">Use</button>
<p id="auth-message" role="alert"></p></form>
<h2>Hashrate per GPU, last 10 minutes</h2>
<svg id="chart" width="720" height="220" viewBox="0 0 720 220" data-points="0" data-runs="0"></svg>
<div class="legend" id="legend"></div>
<h2>GPUs</h2>
<table id="gpus"></table>
<h2>Lanes</h2>
<table id="lanes"></table>
<h2>Fee split</h2>
<table id="fee"></table>
<script>@SCRIPT@</script>
</body>
</html>
)html";

// Replaces only the first occurrence of `marker`, and returns text without the marker unchanged;
// each marker appears once in its template.
std::string replaced(std::string_view text, std::string_view marker, std::string_view value) {
    std::string out(text);
    const std::size_t at = out.find(marker);
    if (at != std::string::npos) out.replace(at, marker.size(), value);
    return out;
}

// Built on the first call (a function-local static, initialised once even if first calls overlap).
// The same text is pasted into the page and hashed for the policy, so the two cannot differ;
// POLL_MS becomes DASHBOARD_POLL_SECONDS * 1000.
const std::string& script() {
    static const std::string text =
        replaced(SCRIPT, "@POLL@", fmt::format("{}", DASHBOARD_POLL_SECONDS));
    return text;
}

// The style is inserted before the script. The finished text lives until exit, which is what lets
// dashboard_page return a view into it.
const std::string& page() {
    static const std::string text =
        replaced(replaced(BODY, "@STYLE@", STYLE), "@SCRIPT@", script());
    return text;
}

// "'sha256-<base64>'" of an inline element's text, as CSP names it.
std::string csp_digest(std::string_view text) {
    // SHA-256 of the exact bytes of the inline text, as CSP hash sources require.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    // Base64 of the 32-byte digest takes 4 × ceil(32 / 3) = 44 characters; the extra byte holds
    // the terminating zero that EVP_EncodeBlock writes.
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
    EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
    // The buffer is read as a C string, up to that terminating zero.
    return fmt::format("'sha256-{}'", reinterpret_cast<const char*>(encoded.data()));
}

} // namespace

// The view stays valid for the whole run, since it points into the static text that page() holds.
std::string_view dashboard_page() { return page(); }

std::string dashboard_content_security_policy() {
    // Only the two digests may run script or apply style, connect-src 'self' confines the script's
    // fetch to this server, and frame-ancestors 'none' keeps the page out of frames. form-action
    // 'none' works because the token form is handled in script with preventDefault. img-src data:
    // covers the empty data: icon link, which spares the browser a favicon request.
    return fmt::format("default-src 'none'; script-src {}; style-src {}; connect-src 'self'; "
                       "img-src data:; base-uri 'none'; form-action 'none'; "
                       "frame-ancestors 'none'",
                       csp_digest(script()), csp_digest(STYLE));
}

} // namespace zelk
