#pragma once
// What a configuration reload (SIGHUP, with --config) may change while the run
// goes on, and what it may not: the difference between the configuration the
// run is using and the one the file now gives (with the command line over it,
// as at start), key by key.
//
// Applied at the next round, without stopping the GPUs:
//   - the operator pools: rpc, rpc-backup, key, coinbase and every [[pool]]
//     key (url, key, key_file, coinbase, ca_file, pin_sha256, proxy); a change
//     of any of them replaces the whole pool list (a move of the lane);
//   - the heat limits: temp-limit, temp-resume;
//   - the log level: log-level.
// Everything else needs a restart and is kept as it is: the GPUs and how they
// search (cuda-device, cuda-devices, cuda-nonces-per-thread,
// mining-start-nonce, gpu-fault), the monitoring API (api-*, rig-name), the
// global proxy (it serves the developer lane too, whose pool threads a reload
// does not replace), the color, the run's limits and timings (max-seconds,
// hashrate-every, vesk-*), and the keys of other modes.

#include <string>
#include <string_view>
#include <vector>

#include "console/cli.hpp"

namespace zelk {

struct ConfigChanges {
    std::vector<std::string> live;    // keys applied at the next round, in option order
    std::vector<std::string> restart; // keys that need a restart, in option order
    bool pools = false;               // an operator pool key changed
    bool heat = false;                // temp-limit or temp-resume changed
    bool log_level = false;

    bool none() const { return live.empty() && restart.empty(); }
};

// The keys whose values differ between `running` and `next`. The pool keys are
// named as the file names them: "pool[1].ca_file"; "pool[2]" for a pool only
// one of the two has. A secret's key is named, never its value.
ConfigChanges config_changes(const Cli& running, const Cli& next);

// `running` with the live values of `next` (the pools, the heat limits, the
// log level): what the run uses after a reload; the keys that need a restart
// keep their running values.
Cli with_live_values(Cli running, const Cli& next);

// The INFO line of an applied reload: "configuration reloaded · changed:
// log-level, pool[0].url" or "configuration reloaded · nothing changed".
std::string reload_applied_line(const ConfigChanges& changes);
// The WARN line of keys that need a restart: "configuration reload: cuda-devices,
// api-bind need a restart · kept as they were".
std::string reload_restart_line(const ConfigChanges& changes);

} // namespace zelk
