#include <windows.h>
// shellapi.h needs the types from windows.h first.
#include <shellapi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/installer.hpp"
#include "platform/windows/system_text.hpp"

namespace kestrune::platform {
namespace {

struct LocalMemoryFree {
    void operator()(void* memory) const { LocalFree(memory); }
};

// ShellExecuteW's own codes (32 or less); other values are system error codes.
std::string_view shell_execute_description(INT_PTR code) {
    switch (code) {
        case 0:
            return "the system is out of memory or resources";
        case ERROR_FILE_NOT_FOUND:
            return "the file was not found";
        case ERROR_PATH_NOT_FOUND:
            return "the path was not found";
        case ERROR_BAD_FORMAT:
            return "the file is not a valid program";
        case SE_ERR_ACCESSDENIED:
            return "access was denied";
        case SE_ERR_OOM:
            return "there was not enough memory";
        case SE_ERR_SHARE:
            return "a sharing violation occurred";
        case SE_ERR_ASSOCINCOMPLETE:
            return "the file association is incomplete or invalid";
        case SE_ERR_DDETIMEOUT:
            return "the DDE transaction timed out";
        case SE_ERR_DDEFAIL:
            return "the DDE transaction failed";
        case SE_ERR_DDEBUSY:
            return "the DDE transaction could not be completed";
        case SE_ERR_NOASSOC:
            return "no application is associated with the file";
        case SE_ERR_DLLNOTFOUND:
            return "a required library was not found";
        default:
            return "unknown error";
    }
}

}  // namespace

void prefer_large_pages(char*, std::size_t) {
    // Large pages need a privilege ordinary users lack; committed memory is backed on first touch.
}

void commit_memory(char*, std::size_t) {
    // Committed memory is backed on first touch; there is no cheaper way to ask for it at once.
}

std::expected<bool, std::string> create_private_folder(const std::filesystem::path& path) {
    // The user's temporary folder is private to the user; a new folder inherits its access list.
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return false;
    return std::unexpected("cannot create " + windows::to_utf8(path.native()) + ": " +
                           windows::system_message(error) + " (os error " + std::to_string(error) +
                           ")");
}

std::vector<std::string> own_arguments() {
    int count = 0;
    const std::unique_ptr<LPWSTR, LocalMemoryFree> argv(
        CommandLineToArgvW(GetCommandLineW(), &count));
    std::vector<std::string> arguments;
    if (!argv) return arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(windows::to_utf8(argv.get()[i]));
    return arguments;
}

std::expected<void, std::string> start_installer(const std::string& program,
                                                 const std::vector<std::string>&,
                                                 const std::string& parameters) {
    const std::wstring file = windows::to_wide(program);
    const std::wstring wide_parameters = windows::to_wide(parameters);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file.c_str(), wide_parameters.c_str(), nullptr, SW_SHOW));
    if (result <= 32) {
        return std::unexpected("ShellExecuteW failed with code " + std::to_string(result) + ": " +
                               std::string(shell_execute_description(result)));
    }
    return {};
}

}  // namespace kestrune::platform
