// The configuration file's reader on any text: it answers (a configuration or
// an error naming a place), never crashes, and what it gives back holds its
// promises: every pool has a url, none has both key and key_file, every place
// is a real line and column, and every string value written back with
// toml_string reads back unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_file.hpp"
#include "fuzz_check.hpp"
#include "utf8_text.hpp"

namespace {

using namespace zelk;

std::size_t line_count(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

void check_place(ConfigPosition at, std::size_t lines) {
    FUZZ_CHECK(at.line >= 1 && at.line <= lines);
    FUZZ_CHECK(at.column >= 1);
}

// A string value written as TOML reads back as the same value.
void check_round_trip(const std::string& value) {
    const Result<ConfigFile> back = parse_config_text("k = " + toml_string(value) + "\n", "rt");
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->entries.size() == 1 && back->entries[0].values.size() == 1);
    FUZZ_CHECK(back->entries[0].values[0].kind == ConfigKind::Text);
    FUZZ_CHECK(back->entries[0].values[0].text == value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Result<ConfigFile> file = parse_config_text(text, "fuzz.toml");
    const Result<ConfigFile> again = parse_config_text(text, "fuzz.toml");
    FUZZ_CHECK(file.has_value() == again.has_value());
    if (!file) {
        // Every error names the file and a place in it.
        FUZZ_CHECK(file.error().full_text().starts_with("fuzz.toml:"));
        FUZZ_CHECK(file.error().full_text() == again.error().full_text());
        return 0;
    }
    const std::size_t lines = line_count(text);
    bool secret = false;
    for (const ConfigEntry& entry : file->entries) {
        check_place(entry.at, lines);
        FUZZ_CHECK(entry.list || entry.values.size() == 1);
        secret = secret || entry.key == "key" || entry.key == "api-token";
        for (const ConfigScalar& value : entry.values) {
            check_place(value.at, lines);
            if (value.kind == ConfigKind::Text) {
                // TOML strings are UTF-8; what the reader gives must be too.
                FUZZ_CHECK(is_valid_utf8(value.text));
                check_round_trip(value.text);
            }
        }
    }
    for (const ConfigPool& pool : file->pools) {
        check_place(pool.at, lines);
        check_place(pool.url.at, lines);
        FUZZ_CHECK(!(pool.key && pool.key_file));
        if (pool.pin_sha256) FUZZ_CHECK(pool.pin_sha256->text.size() == 44);
        secret = secret || pool.key.has_value();
        check_round_trip(pool.url.text);
    }
    // A file with a key is always one that holds a secret.
    if (secret) FUZZ_CHECK(file->holds_secret);
    return 0;
}
