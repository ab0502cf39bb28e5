#pragma once
// A throwaway certificate authority and a server certificate for 127.0.0.1
// and localhost, made with the `openssl` command. For tests and for trying
// the miner against the pool simulator offline; never for real pools.

#include <filesystem>

#include "error.hpp"

namespace zelk::sim {

struct ThrowawayPki {
    std::filesystem::path ca_cert;     // the root to trust (PEM)
    std::filesystem::path server_cert; // signed by that root, for 127.0.0.1 and localhost
    std::filesystem::path server_key;
};

// Makes the files in `dir` unless they are already there. Safe when several
// processes ask at once: creation runs under an exclusive lock on a file in
// `dir`, in a private scratch folder, and each file is moved into place with a
// rename, the CA certificate last.
Result<ThrowawayPki> ensure_throwaway_pki(const std::filesystem::path& dir);

} // namespace zelk::sim
