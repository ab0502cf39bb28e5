/*
 * Reads the TOML configuration. read_config_file loads the text under a size cap,
 * parse_config_text parses it with toml++, and Reader turns the table into a ConfigFile of
 * top-level entries and [[pool]] tables, each value tagged with its line and column. Keys are
 * visited in file order, so the first error reported is the first one in the file, always as
 * "file:line:column: key: message". Content holding a secret is refused when shared_mode_error
 * objects to the file's mode. toml_string goes the other way and quotes text as a TOML basic
 * string.
 */
#include "config/config_file.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "devfee/support/private_file.hpp"

namespace zelk {
namespace {

// Far more than any rig's configuration.
constexpr std::size_t MAX_CONFIG_BYTES = 1 << 20;

// toml++ lines and columns start at 1.
ConfigPosition position_of(const toml::source_region& region) {
    return {region.begin.line, region.begin.column};
}

// Why `node` is no single value of the file, or nothing.
std::optional<std::string> scalar_of(const toml::node& node, ConfigScalar& out) {
    out.at = position_of(node.source());
    if (const auto* b = node.as_boolean()) {
        out.kind = ConfigKind::Boolean;
        out.text = b->get() ? "true" : "false";
    } else if (const auto* i = node.as_integer()) {
        out.kind = ConfigKind::Integer;
        out.text = std::to_string(i->get());
    } else if (const auto* s = node.as_string()) {
        out.kind = ConfigKind::Text;
        out.text = s->get();
    } else {
        return "expected a string, an integer or a boolean";
    }
    return std::nullopt;
}

// Fixed ASCII ranges, so the result does not depend on the locale as isalnum would.
bool is_base64_char(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           ch == '+' || ch == '/';
}

// A SHA-256 in base64: 43 characters and one "=" of padding.
bool is_sha256_base64(std::string_view text) {
    // 32 bytes need 43 base64 characters plus one '='; every character but the last must be from
    // the alphabet, so a '=' anywhere else fails.
    return text.size() == 44 && text.back() == '=' &&
           std::all_of(text.begin(), text.end() - 1, is_base64_char);
}

class Reader {
public:
    explicit Reader(std::string_view file) : file_(file) {}

    Error error(ConfigPosition at, std::string_view key, std::string_view message) const {
        return Error(config_error_text(file_, at, key, message));
    }

    // `index` is the pool's place among the pools, so errors name pool[0], pool[1] and so on.
    Result<ConfigPool> pool(const toml::table& table, std::size_t index) {
        ConfigPool pool;
        pool.at = position_of(table.source());
        const std::string name = fmt::format("pool[{}]", index);
        // Keys in the order of the file, so the first error is the first one met.
        std::vector<std::pair<const toml::key*, const toml::node*>> keys;
        for (auto&& [k, v] : table)
            keys.emplace_back(&k, &v);
        // toml++ iterates a table in key order, not file order; sorting by source position
        // restores the order of the file.
        std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
            const auto pa = a.first->source().begin, pb = b.first->source().begin;
            return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
        });
        bool has_url = false;
        for (const auto& [k, v] : keys) {
            const std::string key = std::string(k->str());
            const ConfigPosition at = position_of(k->source());
            const std::string full = fmt::format("{}.{}", name, key);
            // Unknown keys are refused before their types are looked at.
            if (std::find(POOL_KEYS.begin(), POOL_KEYS.end(), key) == POOL_KEYS.end())
                return fail(error(
                    at, full,
                    fmt::format("unknown key (a pool takes {})", fmt::join(POOL_KEYS, ", "))));
            const auto* text = v->as_string();
            if (text == nullptr) return fail(error(at, full, "expected a string"));
            ConfigPoolValue value{std::string(text->get()), at};
            if (key == "url") {
                pool.url = std::move(value);
                has_url = true;
            } else if (key == "key") {
                pool.key = std::move(value);
            } else if (key == "key_file") {
                pool.key_file = std::move(value);
            } else if (key == "coinbase") {
                pool.coinbase = std::move(value);
            } else if (key == "ca_file") {
                pool.ca_file = std::move(value);
            } else if (key == "pin_sha256") {
                // Only the shape of the pin is checked here: 44 base64 characters ending in '='.
                if (!is_sha256_base64(value.text))
                    return fail(error(at, full,
                                      "expected the SHA-256 of the server's public key in base64 "
                                      "(44 characters ending in '=')"));
                pool.pin_sha256 = std::move(value);
            } else {
                pool.proxy = std::move(value);
            }
        }
        // The error points at the table itself, since there is no key to point at.
        if (!has_url) return fail(error(pool.at, name, "a pool needs a url"));
        // The error points at key_file, whichever of the two comes first in the file.
        if (pool.key && pool.key_file)
            return fail(error(pool.key_file->at, name + ".key_file",
                              "two sources for one secret: give key or key_file, not both"));
        return pool;
    }

    Result<ConfigFile> file(const toml::table& root) {
        ConfigFile out;
        out.path = file_;
        std::vector<std::pair<const toml::key*, const toml::node*>> keys;
        for (auto&& [k, v] : root)
            keys.emplace_back(&k, &v);
        std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
            const auto pa = a.first->source().begin, pb = b.first->source().begin;
            return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
        });
        for (const auto& [k, v] : keys) {
            const std::string key = std::string(k->str());
            const ConfigPosition at = position_of(k->source());
            // "pool" is the only key read as tables; every other key becomes a plain entry.
            if (key == "pool") {
                const auto* array = v->as_array();
                if (array == nullptr || !array->is_array_of_tables())
                    return fail(error(at, key, "expected [[pool]] tables"));
                for (const toml::node& table : *array)
                    out.pools.push_back(ZELK_TRY(pool(*table.as_table(), out.pools.size())));
                continue;
            }
            ConfigEntry entry;
            entry.key = key;
            entry.at = at;
            // A list entry: each element must be a single value, and an error points at the
            // offending element, not at the key.
            if (const auto* array = v->as_array()) {
                entry.list = true;
                for (const toml::node& element : *array) {
                    ConfigScalar scalar;
                    if (auto why = scalar_of(element, scalar); why || element.is_array())
                        return fail(error(position_of(element.source()), key,
                                          why.value_or("expected a list of single values")));
                    entry.values.push_back(std::move(scalar));
                }
            } else {
                ConfigScalar scalar;
                if (auto why = scalar_of(*v, scalar)) return fail(error(at, key, *why));
                entry.values.push_back(std::move(scalar));
            }
            out.entries.push_back(std::move(entry));
        }
        // Set by a top-level key or api-token, a proxy URL with credentials, or a pool with a key
        // or a credentialed proxy; key_file alone does not count, since it only names a file.
        out.holds_secret = std::any_of(out.entries.begin(), out.entries.end(),
                                       [](const ConfigEntry& e) {
                                           if (e.key == "key" || e.key == "api-token") return true;
                                           // Only the first value of a proxy entry is looked at.
                                           return e.key == "proxy" && !e.values.empty() &&
                                                  proxy_has_credentials(e.values.front().text);
                                       }) ||
                           std::any_of(out.pools.begin(), out.pools.end(), [](const ConfigPool& p) {
                               return p.key || (p.proxy && proxy_has_credentials(p.proxy->text));
                           });
        return out;
    }

private:
    std::string file_;
};

} // namespace

std::string config_error_text(std::string_view file, ConfigPosition at, std::string_view key,
                              std::string_view message) {
    return fmt::format("{}:{}:{}: {}: {}", file, at.line, at.column, key, message);
}

bool proxy_has_credentials(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string_view::npos ? end : end - start).find('@') !=
           std::string_view::npos;
}

Result<ConfigFile> parse_config_text(std::string_view text, std::string_view file_name) {
    Reader reader(file_name);
    toml::table root;
    try {
        root = toml::parse(text, file_name);
    } catch (const toml::parse_error& e) {
        // Syntax errors carry no key, so they read "file:line:column: description".
        return fail(fmt::format("{}:{}:{}: {}", file_name, e.source().begin.line,
                                e.source().begin.column, e.description()));
    }
    return reader.file(root);
}

Result<ConfigFile> read_config_file(const std::filesystem::path& path) {
    const std::string name = path.string();
    const FileText file =
        ZELK_TRY(read_file_text(path, "--config", MAX_CONFIG_BYTES, "a configuration", false));
    ConfigFile config = ZELK_TRY(parse_config_text(file.text, name));
    // Checked after parsing, because only the parsed content shows whether the file holds a
    // secret.
    if (config.holds_secret)
        if (auto shared = shared_mode_error(file.mode, "--config", path))
            return fail(*shared + " (the file holds a secret)");
    return config;
}

// Example: the text a"b followed by a newline becomes "a\"b\n" with the quotes included.
std::string toml_string(std::string_view text) {
    // A TOML basic string: the quote, the backslash and the control
    // characters escaped, everything else (UTF-8 included) as it is.
    std::string out = "\"";
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{:04X}", byte);
        } else {
            out += ch;
        }
    }
    return out + '"';
}

} // namespace zelk
