#include <windows.h>
#include <winternl.h>

#include "platform/system.hpp"

namespace kestrune::platform {
namespace {

constexpr const wchar_t* kRunningLauncher = L"Local\\KestruneLauncher";

// This process's handle on the mutex, once it has announced itself (at start, before any other
// thread runs).
HANDLE announced = nullptr;

}  // namespace

std::string_view operating_system_name() {
    return "windows";
}

void announce_running_launcher() {
    // Held until the process ends; the system closes it then. Several launchers share it.
    if (announced == nullptr) announced = CreateMutexW(nullptr, FALSE, kRunningLauncher);
}

bool other_launcher_running() {
    // SYNCHRONIZE access, as the installer asks: present only while some process holds it.
    const HANDLE probe = OpenMutexW(SYNCHRONIZE, FALSE, kRunningLauncher);
    if (probe == nullptr) return false;
    // The handles on the mutex, of every process: the probe, this process's own, and others'.
    OBJECT_BASIC_INFORMATION information{};
    const NTSTATUS status =
        NtQueryObject(probe, ObjectBasicInformation, &information, sizeof information, nullptr);
    CloseHandle(probe);
    if (status < 0) return false;  // an NTSTATUS failure: this system cannot tell
    const ULONG own = announced != nullptr ? 2 : 1;
    return information.HandleCount > own;
}

}  // namespace kestrune::platform
