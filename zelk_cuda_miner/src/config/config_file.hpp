#pragma once
// The configuration file (--config FILE): TOML whose top-level keys are the
// long options' names, with the operator pools as an array of tables
// ([[pool]]: the first is the primary, the rest are backups in order).
//
// This reader knows the file's shape, not the options: it gives every
// top-level key with its values and where it stands, checks the [[pool]]
// tables (their keys are fixed here), and refuses a file that holds a secret
// and that group or others may read. Which keys exist and what their values
// must be is decided where the options are declared (bin/options.cpp).

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace zelk {

struct ConfigPosition {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    friend bool operator==(const ConfigPosition&, const ConfigPosition&) = default;
};

enum class ConfigKind { Boolean, Integer, Text };

// One value as text: "true"/"false", a decimal integer, or the string itself.
struct ConfigScalar {
    ConfigKind kind = ConfigKind::Text;
    std::string text;
    ConfigPosition at;
};

// One `key = value`: a scalar, or a list of scalars (`key = [a, b]`), such as
// the backups of rpc-backup or one value per GPU.
struct ConfigEntry {
    std::string key;
    std::vector<ConfigScalar> values;
    bool list = false;
    ConfigPosition at; // of the key
};

// The keys of a [[pool]] table.
inline constexpr std::array<std::string_view, 7> POOL_KEYS = {
    "url", "key", "key_file", "coinbase", "ca_file", "pin_sha256", "proxy"};

struct ConfigPoolValue {
    std::string text;
    ConfigPosition at;
};

// One [[pool]] table, its keys checked: url present, every value a string,
// not both key and key_file, pin_sha256 of the form of a SHA-256 in base64.
struct ConfigPool {
    ConfigPosition at; // of its [[pool]] header
    ConfigPoolValue url;
    std::optional<ConfigPoolValue> key;
    std::optional<ConfigPoolValue> key_file;
    std::optional<ConfigPoolValue> coinbase;
    std::optional<ConfigPoolValue> ca_file;
    std::optional<ConfigPoolValue> pin_sha256;
    std::optional<ConfigPoolValue> proxy;
};

struct ConfigFile {
    std::string path;                 // as given
    std::vector<ConfigEntry> entries; // top-level keys, in the order of the file
    std::vector<ConfigPool> pools;    // in the order of the file
    bool holds_secret = false;        // a key, an api-token, a proxy with credentials
};

// "<file>:<line>:<column>: <key>: <message>", the form of every error about
// a value of the file.
std::string config_error_text(std::string_view file, ConfigPosition at, std::string_view key,
                              std::string_view message);

// True when a proxy URL carries credentials ("http://user:pass@host:3128").
bool proxy_has_credentials(std::string_view url);

// `text` read as the configuration file `file_name` (named in errors).
Result<ConfigFile> parse_config_text(std::string_view text, std::string_view file_name);

// The file at `path`, read once and parsed; refused when it holds a secret
// and group or others may read or change it (the error names the chmod).
Result<ConfigFile> read_config_file(const std::filesystem::path& path);

// `text` as a TOML basic string, quoted and escaped.
std::string toml_string(std::string_view text);

} // namespace zelk
