// The configuration file (--config): its keys against the options, errors by
// place, the command line over the file, the [[pool]] tables, the mode check
// of a file holding a secret, and --print-config read back.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bin/options.hpp"
#include "build_config.hpp"
#include "config/config_file.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zelk-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The tests set what they read; the rig's own must not leak in.
        ::unsetenv("ZELK_MINING_KEY");
        ::unsetenv("ZELK_API_TOKEN");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& text, mode_t mode = 0600,
                      const std::string& name = "rig.toml") {
        const fs::path path = dir_ / name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path.string();
    }

    struct Outcome {
        std::optional<Cli> cli;
        int status = -1;
        std::string out, err;
    };

    static Outcome parse(std::vector<std::string> args) {
        std::ostringstream out, err;
        ParseOutcome outcome = parse_command_line(args, out, err);
        Outcome result{std::nullopt, 0, out.str(), err.str()};
        if (const int* status = std::get_if<int>(&outcome))
            result.status = *status;
        else
            result.cli = std::get<Cli>(std::move(outcome));
        return result;
    }

    // The parse of `text` as the file, then `args`; a failure is reported.
    Cli parse_ok(const std::string& text, std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--config", write(text)});
        Outcome o = parse(args);
        EXPECT_TRUE(o.cli) << o.err;
        EXPECT_EQ(o.out + o.err, "");
        return o.cli.value_or(Cli{});
    }

    // The first line of the usage error of `text`.
    std::string error_of(const std::string& text, std::vector<std::string> args = {},
                         mode_t mode = 0600) {
        args.insert(args.begin(), {"--config", write(text, mode)});
        const Outcome o = parse(args);
        EXPECT_EQ(o.status, 2) << text;
        EXPECT_EQ(o.out, "");
        return o.err.substr(0, o.err.find('\n'));
    }

    std::string file() const { return (dir_ / "rig.toml").string(); }

    fs::path dir_;
};

constexpr const char* POOL_A = "https://a.example.test/zelk-rpc/";
constexpr const char* POOL_B = "https://b.example.test/zelk-rpc/";
constexpr const char* POOL_C = "https://c.example.test/zelk-rpc/";
constexpr const char* PIN = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

TEST_F(ConfigFileTest, EveryKeyGivesWhatItsOptionGives) {
    const std::vector<std::string> args = {"--rpc=https://example.test/zelk-rpc/",
                                           "--key=t0k",
                                           "--coinbase=cb1",
                                           "--mine-pool",
                                           "--cuda-devices=0,1",
                                           "--cuda-nonces-per-thread=4",
                                           "--mining-start-nonce=0x10",
                                           "--max-seconds=7",
                                           "--log-level=debug",
                                           "--color=never",
                                           "--hashrate-every=3",
                                           "--vesk-submit-timeout-ms=1200",
                                           "--vesk-max-job-age-seconds=9",
                                           "--vesk-long-poll-wait-ms=100",
                                           "--offline-benchmark-warmups=2",
                                           "--offline-benchmark-repeats=3",
                                           "--api-bind=127.0.0.1:0",
                                           "--api-token=secret-token",
                                           "--api-tls-cert=c.pem",
                                           "--api-tls-key=k.pem",
                                           "--rpc-backup=" + std::string(POOL_B),
                                           "--rpc-backup=" + std::string(POOL_C),
                                           "--rig-name=rig-7",
                                           "--proxy=socks5h://127.0.0.1:1080"};
    const std::string text = fmt::format(R"(rpc = "https://example.test/zelk-rpc/"
key = "t0k"
coinbase = "cb1"
mine-pool = true
cuda-devices = "0,1"
cuda-nonces-per-thread = 4
mining-start-nonce = "0x10"
max-seconds = 7
log-level = "debug"
color = "never"
hashrate-every = 3
vesk-submit-timeout-ms = 1200
vesk-max-job-age-seconds = 9
vesk-long-poll-wait-ms = 100
offline-benchmark-warmups = 2
offline-benchmark-repeats = 3
api-bind = "127.0.0.1:0"
api-token = "secret-token"
api-tls-cert = "c.pem"
api-tls-key = "k.pem"
rpc-backup = ["{}", "{}"]
rig-name = "rig-7"
proxy = "socks5h://127.0.0.1:1080"
)",
                                         POOL_B, POOL_C);
    Cli from_file = parse_ok(text);
    const Outcome from_options = parse(args);
    ASSERT_TRUE(from_options.cli) << from_options.err;
    from_file.config.reset();
    EXPECT_EQ(from_file, *from_options.cli);
    // The flags and the single device, which the table above cannot hold beside
    // --cuda-devices and the modes.
    const Cli flags = parse_ok("devfee-info = true\nlist-cuda-devices = false\ncuda-device = 1\n"
                               "offline-probe-nonces = 5\noffline-benchmark-nonces = 9\n");
    EXPECT_TRUE(flags.devfee_info);
    EXPECT_FALSE(flags.list_cuda_devices);
    EXPECT_EQ(flags.cuda_device, 1);
    EXPECT_EQ(flags.offline_probe_nonces, 5u);
    EXPECT_EQ(flags.offline_benchmark_nonces, 9u);
}

TEST_F(ConfigFileTest, ErrorsNameFileLineColumnAndKey) {
    const struct {
        const char* name;
        const char* text;
        const char* error; // {} is the file
    } cases[] = {
        {"unknown", "max-seconds = 1\nmax-second = 2\n",
         "{}:2:1: max-second: unknown key (the keys are the long options' names)"},
        {"command_line_only", "config = \"x.toml\"\n",
         "{}:1:1: config: unknown key (the keys are the long options' names)"},
        {"flag_as_text", "devfee-info = \"yes\"\n", "{}:1:15: devfee-info: expected true or false"},
        {"number_as_text", "max-seconds = \"7\"\n", "{}:1:15: max-seconds: expected an integer"},
        {"text_as_number", "rig-name = 7\n", "{}:1:12: rig-name: expected a string"},
        {"float", "max-seconds = 1.5\n",
         "{}:1:1: max-seconds: expected a string, an integer or a boolean"},
        {"list_for_single", "max-seconds = [1, 2]\n",
         "{}:1:1: max-seconds: expected one value, not a list"},
        {"out_of_range", "cuda-nonces-per-thread = 4294967296\n",
         "{}:1:26: cuda-nonces-per-thread: Value 4294967296 is not a decimal u32"},
        {"negative", "max-seconds = -1\n", "{}:1:15: max-seconds: Value -1 is not a decimal u64"},
        {"per_gpu_bad_item", "cuda-nonces-per-thread = [2, -1]\n",
         "{}:1:30: cuda-nonces-per-thread: Value -1 is not a decimal u32"},
        {"per_gpu_text_item", "cuda-nonces-per-thread = [2, \"4\"]\n",
         "{}:1:30: cuda-nonces-per-thread: expected an integer"},
        {"per_gpu_zero_item", "cuda-nonces-per-thread = [2, 0]\n",
         "{}:1:1: cuda-nonces-per-thread: --cuda-nonces-per-thread must be positive"},
        {"per_gpu_empty_list", "cuda-nonces-per-thread = []\n",
         "{}:1:1: cuda-nonces-per-thread: expected one value or a list with one per GPU"},
        {"zero_refused_after_parsing", "cuda-nonces-per-thread = 0\n",
         "{}:1:1: cuda-nonces-per-thread: --cuda-nonces-per-thread must be positive"},
        {"bad_choice", "log-level = \"loud\"\n",
         "{}:1:13: log-level: Value loud is not one of: quiet, normal, verbose, debug"},
        {"bad_url", "rpc = \"http://pool.test/\"\n", "{}:1:7: rpc: "},
        {"bad_backup_in_list", "rpc-backup = [\"https://b.test/\", \"x\"]\n",
         "{}:1:34: rpc-backup: "},
        {"toml_syntax", "max-seconds = \n", "{}:1:15: "},
        {"duplicate_key", "max-seconds = 1\nmax-seconds = 2\n", "{}:2:15: "},
        {"pool_without_url", "[[pool]]\ncoinbase = \"cb\"\n",
         "{}:1:1: pool[0]: a pool needs a url"},
        {"pool_unknown_key", "[[pool]]\nurl = \"https://a.test/\"\ntoken = \"x\"\n",
         "{}:3:1: pool[0].token: unknown key (a pool takes url, key, key_file, coinbase, ca_file, "
         "pin_sha256, proxy)"},
        {"pool_value_type", "[[pool]]\nurl = 5\n", "{}:2:1: pool[0].url: expected a string"},
        {"pool_two_secrets",
         "[[pool]]\nurl = \"https://a.test/\"\nkey = \"k\"\nkey_file = \"/k\"\n",
         "{}:4:1: pool[0].key_file: two sources for one secret: give key or key_file, not both"},
        {"pool_bad_pin", "[[pool]]\nurl = \"https://a.test/\"\npin_sha256 = \"abc\"\n",
         "{}:3:1: pool[0].pin_sha256: expected the SHA-256 of the server's public key in base64 "
         "(44 characters ending in '=')"},
        {"pool_bad_url",
         "[[pool]]\nurl = \"https://a.test/\"\n[[pool]]\nurl = \"stratum+tcp://b.test:3333\"\n",
         "{}:4:1: pool[1].url: "},
        {"pool_beside_rpc", "rpc = \"https://a.test/\"\n[[pool]]\nurl = \"https://b.test/\"\n",
         "{}:1:1: rpc: this file gives its pools as [[pool]] tables: give it there"},
        {"pool_not_tables", "pool = \"https://a.test/\"\n",
         "{}:1:1: pool: expected [[pool]] tables"},
    };
    for (const auto& c : cases) {
        const std::string got = error_of(c.text);
        EXPECT_TRUE(got.starts_with(fmt::format(fmt::runtime(c.error), file())))
            << c.name << ": " << got;
    }
}

TEST_F(ConfigFileTest, PerGpuValuesAreAListInTheFileAndACommaListAsAnOption) {
    EXPECT_EQ(parse_ok("cuda-nonces-per-thread = [1, 4, 2]\n").cuda_nonces_per_thread,
              (std::vector<std::uint32_t>{1, 4, 2}));
    EXPECT_EQ(parse_ok("cuda-nonces-per-thread = 3\n").cuda_nonces_per_thread,
              (std::vector<std::uint32_t>{3}));
    // The option replaces the file's whole list.
    EXPECT_EQ(parse_ok("cuda-nonces-per-thread = [1, 4]\n", {"--cuda-nonces-per-thread=8,16,2"})
                  .cuda_nonces_per_thread,
              (std::vector<std::uint32_t>{8, 16, 2}));
    const Outcome bad = parse({"--cuda-nonces-per-thread=2,,4"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("Value 2,,4 is not a comma list of decimal u32"), std::string::npos)
        << bad.err;

    // Printed as a TOML list that reads back to the same values.
    const std::string path = write("cuda-nonces-per-thread = [1, 4]\n");
    const Outcome printed = parse({"--config", path, "--print-config"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_NE(
        printed.out.find(fmt::format("cuda-nonces-per-thread = [1, 4]  # file {}:1:1\n", path)),
        std::string::npos)
        << printed.out;
    const Outcome back = parse({"--config", write(printed.out, 0600, "printed.toml")});
    ASSERT_TRUE(back.cli) << back.err;
    EXPECT_EQ(back.cli->cuda_nonces_per_thread, (std::vector<std::uint32_t>{1, 4}));
}

TEST_F(ConfigFileTest, CommandLineOverridesTheFileKeyByKey) {
    const std::string text = "max-seconds = 7\nhashrate-every = 3\ncuda-devices = \"0,1\"\n"
                             "rpc-backup = [\"https://b.test/\"]\nlog-level = \"debug\"\n";
    const Cli cli =
        parse_ok(text, {"--max-seconds=9", "--cuda-device=2", "--rpc-backup=https://c.test/",
                        "--rpc-backup=https://d.test/"});
    EXPECT_EQ(cli.max_seconds, 9u);
    EXPECT_EQ(cli.hashrate_every, 3u);
    // --cuda-device excludes --cuda-devices: the file's is dropped, not refused.
    EXPECT_EQ(cli.cuda_device, 2);
    EXPECT_FALSE(cli.cuda_devices);
    EXPECT_EQ(cli.rpc_backup, (std::vector<std::string>{"https://c.test/", "https://d.test/"}));
    EXPECT_EQ(cli.log_level, LogLevel::Debug);
    // A bad value of the file is refused even where the command line overrides it.
    EXPECT_TRUE(
        error_of("max-seconds = \"x\"\n", {"--max-seconds=1"}).ends_with("expected an integer"));
}

TEST_F(ConfigFileTest, PoolsGiveEachOperatorPoolItsOwnSettings) {
    const std::string pools = fmt::format(R"([[pool]]
url = "{}"
key = "token-a"
coinbase = "cb-a"
ca_file = "/etc/a-ca.pem"
pin_sha256 = "{}"
proxy = "http://127.0.0.1:3128"

[[pool]]
url = "{}"
key_file = "/etc/b.key"
coinbase = "cb-b"

[[pool]]
url = "{}"
)",
                                          POOL_A, PIN, POOL_B, POOL_C);
    const Cli cli = parse_ok(pools);
    EXPECT_EQ(cli.rpc, POOL_A);
    EXPECT_EQ(cli.key, "token-a");
    EXPECT_EQ(cli.coinbase, "cb-a");
    EXPECT_EQ(cli.rpc_backup, (std::vector<std::string>{POOL_B, POOL_C}));
    ASSERT_EQ(cli.pool_settings.size(), 3u);
    EXPECT_EQ(cli.pool_settings[0], (PoolSettings{std::nullopt, std::nullopt, std::nullopt,
                                                  "/etc/a-ca.pem", PIN, "http://127.0.0.1:3128"}));
    EXPECT_EQ(cli.pool_settings[1], (PoolSettings{std::nullopt, "/etc/b.key", "cb-b", std::nullopt,
                                                  std::nullopt, std::nullopt}));
    EXPECT_EQ(cli.pool_settings[2], PoolSettings{});

    // --key and --coinbase replace the primary's; its key_file goes with its key.
    const Cli keyed = parse_ok(pools, {"--key=cmd-token", "--coinbase=cmd-cb"});
    EXPECT_EQ(keyed.key, "cmd-token");
    EXPECT_EQ(keyed.coinbase, "cmd-cb");
    EXPECT_EQ(keyed.pool_settings[0].ca_file, "/etc/a-ca.pem");
    EXPECT_EQ(keyed.pool_settings[1].key_file, "/etc/b.key");

    // --rpc names another primary: none of the file's primary settings follow it.
    const Cli moved = parse_ok(pools, {"--rpc=https://other.test/zelk-rpc/"});
    EXPECT_EQ(moved.rpc, "https://other.test/zelk-rpc/");
    EXPECT_FALSE(moved.key);
    EXPECT_EQ(moved.coinbase, "");
    EXPECT_EQ(moved.pool_settings[0], PoolSettings{});
    EXPECT_EQ(moved.rpc_backup, (std::vector<std::string>{POOL_B, POOL_C}));

    // --rpc-backup replaces the file's backups; they share the primary's settings.
    const Cli backups = parse_ok(pools, {"--rpc-backup=https://d.test/"});
    EXPECT_EQ(backups.rpc, POOL_A);
    EXPECT_EQ(backups.rpc_backup, (std::vector<std::string>{"https://d.test/"}));
    ASSERT_EQ(backups.pool_settings.size(), 2u);
    EXPECT_EQ(backups.pool_settings[1], PoolSettings{});

    // One pool: no backups, even where the file gives none of its own.
    const Cli single = parse_ok(fmt::format("[[pool]]\nurl = \"{}\"\n", POOL_A));
    EXPECT_TRUE(single.rpc_backup.empty());
    EXPECT_EQ(single.pool_settings.size(), 1u);
}

TEST_F(ConfigFileTest, AFileHoldingASecretMustBePrivate) {
    const struct {
        const char* text;
        mode_t mode;
        bool refused;
    } cases[] = {
        {"key = \"k\"\n", 0640, true},
        {"key = \"k\"\n", 0604, true},
        {"key = \"k\"\n", 0600, false},
        {"api-token = \"t\"\n", 0644, true},
        {"[[pool]]\nurl = \"https://a.test/\"\nkey = \"k\"\n", 0644, true},
        {"proxy = \"http://user:pw@127.0.0.1:3128\"\n", 0644, true},
        // No secret: any mode.
        {"proxy = \"http://127.0.0.1:3128\"\n", 0644, false},
        {"[[pool]]\nurl = \"https://a.test/\"\nkey_file = \"/etc/k\"\n", 0644, false},
        {"max-seconds = 3\n", 0666, false},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.text, c.mode);
        const Outcome o = parse({"--config", path});
        if (c.refused) {
            EXPECT_EQ(o.status, 2) << c.text;
            EXPECT_TRUE(o.err.starts_with(fmt::format(
                "--config {}: group or others may read or change it; run `chmod 600 {}` first "
                "(the file holds a secret)",
                path, path)))
                << o.err;
        } else {
            EXPECT_TRUE(o.cli) << c.text << o.err;
        }
    }
    const Outcome missing = parse({"--config", (dir_ / "none.toml").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(missing.err.starts_with(fmt::format(
        "--config {}: cannot read it: No such file or directory", (dir_ / "none.toml").string())));
}

// The values of a --print-config text, without the sources and comments.
std::vector<std::string> values_of(const std::string& printed) {
    std::vector<std::string> values;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.starts_with("# ")) continue;
        values.push_back(line.substr(0, line.find("  # ")));
    }
    return values;
}

TEST_F(ConfigFileTest, PrintConfigReadBackGivesTheSameConfiguration) {
    const std::string text = fmt::format(R"(max-seconds = 7
log-level = "verbose"
rig-name = "rig \"7\" \\ east"
[[pool]]
url = "{}"
coinbase = "cb-a"
ca_file = "/etc/a-ca.pem"
pin_sha256 = "{}"
[[pool]]
url = "{}"
coinbase = "cb-b"
proxy = "socks5h://127.0.0.1:1080"
)",
                                         POOL_A, PIN, POOL_B);
    const std::string path = write(text);
    const std::vector<std::string> args = {"--config", path, "--hashrate-every=4",
                                           "--cuda-devices=0,2"};
    const Outcome first = parse(args);
    std::vector<std::string> printing = args;
    printing.push_back("--print-config");
    const Outcome printed = parse(printing);
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.err, "");
    // Sources: the file's by place, the options, the defaults.
    EXPECT_NE(printed.out.find(fmt::format("max-seconds = 7  # file {}:1:1\n", path)),
              std::string::npos)
        << printed.out;
    EXPECT_NE(printed.out.find("hashrate-every = 4  # option\n"), std::string::npos);
    EXPECT_NE(printed.out.find("cuda-nonces-per-thread = 2  # default\n"), std::string::npos);
    EXPECT_NE(printed.out.find(fmt::format("coinbase = \"cb-b\"  # file {}:11:1\n", path)),
              std::string::npos);

    const std::string again = write(printed.out, 0600, "printed.toml");
    const Outcome second = parse({"--config", again});
    ASSERT_TRUE(first.cli && second.cli) << second.err;
    Cli a = *first.cli, b = *second.cli;
    a.config.reset();
    b.config.reset();
    EXPECT_EQ(a, b);
    const Outcome reprinted = parse({"--config", again, "--print-config"});
    EXPECT_EQ(values_of(reprinted.out), values_of(printed.out));

    // Without a file: the same, the pools as [[pool]] tables.
    const Outcome plain =
        parse({"--rpc", POOL_A, "--rpc-backup", POOL_B, "--coinbase=cb", "--print-config"});
    ASSERT_EQ(plain.status, 0);
    const Outcome plain_back = parse({"--config", write(plain.out, 0600, "plain.toml")});
    const Outcome plain_cli = parse({"--rpc", POOL_A, "--rpc-backup", POOL_B, "--coinbase=cb"});
    ASSERT_TRUE(plain_back.cli && plain_cli.cli) << plain_back.err;
    EXPECT_EQ(plain_back.cli->rpc, plain_cli.cli->rpc);
    EXPECT_EQ(plain_back.cli->rpc_backup, plain_cli.cli->rpc_backup);
    EXPECT_EQ(plain_back.cli->coinbase, plain_cli.cli->coinbase);
    // Backups from the command line share the primary's: so do the printed ones.
    EXPECT_EQ(plain_back.cli->pool_settings,
              (std::vector<PoolSettings>{PoolSettings{}, PoolSettings{}}));
}

TEST_F(ConfigFileTest, PrintConfigShowsSecretsOnlyAsSet) {
    ::setenv("ZELK_API_TOKEN", "env-api-secret", 1);
    const std::string text = fmt::format(R"(proxy = "http://user:proxy-secret@127.0.0.1:3128"
[[pool]]
url = "{}"
key = "file-secret-a"
[[pool]]
url = "{}"
key = "file-secret-b"
)",
                                         POOL_A, POOL_B);
    const Outcome printed = parse({"--config", write(text), "--print-config"});
    ::unsetenv("ZELK_API_TOKEN");
    ASSERT_EQ(printed.status, 0) << printed.err;
    for (const char* secret : {"proxy-secret", "file-secret-a", "file-secret-b", "env-api-secret"})
        EXPECT_EQ(printed.out.find(secret), std::string::npos) << secret;
    EXPECT_NE(printed.out.find(fmt::format("# key = <set>  # file {}:4:1\n", file())),
              std::string::npos)
        << printed.out;
    EXPECT_NE(printed.out.find(fmt::format("# key = <set>  # file {}:7:1\n", file())),
              std::string::npos);
    EXPECT_NE(printed.out.find(fmt::format("# proxy = <set>  # file {}:1:1\n", file())),
              std::string::npos);
    EXPECT_NE(printed.out.find("# api-token = <set>  # environment ZELK_API_TOKEN\n"),
              std::string::npos);

    ::setenv("ZELK_MINING_KEY", "env-mining-secret", 1);
    const Outcome from_env = parse({"--print-config", "--key=cmd-secret"});
    const Outcome env_only = parse({"--print-config"});
    ::unsetenv("ZELK_MINING_KEY");
    EXPECT_NE(from_env.out.find("# key = <set>  # option\n"), std::string::npos) << from_env.out;
    EXPECT_EQ(from_env.out.find("cmd-secret"), std::string::npos);
    EXPECT_NE(env_only.out.find("# key = <set>  # environment ZELK_MINING_KEY\n"),
              std::string::npos);
    EXPECT_EQ(env_only.out.find("env-mining-secret"), std::string::npos);
}

} // namespace
} // namespace zelk
