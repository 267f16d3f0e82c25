// Commits a large buffer's memory on a thread of its own, a bounded distance ahead of the bytes
// written into it, so that the writer (the download) rarely waits for the system to back a
// fresh page.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace kestrune::app::update {

class MemoryAhead {
  public:
    // [data, data + capacity) must stay valid until the object is destroyed.
    MemoryAhead(char* data, std::size_t capacity);
    ~MemoryAhead();
    MemoryAhead(const MemoryAhead&) = delete;
    MemoryAhead& operator=(const MemoryAhead&) = delete;

    // The writer has filled the buffer up to `size` bytes.
    void written(std::size_t size);

  private:
    void commit_loop(std::stop_token stop);

    char* const data_;
    const std::size_t capacity_;
    // A mutex and a condition variable rather than std::atomic::wait: libstdc++ 12 without
    // futexes (Windows) can lose the wake-up of an atomic wait, which hung the destructor.
    std::mutex mutex_;
    std::condition_variable_any progress_;
    std::size_t written_ = 0;
    std::jthread thread_;
};

}  // namespace kestrune::app::update
