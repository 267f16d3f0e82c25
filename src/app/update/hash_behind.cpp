#include "app/update/hash_behind.hpp"

#include <string_view>
#include <utility>

namespace kestrune::app::update {
namespace {

// The loop is woken once per step of progress: often enough to stay close behind the writer
// (the bytes are still in the cache), rarely enough to cost nothing.
constexpr std::size_t kStep = std::size_t{1} << 20;

}  // namespace

HashBehind::HashBehind(const char* data, PackageHasher& hasher)
    : data_(data), hasher_(hasher), thread_([this](std::stop_token stop) { hash_loop(stop); }) {}

// The jthread member asks the loop to stop and joins it.
HashBehind::~HashBehind() = default;

void HashBehind::written(std::size_t size) {
    std::size_t before = 0;
    {
        const std::lock_guard lock(mutex_);
        before = std::exchange(written_, size);
    }
    if (before / kStep != size / kStep) progress_.notify_one();
}

void HashBehind::finish() {
    {
        const std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    progress_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void HashBehind::hash_loop(std::stop_token stop) {
    std::size_t hashed = 0;
    while (true) {
        std::size_t target = 0;
        bool last = false;
        {
            std::unique_lock lock(mutex_);
            const auto more = [&] { return finishing_ || written_ >= hashed + kStep; };
            if (!progress_.wait(lock, stop, more)) return;
            target = written_;
            last = finishing_;
        }
        if (target > hashed) {
            hasher_.add(std::string_view(data_ + hashed, target - hashed));
            hashed = target;
        }
        if (last) return;
    }
}

}  // namespace kestrune::app::update
