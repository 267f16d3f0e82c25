#include "app/update/zip_names.hpp"

#include <array>
#include <cstdint>

#include "text/utf8.hpp"

namespace kestrune::app::update {
namespace {

using namespace std::string_view_literals;

std::unexpected<std::string> unreadable(std::string_view why) {
    return std::unexpected("cannot read the update archive's directory: " + std::string(why));
}

// Little-endian fields at `at`; the caller has checked the bounds.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// The end-of-central-directory record: the last one whose comment ends the archive, or the
// last one at all (libzip's choice is checked against ours afterwards in any case).
constexpr std::size_t kEndRecordSize = 22;
std::optional<std::size_t> end_record(std::string_view archive) {
    if (archive.size() < kEndRecordSize) return std::nullopt;
    const std::size_t lowest =
        archive.size() > kEndRecordSize + 0xFFFF ? archive.size() - kEndRecordSize - 0xFFFF : 0;
    std::optional<std::size_t> any;
    for (std::size_t at = archive.size() - kEndRecordSize + 1; at-- > lowest;) {
        if (archive.substr(at, 4) != "PK\x05\x06"sv) continue;
        if (at + kEndRecordSize + little_endian(archive, at + 20, 2) == archive.size()) return at;
        if (!any) any = at;
    }
    return any;
}

bool is_windows_forbidden(char c) {
    return "\"<>|?*:"sv.find(c) != std::string_view::npos;
}

// Device names Windows gives to a name whatever its extension ("NUL.txt" is NUL), compared
// without regard to ASCII case and to trailing spaces before the extension.
bool is_device_name(std::string_view step) {
    std::string base(step.substr(0, step.find('.')));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (char& c : base) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    static constexpr std::array kPlain = {"CON"sv, "PRN"sv,    "AUX"sv,
                                          "NUL"sv, "CONIN$"sv, "CONOUT$"sv};
    for (std::string_view device : kPlain) {
        if (base == device) return true;
    }
    if (base.starts_with("COM") || base.starts_with("LPT")) {
        const std::string_view number = std::string_view(base).substr(3);
        // A digit, or a superscript one, two or three (Windows counts those too).
        if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
        if (number == "\u00B9"sv || number == "\u00B2"sv || number == "\u00B3"sv) return true;
    }
    return false;
}

// Characters of a step as Windows counts them (UTF-16 units): a code point past U+FFFF takes
// two, a code page 437 byte one.
std::size_t windows_length(std::string_view step, bool utf8) {
    if (!utf8) return step.size();
    std::size_t units = 0;
    for (char c : step) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// A UTF-8 name that encodes a C1 control (U+0080 to U+009F).
bool has_c1_control(std::string_view name) {
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        const auto next = static_cast<unsigned char>(name[i + 1]);
        if (static_cast<unsigned char>(name[i]) == 0xC2 && next >= 0x80 && next <= 0x9F) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::expected<std::vector<StoredName>, std::string> stored_names(std::string_view archive) {
    const auto end = end_record(archive);
    if (!end) return unreadable("it has no end record");
    std::uint64_t count = little_endian(archive, *end + 10, 2);
    std::uint64_t offset = little_endian(archive, *end + 16, 4);
    if (count == 0xFFFF || offset == 0xFFFFFFFF) {
        // ZIP64: the locator right before the end record gives the ZIP64 end record.
        if (*end < 20 || archive.substr(*end - 20, 4) != "PK\x06\x07"sv) {
            return unreadable("its ZIP64 locator is missing");
        }
        const std::uint64_t record = little_endian(archive, *end - 20 + 8, 8);
        if (record > archive.size() || archive.size() - record < 56 ||
            archive.substr(record, 4) != "PK\x06\x06"sv) {
            return unreadable("its ZIP64 end record is missing");
        }
        count = little_endian(archive, record + 32, 8);
        offset = little_endian(archive, record + 48, 8);
    }
    constexpr std::size_t kHeaderSize = 46;
    std::vector<StoredName> names;
    std::uint64_t at = offset;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (at > archive.size() || archive.size() - at < kHeaderSize ||
            archive.substr(at, 4) != "PK\x01\x02"sv) {
            return unreadable("an entry's header is missing");
        }
        const std::uint64_t flags = little_endian(archive, at + 8, 2);
        const std::uint64_t name_length = little_endian(archive, at + 28, 2);
        const std::uint64_t rest =
            name_length + little_endian(archive, at + 30, 2) + little_endian(archive, at + 32, 2);
        if (archive.size() - at - kHeaderSize < rest) return unreadable("an entry is cut short");
        constexpr std::uint64_t kUtf8Flag = 1u << 11;
        names.push_back(
            StoredName{archive.substr(at + kHeaderSize, name_length), (flags & kUtf8Flag) != 0});
        at += kHeaderSize + rest;
    }
    return names;
}

std::optional<std::string> name_fault(const StoredName& name) {
    const std::string_view bytes = name.bytes;
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return "whose name holds a control character";
    }
    if (name.utf8 && !text::is_valid_utf8(bytes)) {
        return "whose name is not valid UTF-8 although the entry says it is";
    }
    if (name.utf8 && has_c1_control(bytes)) return "whose name holds a control character";

    std::string_view rest = bytes;
    if (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
    if (rest.empty() || bytes.front() == '/' || bytes.front() == '\\') {
        return "that would land outside its folder";
    }
    std::optional<std::string> windows_fault;
    while (true) {
        const std::size_t separator = rest.find_first_of("/\\");
        const std::string_view step = rest.substr(0, separator);
        if (step.empty() || step == "." || step == "..") {
            return "that would land outside its folder";
        }
        // Drive letters and alternate data streams are the reason for ":" on Windows; every
        // other rule is about names Windows cannot hold. Landing outside is reported first.
        if (step.find(':') != std::string_view::npos) return "that would land outside its folder";
        if (!windows_fault) {
            for (char c : step) {
                if (is_windows_forbidden(c)) {
                    windows_fault = "whose name holds " + std::string(1, c) +
                                    ", which Windows does not allow in a name";
                    break;
                }
            }
        }
        if (!windows_fault && (step.back() == '.' || step.back() == ' ')) {
            windows_fault = "whose name has a step ending in a dot or a space";
        }
        if (!windows_fault && windows_length(step, name.utf8) > 255) {
            windows_fault = "whose name has a step longer than 255 characters";
        }
        if (!windows_fault && is_device_name(step)) {
            windows_fault = "whose name is a device on Windows";
        }
        if (separator == std::string_view::npos) break;
        rest.remove_prefix(separator + 1);
    }
    return windows_fault;
}

std::optional<std::string> written_name_fault(std::string_view decoded) {
    if (!text::is_valid_utf8(decoded)) return "whose name would not be valid UTF-8";
    return name_fault(StoredName{decoded, true});
}

std::string printable_name(std::string_view name) {
    return text::printable(name, text::Quoting::json);
}

}  // namespace kestrune::app::update
