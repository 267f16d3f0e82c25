// A count or a number of seconds given on a benchmark's command line: a whole number above zero;
// and the command line of a benchmark made of such numbers and of switches.
#pragma once

#include <charconv>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace bench {

inline std::optional<int> positive_number(std::string_view text) {
    int value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || value <= 0) {
        return std::nullopt;
    }
    return value;
}

// `--name N`, N a positive number, written to `place`.
struct NumberArgument {
    std::string_view name;
    int* place;
};

// `--name` alone, which sets `place`.
struct SwitchArgument {
    std::string_view name;
    bool* place;
};

inline std::expected<void, std::string> parse_arguments(
    int argc, char** argv, std::initializer_list<NumberArgument> numbers,
    std::initializer_list<SwitchArgument> switches) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        bool known = false;
        for (const SwitchArgument& option : switches) {
            if (option.name != arg) continue;
            *option.place = known = true;
        }
        for (const NumberArgument& option : numbers) {
            if (option.name != arg) continue;
            const auto number = i + 1 < argc ? positive_number(argv[++i]) : std::nullopt;
            if (!number) return std::unexpected(std::string(arg) + " needs a positive number");
            *option.place = *number;
            known = true;
        }
        if (!known) return std::unexpected("unknown argument " + std::string(arg));
    }
    return {};
}

}  // namespace bench
