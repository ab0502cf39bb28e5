/*
 * Tests the start-up text helpers: the worker label cut from an operator token, the choice between
 * the --key value and ZELK_MINING_KEY, the pool host display, the banner layout and the two
 * start-up summary lines. Short outputs are compared whole; longer banners are searched for an
 * exact substring.
 */
#include "devfee/coordinator/operator_token.hpp"
#include "devfee/coordinator/run_banner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk {
namespace {

TEST(RunBanner, WorkerLabelIsTheTokenTail) {
    struct Case {
        std::optional<std::string> token;
        const char* label;
    };
    // The label is the text after the last dot. No token, no dot or an empty tail gives
    // "anonymous", while a leading dot still leaves a usable tail.
    const Case cases[] = {
        {std::nullopt, "anonymous"},
        {"wallet.rig7", "rig7"},
        {"a.b.c", "c"},
        {"no-dot", "anonymous"},
        {"ends.", "anonymous"},
        {".lead", "lead"},
        {"x.y z", "y z"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(worker_label(c.token), c.label) << c.token.value_or("-");
}

TEST(RunBanner, OperatorTokenFromKeyOrEnvironment) {
    using Token = std::optional<std::string>;
    // A failed resolution is reported by the expectation, and the comparison then sees a sentinel
    // that matches no case.
    auto token = [](std::optional<std::string> key, const char* env) {
        auto r = resolve_operator_token(key, env);
        EXPECT_TRUE(r.has_value());
        return r.value_or(Token("<error>"));
    };
    EXPECT_EQ(token("k.w", "env.v"), Token("k.w"));
    EXPECT_EQ(token("", "env.v"), Token()); // an empty --key means no token
    EXPECT_EQ(token(std::nullopt, "env.v"), Token("env.v"));
    EXPECT_EQ(token(std::nullopt, ""), Token());
    EXPECT_EQ(token(std::nullopt, nullptr), Token());
    // A byte that is not valid UTF-8 in the environment value makes resolution fail instead of
    // yielding a token.
    const auto bad = resolve_operator_token(std::nullopt, "bad\xff");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().full_text(), "ZELK_MINING_KEY must contain valid UTF-8");
    // With --key the environment is not looked at, valid or not.
    EXPECT_EQ(token("k", "bad\xff"), Token("k"));
}

TEST(RunBanner, PoolLineShowsHostAndExplicitPort) {
    // Only the host and any port written in the URL are shown, so an explicit 443 is kept. Scheme
    // and path are dropped, and text that does not parse is echoed unchanged.
    EXPECT_EQ(pool_display("https://pool.example.org:8443/zelk-rpc/"), "pool.example.org:8443");
    EXPECT_EQ(pool_display("https://pool.example.org/zelk-rpc/"), "pool.example.org");
    EXPECT_EQ(pool_display("https://pool.example.org:443/"), "pool.example.org:443");
    EXPECT_EQ(pool_display("https://127.0.0.1:40123/zelk-rpc/"), "127.0.0.1:40123");
    EXPECT_EQ(pool_display("not a url"), "not a url");
    EXPECT_EQ(pool_display(""), "");
}

TEST(RunBanner, LayoutForOneAndTwoGpus) {
    const std::vector<BannerGpu> one = {{0, "Emulated GPU · 1 GB · sm_89"}};
    // The rule under the title is 52 box-drawing characters, each a three-byte UTF-8 sequence.
    const std::string rule = [] {
        std::string r;
        for (int i = 0; i < 52; ++i)
            r += "\u2500";
        return r;
    }();
    EXPECT_EQ(format_banner(one, "https://pool.example.org:8443/x", "rig7", false),
              "Brackwyn ZELK Miner 0.2.5\n"
              "Quillmar GPU Miner \u00B7 5% dev fee\n" +
                  rule +
                  "\n\n"
                  "GPU     Emulated GPU · 1 GB · sm_89\n"
                  "CUDA    13.3\n"
                  "Pool    pool.example.org:8443\n"
                  "Worker  rig7\n"
                  "\n");

    const std::vector<BannerGpu> two = {{0, "A"}, {2, "B"}};
    const std::string banner = format_banner(two, "x", "anonymous", false);
    // With two GPUs each line is labelled with its ordinal, and a pool string that does not parse
    // appears as given.
    EXPECT_NE(banner.find("\nGPU0    A\nGPU2    B\nCUDA    13.3\nPool    x\nWorker  anonymous\n\n"),
              std::string::npos)
        << banner;

    // Backups follow the primary, each on its own line, only when given.
    const std::vector<std::string> backups = {"https://b1.example.org:8443/zelk-rpc/?k=v",
                                              "https://b2.example.org/zelk-rpc/"};
    EXPECT_NE(format_banner(two, "https://pool.example.org/", "w", false, backups)
                  .find("\nPool    pool.example.org\nBackup  b1.example.org:8443\nBackup  "
                        "b2.example.org\nWorker  w\n"),
              std::string::npos);

    // With colour on, the label is padded to seven columns and wrapped in the dim and reset escape
    // sequences.
    EXPECT_EQ(banner_labelled_line("Pool", "h", true), "\x1b[2mPool   \x1b[0m h\n");
    // One GPU gets a bare label; with more, its ordinal is appended.
    EXPECT_EQ(banner_gpu_label(3, 1), "GPU");
    EXPECT_EQ(banner_gpu_label(3, 2), "GPU3");
}

TEST(RunBanner, StartupLines) {
    const std::vector<std::uint32_t> ordinals = {0, 2};
    const std::vector<std::uint32_t> same = {2, 2};
    // Equal nonce-per-thread values collapse to one number, otherwise they are listed per GPU. The
    // NVML part shows the given count over the number of selected GPUs.
    EXPECT_EQ(startup_devices_text(3, ordinals, same, 0),
              "3 visible GPU(s) · selected 0,2 · 2 nonce/thread · NVML 0/2");
    const std::vector<std::uint32_t> own = {1, 4};
    EXPECT_EQ(startup_devices_text(3, ordinals, own, 1),
              "3 visible GPU(s) · selected 0,2 · 1,4 nonce/thread · NVML 1/2");
    EXPECT_EQ(startup_endpoints_text("https://o/", "https://d/zelk-rpc/", false),
              "operator RPC https://o/ · developer RPC https://d/zelk-rpc/ · developer worker "
              "brackwyn-devfee · CUDA build brackwyn-core-v2-archsm_86+sm_89+sm_120 · auth none");
    EXPECT_NE(startup_endpoints_text("a", "b", true).find("auth configured"), std::string::npos);
}

} // namespace
} // namespace zelk
