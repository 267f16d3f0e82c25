// Hashes a buffer on a thread of its own, behind the bytes written into it, so that the hash
// of a large download is ready about when its last byte arrives instead of a whole pass later.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "app/update/signature.hpp"

namespace kestrune::app::update {

class HashBehind {
  public:
    // `data` must not move and `hasher` must not be used elsewhere until finish() or the
    // object's end.
    HashBehind(const char* data, PackageHasher& hasher);
    // Stops hashing where it is (a download that failed).
    ~HashBehind();
    HashBehind(const HashBehind&) = delete;
    HashBehind& operator=(const HashBehind&) = delete;

    // The writer has filled the buffer up to `size` bytes; they will not change.
    void written(std::size_t size);
    // Returns once every byte written has been hashed; the thread has ended, and the hasher is
    // the caller's again.
    void finish();

  private:
    void hash_loop(std::stop_token stop);

    const char* const data_;
    PackageHasher& hasher_;
    // A mutex and a condition variable rather than std::atomic::wait, as in MemoryAhead.
    std::mutex mutex_;
    std::condition_variable_any progress_;
    std::size_t written_ = 0;
    bool finishing_ = false;
    std::jthread thread_;
};

}  // namespace kestrune::app::update
