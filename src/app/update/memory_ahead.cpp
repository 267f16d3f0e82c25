#include "app/update/memory_ahead.hpp"

#include <algorithm>
#include <cstdint>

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

MemoryAhead::~MemoryAhead() {
    thread_.request_stop();
    // A change of value wakes the loop if it waits for the writer.
    written_.store(SIZE_MAX);
    written_.notify_all();
}

void MemoryAhead::written(std::size_t size) {
    const std::size_t before = written_.exchange(size, std::memory_order_relaxed);
    // The loop waits for a whole step of progress; waking it more often would only cost.
    if (before / kStep != size / kStep) written_.notify_one();
}

void MemoryAhead::commit_loop(std::stop_token stop) {
    std::size_t committed = 0;
    while (!stop.stop_requested() && committed < capacity_) {
        const std::size_t seen = written_.load(std::memory_order_relaxed);
        const std::size_t target = std::min(capacity_, seen + kAhead);
        if (committed < target) {
            const std::size_t step = std::min(kStep, capacity_ - committed);
            platform::commit_memory(data_ + committed, step);
            committed += step;
        } else {
            written_.wait(seen, std::memory_order_relaxed);
        }
    }
}

}  // namespace kestrune::app::update
