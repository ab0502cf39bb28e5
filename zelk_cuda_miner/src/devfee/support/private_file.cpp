/*
 * Reads whole files through one open descriptor: the descriptor is checked with fstat as a regular
 * file and, when asked, for a private mode before any byte is read, then read in 4096-byte chunks
 * up to a byte cap. read_secret_file builds on read_file_text, trimming white space and refusing
 * an empty token, and shared_mode_error quotes the path with shell_word so the chmod hint can be
 * pasted into a shell.
 */
#include "devfee/support/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zelk {
namespace {

// Digits, ASCII letters and a few punctuation marks that a POSIX shell reads literally without
// quotes.
bool is_plain_path_char(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           std::string_view("+/-_.,:@%").find(ch) != std::string_view::npos;
}

// A path as a shell reads it back: quoted unless it is plain.
std::string shell_word(const std::string& text) {
    // An empty path is never plain, so it comes out as '' rather than as nothing.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), is_plain_path_char);
    if (plain) return text;
    std::string quoted = "'";
    // Inside single quotes each ' becomes '\'' (close, escaped quote, reopen); for example it's
    // becomes 'it'\''s'.
    for (char ch : text)
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

// Owns the descriptor so that every early return closes it; a failed open (-1) is not closed.
struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    int fd;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

std::optional<std::string> shared_mode_error(mode_t mode, std::string_view label,
                                             const std::filesystem::path& path) {
    // Any group or other bit, whether read, write or execute, counts as shared: 0600 passes, while
    // 0640 and 0601 fail.
    if ((mode & (S_IRWXG | S_IRWXO)) == 0) return std::nullopt;
    const std::string name = path.string();
    return fmt::format("{} {}: group or others may read or change it; run `chmod 600 {}` first",
                       label, name, shell_word(name));
}

Result<FileText> read_file_text(const std::filesystem::path& path, std::string_view label,
                                std::size_t max_bytes, std::string_view what, bool private_only) {
    const std::string name = path.string();
    // The checks below run on this descriptor, so a file swapped in at the path after the open
    // cannot be the one checked.
    const OpenFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    const int fd = file.fd;
    if (fd < 0)
        return fail(fmt::format("{} {}: cannot read it: {}", label, name, std::strerror(errno)));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return fail(fmt::format("{} {}: not a regular file", label, name));
    if (private_only)
        if (auto shared = shared_mode_error(info.st_mode, label, path)) return fail(*shared);
    FileText out;
    out.mode = info.st_mode;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return fail(
                fmt::format("{} {}: cannot read it: {}", label, name, std::strerror(errno)));
        if (n == 0) break;
        out.text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each append, so a file of exactly max_bytes is accepted and the first byte
        // past it is refused.
        if (out.text.size() > max_bytes)
            return fail(fmt::format("{} {}: longer than {}", label, name, what));
    }
    return out;
}

Result<std::string> read_secret_file(const std::filesystem::path& path, std::string_view label) {
    std::string token = ZELK_TRY(read_file_text(path, label, 4096, "a token", true)).text;
    // Space and \t through \r (tab, newline, vertical tab, form feed, carriage return), without
    // depending on the locale.
    const auto is_space = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
    while (!token.empty() && is_space(token.back()))
        token.pop_back();
    const auto first = std::find_if_not(token.begin(), token.end(), is_space);
    token.erase(token.begin(), first);
    // A file holding only white space is empty too.
    if (token.empty()) return fail(fmt::format("{} {}: the file is empty", label, path.string()));
    return token;
}

} // namespace zelk
