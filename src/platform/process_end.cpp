#include "platform/process_end.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace kestrune::platform {
namespace {

struct Cleanups {
    std::mutex mutex;
    std::map<int, std::function<void()>> pending;
    int next = 1;
};

// Never destroyed: it is used until the very end.
Cleanups& cleanups() {
    static auto* const all = new Cleanups();
    return *all;
}

}  // namespace

int at_process_end(std::function<void()> cleanup) {
    Cleanups& all = cleanups();
    const std::lock_guard lock(all.mutex);
    const int number = all.next++;
    all.pending.emplace(number, std::move(cleanup));
    return number;
}

void forget_at_process_end(int number) {
    Cleanups& all = cleanups();
    const std::lock_guard lock(all.mutex);
    all.pending.erase(number);
}

void run_process_end_cleanups() {
    Cleanups& all = cleanups();
    const std::lock_guard lock(all.mutex);
    for (auto& [number, cleanup] : all.pending)
        cleanup();
    all.pending.clear();
}

void end_process(int status) {
    std::fflush(nullptr);
    run_process_end_cleanups();
    std::_Exit(status);
}

}  // namespace kestrune::platform
