#pragma once
// Pool test fixtures: the throwaway PKI that this build trusts (and a second
// one it does not), and a pool simulator on 127.0.0.1 that stops with its owner.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "pool_simulator.hpp"
#include "throwaway_pki.hpp"

namespace zelk::test {

// Waits, boundedly, until `ended()` holds (a thread's end seen through its
// channels); false when `limit` passes first.
template <class Ended> bool ended_within(std::chrono::milliseconds limit, Ended ended) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ended()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The CA at the build's extra-CA path (build/<preset>/test-pki/ca.pem) and a
// server certificate it signed.
inline const sim::ThrowawayPki& trusted_pki() {
    static const sim::ThrowawayPki pki = [] {
        const std::filesystem::path ca = build_config::extra_ca_file;
        if (ca.empty()) {
            ADD_FAILURE() << "this build trusts no extra CA; pool tests need the host preset";
            return sim::ThrowawayPki{};
        }
        auto made = sim::ensure_throwaway_pki(ca.parent_path());
        if (!made) {
            ADD_FAILURE() << made.error().full_text();
            return sim::ThrowawayPki{};
        }
        return *made;
    }();
    return pki;
}

// Another CA, which nothing trusts.
inline const sim::ThrowawayPki& untrusted_pki() {
    static const sim::ThrowawayPki pki = [] {
        const std::filesystem::path ca = build_config::extra_ca_file;
        auto made =
            sim::ensure_throwaway_pki(ca.parent_path().parent_path() / "test-pki-untrusted");
        if (!made) {
            ADD_FAILURE() << made.error().full_text();
            return sim::ThrowawayPki{};
        }
        return *made;
    }();
    return pki;
}

// A started simulator with the trusted certificate (unless `pki` says
// otherwise); stopped when the pointer goes.
inline std::unique_ptr<sim::PoolSimulator> start_simulator(sim::SimulatorConfig config = {},
                                                           const sim::ThrowawayPki* pki = nullptr) {
    const sim::ThrowawayPki& use = pki ? *pki : trusted_pki();
    config.bind_address = "127.0.0.1";
    config.cert_file = use.server_cert;
    config.key_file = use.server_key;
    auto simulator = std::make_unique<sim::PoolSimulator>(std::move(config));
    if (auto started = simulator->start(); !started)
        ADD_FAILURE() << "simulator: " << started.error().full_text();
    return simulator;
}

// The template ids of the shares a simulator was sent, in order. A simulator
// with reusable ids names its templates "ap<height>-<seed>".
inline std::vector<std::string> submitted_templates(const sim::PoolSimulator& simulator) {
    std::vector<std::string> ids;
    for (const auto& request : simulator.requests())
        if (request.method == "quillmar_submitBlock")
            ids.push_back(nlohmann::json::parse(request.params).at(0).get<std::string>());
    return ids;
}

// The Authorization headers of every request a simulator got.
inline std::set<std::string> tokens_seen(const sim::PoolSimulator& simulator) {
    std::set<std::string> tokens;
    for (const auto& request : simulator.requests())
        for (const auto& [name, value] : request.headers)
            if (name == "Authorization") tokens.insert(value);
    return tokens;
}

} // namespace zelk::test
