// Runs a function on a new thread with a small stack, as a thread of a Windows program gets by
// default (1 MiB), and waits for it: a recursion that a test's own large stack would survive
// crashes there.
#pragma once

#include <cstddef>
#include <functional>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace kestrune::testing {

inline constexpr std::size_t kSmallStackBytes = std::size_t{1} << 20;

// False when no such thread could be made.
inline bool run_on_small_stack(const std::function<void()>& work) {
    struct Call {
        const std::function<void()>* work;
    } call{&work};
#ifdef _WIN32
    const auto entry = [](void* data) -> DWORD {
        (*static_cast<Call*>(data)->work)();
        return 0;
    };
    HANDLE thread = CreateThread(nullptr, kSmallStackBytes, entry, &call,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
#else
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, kSmallStackBytes);
    pthread_t thread;
    const auto entry = [](void* data) -> void* {
        (*static_cast<Call*>(data)->work)();
        return nullptr;
    };
    const bool started = pthread_create(&thread, &attributes, entry, &call) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return false;
    pthread_join(thread, nullptr);
    return true;
#endif
}

}  // namespace kestrune::testing
