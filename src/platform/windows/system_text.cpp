/*
 * Converts between UTF-16 and UTF-8 and fetches the system's text for an error code. Each
 * conversion calls the system twice, first to measure and then to fill a string of that size.
 * Failure gives an empty string, not an error.
 */
#include "platform/windows/system_text.hpp"

#include <memory>

namespace kestrune::platform::windows {

namespace {

// FormatMessageW's FORMAT_MESSAGE_ALLOCATE_BUFFER hands out memory that LocalFree releases.
struct LocalMemoryFree {
    void operator()(wchar_t* memory) const { LocalFree(memory); }
};

}  // namespace

std::string to_utf8(std::wstring_view text) {
    // The system call treats a length of zero as an error, so empty text is answered here.
    if (text.empty()) return {};
    // The explicit length means the view needs no terminating NUL and none is counted: "雪" is one
    // UTF-16 unit and measures 3 bytes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
    return utf8;
}

std::wstring to_wide(std::string_view text) {
    if (text.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string system_message(DWORD code) {
    wchar_t* raw = nullptr;
    // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, hence the cast.
    // IGNORE_INSERTS is needed because no arguments are supplied for placeholders such as %1.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    const std::unique_ptr<wchar_t, LocalMemoryFree> message(raw);
    std::wstring_view text;
    // An unknown code leaves the pointer null and the result empty.
    if (message != nullptr) text = std::wstring_view(message.get(), length);
    // System messages end with a line break.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.remove_suffix(1);
    }
    return to_utf8(text);
}

}  // namespace kestrune::platform::windows
