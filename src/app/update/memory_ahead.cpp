#include "app/update/memory_ahead.hpp"

#include <algorithm>
#include <utility>

#include "platform/installer.hpp"

namespace kestrune::app::update {
namespace {

// Committed at a time, and how far ahead of the writer at most: the buffer's size is the
// server's announcement, so memory is committed for bytes about to arrive, never all at once.
constexpr std::size_t kStep = std::size_t{2} << 20;
constexpr std::size_t kAhead = std::size_t{32} << 20;

}  // namespace

MemoryAhead::MemoryAhead(char* data, std::size_t capacity)
    : data_(data),
      capacity_(capacity),
      thread_([this](std::stop_token stop) { commit_loop(stop); }) {}

// The jthread member asks the loop to stop and joins it; a stop request wakes the waiting loop
// through the condition variable's stop-token wait.
MemoryAhead::~MemoryAhead() = default;

void MemoryAhead::written(std::size_t size) {
    std::size_t before = 0;
    {
        const std::lock_guard lock(mutex_);
        before = std::exchange(written_, size);
    }
    // The loop waits for a whole step of progress; waking it more often would only cost.
    if (before / kStep != size / kStep) progress_.notify_one();
}

void MemoryAhead::commit_loop(std::stop_token stop) {
    std::size_t committed = 0;
    while (committed < capacity_) {
        std::size_t target = 0;
        {
            std::unique_lock lock(mutex_);
            // Wakes on progress that leaves something to commit, or on a stop request.
            const auto more = [&] { return committed < std::min(capacity_, written_ + kAhead); };
            if (!progress_.wait(lock, stop, more)) return;
            target = std::min(capacity_, written_ + kAhead);
        }
        while (committed < target && !stop.stop_requested()) {
            const std::size_t step = std::min(kStep, capacity_ - committed);
            platform::commit_memory(data_ + committed, step);
            committed += step;
        }
        if (stop.stop_requested()) return;
    }
}

}  // namespace kestrune::app::update
