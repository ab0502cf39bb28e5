/*
 * Creates a throwaway CA and a localhost server certificate by running the openssl command through
 * posix_spawnp. ensure_throwaway_pki returns at once when all three files exist. Otherwise it
 * takes an exclusive flock, checks again, builds every file in a per-process scratch folder and
 * renames them into the directory. Every openssl step appends its output to one log, and a failing
 * step ends the work with an error that names that log.
 */
#include "throwaway_pki.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

// The process environment, passed to each spawned openssl so it sees the same PATH and settings.
extern char** environ;

namespace zelk::sim {
namespace {

namespace fs = std::filesystem;

// Runs a program with fixed arguments (no shell), its output going to `log`.
Result<void> run(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Standard input comes from /dev/null so openssl never waits for input; standard output is
    // appended to the log (created with mode 0600) and standard error is duplicated onto it, so
    // both streams of every step land in one file.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    // posix_spawnp searches PATH for argv[0] and returns its error code directly rather than
    // through errno.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(fmt::format("waitpid: {}", std::strerror(errno)));
    }
    // A child ended by a signal counts as failed, just like one that exits with a non-zero status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(fmt::format("{} failed (see {})", fmt::join(argv, " "), log.string()));
    return {};
}

// Holds an exclusive flock for its lifetime; the constructor blocks until the lock is granted and
// retries when a signal interrupts the wait.
class FileLock {
public:
    explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_); // closing releases the lock
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

ThrowawayPki files_in(const fs::path& dir) {
    return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

bool complete(const ThrowawayPki& pki) {
    return fs::exists(pki.ca_cert) && fs::exists(pki.server_cert) && fs::exists(pki.server_key);
}

} // namespace

Result<ThrowawayPki> ensure_throwaway_pki(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("create {}: {}", dir.string(), ec.message()));
    const ThrowawayPki pki = files_in(dir);
    if (complete(pki)) return pki;

    // Concurrent callers queue here; the check after the lock returns the files built by whichever
    // process held it first.
    FileLock lock(dir / ".lock");
    if (!lock.ok()) return fail(fmt::format("lock {}: {}", dir.string(), std::strerror(errno)));
    if (complete(pki)) return pki; // another process made it while we waited

    // The folder is named by process id, and a leftover folder of that name is cleared before use.
    const fs::path scratch = dir / fmt::format("scratch-{}", ::getpid());
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch, ec);
    if (ec) return fail(fmt::format("create {}: {}", scratch.string(), ec.message()));
    const fs::path log = scratch / "openssl.log";
    const std::string curve = "ec_paramgen_curve:prime256v1";

    auto step = run({"openssl", "req",
                     "-x509",   "-newkey",
                     "ec",      "-pkeyopt",
                     curve,     "-nodes",
                     "-keyout", (scratch / "ca.key").string(),
                     "-out",    (scratch / "ca.pem").string(),
                     "-days",   "3650",
                     "-subj",   "/CN=Brackwyn throwaway test CA",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                    log);
    // Each later step runs only while every earlier one succeeded, so step holds the first error.
    if (step)
        step = run({"openssl", "req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout",
                    (scratch / "server.key").string(), "-out", (scratch / "server.csr").string(),
                    "-subj", "/CN=localhost"},
                   log);
    if (step) {
        std::ofstream ext(scratch / "server.ext");
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
               "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n";
        if (!ext) step = fail("write server.ext");
    }
    // Signs the server request with the CA for 825 days, adding the address and usage extensions
    // from server.ext.
    if (step)
        step = run({"openssl", "x509", "-req", "-in", (scratch / "server.csr").string(), "-CA",
                    (scratch / "ca.pem").string(), "-CAkey", (scratch / "ca.key").string(),
                    "-CAcreateserial", "-out", (scratch / "server.pem").string(), "-days", "825",
                    "-sha256", "-extfile", (scratch / "server.ext").string()},
                   log);
    if (!step) return fail(std::move(step.error()).context("make throwaway PKI"));

    // The CA certificate goes last: its presence means the set is complete.
    for (const char* name : {"ca.key", "server.key", "server.pem", "ca.pem"}) {
        // The scratch folder lies inside dir, so each move is a rename within one directory tree.
        fs::rename(scratch / name, dir / name, ec);
        if (ec) return fail(fmt::format("move {} into {}: {}", name, dir.string(), ec.message()));
    }
    fs::remove_all(scratch, ec);
    return pki;
}

} // namespace zelk::sim
