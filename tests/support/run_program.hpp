#pragma once
// Runs a program the way a user would and captures what it shows: standard
// output, standard error and the exit status, with a timeout after which the
// program is killed. Standard input is /dev/null.
//
//   auto r = zelk::test::run_program(zelk::test::zelk_binary_path, {.args = {"--devfee-info"}});
//   EXPECT_EQ(r.exit_status, 0);
//
// For a program that runs until told to stop, `RunningProgram` starts it, waits
// for a text on standard error, sends a signal, and collects the rest:
//
//   zelk::test::RunningProgram p(zelk::test::zelk_binary_path, {.args = {...}});
//   ASSERT_TRUE(p.wait_for_stderr("JOB", std::chrono::seconds(10)));
//   p.send_signal(SIGINT);
//   auto r = p.finish();

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zelk::test {

struct ProgramOptions {
    std::vector<std::string> args{};
    // Changes to the inherited environment: a value sets the variable, nullopt
    // removes it.
    std::map<std::string, std::optional<std::string>> env{};
    // Standard error on a pseudo-terminal (isatty(2) is true in the program)
    // instead of a pipe.
    bool stderr_terminal = false;
    // When not empty, standard output is this file (opened for writing, for
    // example /dev/full) instead of a pipe.
    std::string stdout_file{};
    // Standard output is a pipe whose reading end is already closed, as in
    // `program | true`; every write to it fails (EPIPE, or SIGPIPE when the
    // program does not ignore that signal).
    bool stdout_closed_pipe = false;
    // From start to finish; after it the program is killed with SIGKILL.
    std::chrono::milliseconds timeout{30000};
};

struct ProgramResult {
    std::string out;
    std::string err;
    int exit_status = -1;   // when the program exited, else -1
    int term_signal = 0;    // the signal that ended it, else 0
    bool timed_out = false; // killed because the timeout passed
};

class RunningProgram {
public:
    RunningProgram(const std::string& path, const ProgramOptions& options)
        : deadline_(std::chrono::steady_clock::now() + options.timeout) {
        int out_pipe[2] = {-1, -1};
        int err_pipe[2] = {-1, -1};
        int err_child = -1;
        if (options.stdout_file.empty() && ::pipe2(out_pipe, O_CLOEXEC) != 0) fail_errno("pipe");
        if (options.stdout_closed_pipe) {
            ::close(out_pipe[0]);
            out_pipe[0] = -1;
        }
        if (options.stderr_terminal) {
            open_terminal(err_fd_, err_child);
        } else {
            if (::pipe2(err_pipe, O_CLOEXEC) != 0) fail_errno("pipe");
            err_fd_ = err_pipe[0];
            err_child = err_pipe[1];
        }
        out_fd_ = out_pipe[0];

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (options.stdout_file.empty())
            posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, options.stdout_file.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, err_child, 2);

        std::vector<std::string> argv_store{path};
        argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
        std::vector<char*> argv;
        for (auto& a : argv_store)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        std::map<std::string, std::string> env_map;
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv(*e);
            const auto eq = kv.find('=');
            if (eq == std::string_view::npos) continue;
            env_map[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
        }
        for (const auto& [name, value] : options.env) {
            if (value)
                env_map[name] = *value;
            else
                env_map.erase(name);
        }
        std::vector<std::string> env_store;
        for (const auto& [name, value] : env_map)
            env_store.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env_store)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        // The program starts with every signal at its default action, whatever
        // this process ignores.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t all_signals;
        sigfillset(&all_signals);
        posix_spawnattr_setsigdefault(&attr, &all_signals);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        const int rc =
            ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (out_pipe[1] >= 0) ::close(out_pipe[1]);
        ::close(err_child);
        if (rc != 0) {
            close_fds();
            throw std::runtime_error("posix_spawn " + path + ": " + std::strerror(rc));
        }
    }

    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    ~RunningProgram() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        close_fds();
    }

    pid_t pid() const { return pid_; }

    void send_signal(int signal_number) {
        if (!reaped_) ::kill(pid_, signal_number);
    }

    // Output seen so far.
    const std::string& out() const { return result_.out; }
    const std::string& err() const { return result_.err; }

    // Reads output until `needle` appears on standard error (at or after
    // offset `from`), the program's output ends, or `timeout` passes. True
    // when the text was seen.
    bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout,
                         std::size_t from = 0) {
        const auto until = std::min(deadline_, std::chrono::steady_clock::now() + timeout);
        while (result_.err.find(needle, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until) return false;
            if (out_fd_ < 0 && err_fd_ < 0) return false;
            pump(until);
        }
        return true;
    }

    // Collects the remaining output and the exit status; kills the program
    // when the overall timeout passes first.
    ProgramResult finish() {
        while (out_fd_ >= 0 || err_fd_ >= 0 || !reaped_) {
            if (std::chrono::steady_clock::now() >= deadline_ && !reaped_) {
                ::kill(pid_, SIGKILL);
                result_.timed_out = true;
                deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            }
            if (!reaped_) try_reap();
            if (out_fd_ >= 0 || err_fd_ >= 0) {
                pump(std::min(deadline_,
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
                // A descendant may keep the pipes open after the program is
                // gone; stop reading once the deadline passes.
                if (reaped_ && std::chrono::steady_clock::now() >= deadline_) close_fds();
            } else if (!reaped_) {
                ::usleep(5000);
            }
        }
        return result_;
    }

private:
    [[noreturn]] static void fail_errno(const char* what) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }

    static void open_terminal(int& master, int& slave) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) fail_errno("posix_openpt");
        if (::grantpt(master) != 0 || ::unlockpt(master) != 0) fail_errno("grantpt");
        const char* name = ::ptsname(master);
        if (!name) fail_errno("ptsname");
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) fail_errno("open pty");
        // Raw mode: the bytes arrive as written (no "\n" -> "\r\n").
        termios t{};
        if (::tcgetattr(slave, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(slave, TCSANOW, &t);
        }
    }

    void try_reap() {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r != pid_) return;
        reaped_ = true;
        if (WIFEXITED(status)) result_.exit_status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result_.term_signal = WTERMSIG(status);
    }

    // One poll of both streams, waiting at most until `until`.
    void pump(std::chrono::steady_clock::time_point until) {
        pollfd fds[2];
        int n = 0;
        if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
        if (n == 0) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        const int wait_ms =
            static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 100)));
        if (::poll(fds, n, wait_ms) <= 0) return;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            const bool is_out = fds[i].fd == out_fd_;
            char buf[4096];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (is_out ? result_.out : result_.err).append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // End of output; a terminal reports EIO once the program is gone.
                int& fd = is_out ? out_fd_ : err_fd_;
                ::close(fd);
                fd = -1;
            }
        }
    }

    void close_fds() {
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
        out_fd_ = err_fd_ = -1;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    ProgramResult result_;
};

inline ProgramResult run_program(const std::string& path, const ProgramOptions& options) {
    RunningProgram program(path, options);
    return program.finish();
}

// Replaces the time of day at the start of every console line ("07:05:09  ")
// with "HH:MM:SS  " so that expected output can be written down.
inline std::string mask_time_of_day(std::string_view text) {
    std::string out(text);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t line = 0; line < out.size();) {
        if (line + 10 <= out.size() && digit(out[line]) && digit(out[line + 1]) &&
            out[line + 2] == ':' && digit(out[line + 3]) && digit(out[line + 4]) &&
            out[line + 5] == ':' && digit(out[line + 6]) && digit(out[line + 7]) &&
            out[line + 8] == ' ' && out[line + 9] == ' ') {
            out.replace(line, 8, "HH:MM:SS");
        }
        const std::size_t nl = out.find('\n', line);
        if (nl == std::string::npos) break;
        line = nl + 1;
    }
    return out;
}

} // namespace zelk::test
