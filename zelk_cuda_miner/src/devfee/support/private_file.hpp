#pragma once
// Files that hold secrets (a token, a configuration with pool keys): read
// once through one open descriptor, so that the mode checked is the mode of
// what was read, and refused when group or others may read or change them.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zelk {

struct FileText {
    std::string text;
    mode_t mode = 0;
};

// The whole of the regular file `path`. `label` opens every error ("--config
// /etc/x.toml: cannot read it: ..."); a file longer than `max_bytes` is
// refused with "<label> <path>: longer than <what>". With `private_only`, a
// file that group or others may read or change is refused before it is read.
Result<FileText> read_file_text(const std::filesystem::path& path, std::string_view label,
                                std::size_t max_bytes, std::string_view what, bool private_only);

// When `mode` lets group or others read or change the file: the error naming
// the exact chmod to run ("<label> <path>: group or others may read or change
// it; run `chmod 600 <path>` first"), the path quoted as a shell reads it.
std::optional<std::string> shared_mode_error(mode_t mode, std::string_view label,
                                             const std::filesystem::path& path);

// The secret in `path` (a token file), read once, without the white space
// around it; the file must be private. An empty file is an error.
Result<std::string> read_secret_file(const std::filesystem::path& path, std::string_view label);

} // namespace zelk
