// The committer that backs the update package's buffer ahead of the download: it never changes a
// byte, and it ends promptly wherever the writer stopped, also when it waits for more.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "app/update/memory_ahead.hpp"

namespace kestrune::app::update {
namespace {

TEST(MemoryAhead, LeavesTheBytesAloneAndEndsWhereverTheWriterStopped) {
    using Clock = std::chrono::steady_clock;
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // Larger than the distance it runs ahead, so that it waits for the writer.
    std::string buffer;
    buffer.reserve(96 * kMiB);
    for (const std::size_t stop_at : {std::size_t{0}, 5 * kMiB, 96 * kMiB}) {
        buffer.clear();
        const auto began = Clock::now();
        {
            MemoryAhead ahead(buffer.data(), buffer.capacity());
            while (buffer.size() < stop_at) {
                buffer.append(kMiB / 2, static_cast<char>('a' + buffer.size() / kMiB % 26));
                ahead.written(buffer.size());
            }
        }
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(10)) << stop_at;
        ASSERT_EQ(buffer.size(), stop_at);
        for (std::size_t at = 0; at < stop_at; at += kMiB) {
            ASSERT_EQ(buffer[at], static_cast<char>('a' + at / kMiB % 26)) << at;
            ASSERT_EQ(buffer[at + kMiB - 1], buffer[at]) << at;
        }
    }
}

}  // namespace
}  // namespace kestrune::app::update
