// What a configuration reload applies while the run goes on and what needs a
// restart: the keys that differ between two parsed configurations.

#include "devfee/coordinator/config_reload.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk {
namespace {

using Keys = std::vector<std::string>;

Cli base() {
    Cli cli;
    cli.rpc = "https://a.example.test/zelk-rpc/";
    cli.key = "token-a";
    cli.coinbase = "cb-a";
    cli.rpc_backup = {"https://b.example.test/zelk-rpc/"};
    cli.pool_settings = {PoolSettings{}, PoolSettings{}};
    cli.pool_settings[1].key_file = "/etc/b.key";
    cli.temp_limit = {90};
    return cli;
}

TEST(ConfigReload, LiveKeysAndKeysThatNeedARestart) {
    const struct {
        const char* name;
        std::function<void(Cli&)> change;
        Keys live;
        Keys restart;
        bool pools, heat, log_level;
    } cases[] = {
        {"nothing", [](Cli&) {}, {}, {}, false, false, false},
        {"primary_url",
         [](Cli& c) { c.rpc = "https://c.example.test/zelk-rpc/"; },
         {"pool[0].url"},
         {},
         true,
         false,
         false},
        {"primary_token",
         [](Cli& c) { c.key = "token-z"; },
         {"pool[0].key"},
         {},
         true,
         false,
         false},
        {"primary_coinbase",
         [](Cli& c) { c.coinbase = "cb-z"; },
         {"pool[0].coinbase"},
         {},
         true,
         false,
         false},
        {"backup_ca_and_pin",
         [](Cli& c) {
             c.pool_settings[1].ca_file = "/etc/ca.pem";
             c.pool_settings[1].pin_sha256 = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
         },
         {"pool[1].ca_file", "pool[1].pin_sha256"},
         {},
         true,
         false,
         false},
        {"backup_key_file_and_proxy",
         [](Cli& c) {
             c.pool_settings[1].key_file = "/etc/other.key";
             c.pool_settings[1].proxy = "socks5h://127.0.0.1:1080";
         },
         {"pool[1].key_file", "pool[1].proxy"},
         {},
         true,
         false,
         false},
        {"backup_added",
         [](Cli& c) {
             c.rpc_backup.push_back("https://d.example.test/zelk-rpc/");
             c.pool_settings.emplace_back();
         },
         {"pool[2]"},
         {},
         true,
         false,
         false},
        {"backup_removed",
         [](Cli& c) {
             c.rpc_backup.clear();
             c.pool_settings.resize(1);
         },
         {"pool[1]"},
         {},
         true,
         false,
         false},
        {"heat",
         [](Cli& c) {
             c.temp_limit = {80, 85};
         },
         {"temp-limit"},
         {},
         false,
         true,
         false},
        {"resume", [](Cli& c) { c.temp_resume = {70}; }, {"temp-resume"}, {}, false, true, false},
        {"heat_off", [](Cli& c) { c.temp_limit.clear(); }, {"temp-limit"}, {}, false, true, false},
        {"log_level",
         [](Cli& c) { c.log_level = LogLevel::Debug; },
         {"log-level"},
         {},
         false,
         false,
         true},
        {"devices",
         [](Cli& c) { c.cuda_devices = "0,1"; },
         {},
         {"cuda-devices"},
         false,
         false,
         false},
        {"nonces",
         [](Cli& c) { c.cuda_nonces_per_thread = {4}; },
         {},
         {"cuda-nonces-per-thread"},
         false,
         false,
         false},
        {"api",
         [](Cli& c) {
             c.api_bind = "127.0.0.1:9310";
             c.api_token = "t";
         },
         {},
         {"api-bind", "api-token"},
         false,
         false,
         false},
        {"global_proxy",
         [](Cli& c) { c.proxy = "http://127.0.0.1:3128"; },
         {},
         {"proxy"},
         false,
         false,
         false},
        {"timings",
         [](Cli& c) {
             c.hashrate_every = 3;
             c.vesk_submit_timeout_ms = 100;
         },
         {},
         {"hashrate-every", "vesk-submit-timeout-ms"},
         false,
         false,
         false},
        {"mixed",
         [](Cli& c) {
             c.log_level = LogLevel::Quiet;
             c.rpc = "https://c.example.test/zelk-rpc/";
             c.gpu_fault = GpuFaultPolicy::Quarantine;
             c.rig_name = "rig-9";
         },
         {"pool[0].url", "log-level"},
         {"rig-name", "gpu-fault"},
         true,
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cli next = base();
        c.change(next);
        const ConfigChanges changes = config_changes(base(), next);
        EXPECT_EQ(changes.live, c.live);
        EXPECT_EQ(changes.restart, c.restart);
        EXPECT_EQ(changes.pools, c.pools);
        EXPECT_EQ(changes.heat, c.heat);
        EXPECT_EQ(changes.log_level, c.log_level);

        // After the reload the run uses the live values and keeps the others:
        // what is left to differ is exactly what needs a restart.
        const Cli applied = with_live_values(base(), next);
        const ConfigChanges left = config_changes(applied, next);
        EXPECT_EQ(left.live, Keys{});
        EXPECT_EQ(left.restart, c.restart);
    }
}

TEST(ConfigReload, LinesNameKeysNeverValues) {
    Cli next = base();
    next.key = "very-secret-token";
    next.log_level = LogLevel::Verbose;
    next.api_token = "another-secret";
    const ConfigChanges changes = config_changes(base(), next);
    const std::string info = reload_applied_line(changes);
    const std::string warn = reload_restart_line(changes);
    EXPECT_EQ(info, "configuration reloaded \u00B7 changed: pool[0].key, log-level");
    EXPECT_EQ(warn, "configuration reload: api-token needs a restart \u00B7 kept as it was");
    EXPECT_EQ(reload_applied_line(ConfigChanges{}),
              "configuration reloaded \u00B7 nothing changed");
    ConfigChanges two;
    two.restart = {"cuda-devices", "api-bind"};
    EXPECT_EQ(
        reload_restart_line(two),
        "configuration reload: cuda-devices, api-bind need a restart \u00B7 kept as they were");
}

} // namespace
} // namespace zelk
