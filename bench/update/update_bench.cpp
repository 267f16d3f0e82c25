// Update package benchmark: a package of N MiB (default 256) with a prehashed minisign
// signature, served over HTTPS from another process on loopback. Measures, in the same run,
// against the same server, each figure in turn with the others and in rotating order, the time
// from the request to a verified package:
//   - the updater: the whole package into memory, hashed as it arrives, then verified, as
//     `actualizar` does;
//   - `curl -o /dev/null` alone (target: the updater at most 1.5x of it);
//   - `curl -o file` followed by `minisign -V` on that file (target: the updater at most 0.75x
//     of it);
// and this process's peak resident memory over the updater's runs (target: at most the package
// size + 32 MiB).
//
//   bench_update [--size-mib N] [--runs N] [--chunked]
//
// --chunked sends the package chunked, without a Content-Length, as a server that does not know
// the size would: the updater then cannot size its buffer from the announcement.
//
// The report also gives the updater's verification step alone, the same HTTP client receiving
// the package without keeping it (the transfer alone, as curl -o /dev/null does), one BLAKE2b-512
// pass over the package in memory (the floor of a prehashed signature: the hash of one stream
// cannot be spread over threads, only overlapped with the transfer) and the time the system
// takes for the first write to that much fresh memory. Each figure is the median of the runs
// with their range; the machine's cores and load are printed with them.
//
// Needs openssl, minisign and curl on PATH. Exits non-zero when something could not be
// measured; missed targets are reported, not fatal.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/update/signature.hpp"
#include "app/update/updater.hpp"
#include "median.hpp"
#include "net/http_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kestrune::app::update;
using bench::median;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The load averages over 1, 5 and 15 minutes.
std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// User and system time of every thread of this process so far.
double processor_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string base64_of_file(const fs::path& path) {
    const std::string bytes = read_file(path);
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Starts a program (no shell) with its output discarded; returns its pid, or -1.
pid_t start(const std::vector<std::string>& command, bool quiet = true) {
    std::vector<char*> argv;
    for (const std::string& part : command)
        argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t child = -1;
    const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? child : -1;
}

bool run(const std::vector<std::string>& command) {
    const pid_t child = start(command);
    if (child < 0) return false;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The server process: the package file over HTTPS with its Content-Length (or chunked without
// one), read from disk in 256 KiB pieces, so its own memory stays small and out of the client's
// figures.
int serve(const fs::path& certificate, const fs::path& key, const fs::path& package,
          const fs::path& port_file, bool chunked) {
    httplib::SSLServer server(certificate.c_str(), key.c_str());
    if (!server.is_valid()) return 1;
    const auto size = static_cast<std::size_t>(fs::file_size(package));
    server.Get("/package", [&](const httplib::Request&, httplib::Response& response) {
        const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            response.status = 500;
            return;
        }
        if (chunked) {
            response.set_chunked_content_provider(
                "application/octet-stream",
                [fd, size, at = std::size_t{0}, buffer = std::vector<char>(256 * 1024)](
                    std::size_t, httplib::DataSink& sink) mutable {
                    if (at >= size) {
                        sink.done();
                        return true;
                    }
                    const ssize_t got =
                        ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
                    if (got <= 0) return false;
                    at += static_cast<std::size_t>(got);
                    return sink.write(buffer.data(), static_cast<std::size_t>(got));
                },
                [fd](bool) { ::close(fd); });
            return;
        }
        response.set_content_provider(
            size, "application/octet-stream",
            [fd, buffer = std::vector<char>(256 * 1024)](std::size_t offset, std::size_t length,
                                                         httplib::DataSink& sink) mutable {
                const std::size_t want = std::min(length, buffer.size());
                const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
                return got > 0 && sink.write(buffer.data(), static_cast<std::size_t>(got));
            },
            [fd](bool) { ::close(fd); });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    {
        std::ofstream out(port_file.string() + ".partial");
        out << port;
    }
    fs::rename(port_file.string() + ".partial", port_file);
    server.listen_after_bind();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string_view(argv[1]) == "--serve") {
        return serve(argv[2], argv[3], argv[4], argv[5], std::string_view(argv[6]) == "chunked");
    }
    std::size_t size_mib = 256;
    int runs = 3;
    bool chunked = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--chunked") chunked = true;
        if (i + 1 == argc) break;
        if (flag == "--size-mib") size_mib = std::strtoul(argv[i + 1], nullptr, 10);
        if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }
    if (sodium_init() < 0) return 1;
    std::signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/kestrune-bench-update-XXXXXX";
    const fs::path scratch = ::mkdtemp(pattern);
    const fs::path package_file = scratch / "Kestrune_9.9.9_x64-setup.exe";
    const fs::path certificate = scratch / "server.pem";
    const fs::path server_key = scratch / "server.key";
    pid_t server = -1;
    const auto finish = [&](int status) {
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
        return status;
    };

    // The package: "MZ" and pseudo-random bytes, written in pieces.
    {
        std::ofstream out(package_file, std::ios::binary);
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> piece(1 << 17);
        for (std::size_t written = 0; written < size_mib << 20; written += piece.size() * 8) {
            for (auto& word : piece)
                word = random();
            if (written == 0) std::memcpy(piece.data(), "MZ", 2);
            out.write(reinterpret_cast<const char*>(piece.data()),
                      static_cast<std::streamsize>(piece.size() * 8));
        }
    }
    const std::uint64_t package_bytes = fs::file_size(package_file);
    if (!run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
              "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", server_key.string(), "-out",
              certificate.string()}) ||
        !run({"minisign", "-G", "-W", "-p", (scratch / "key.pub").string(), "-s",
              (scratch / "key.key").string()}) ||
        !run({"minisign", "-S", "-s", (scratch / "key.key").string(), "-m", package_file.string(),
              "-t", "timestamp:0\tfile:Kestrune_9.9.9_x64-setup.exe\tversion:9.9.9"})) {
        std::fprintf(stderr, "bench_update: openssl or minisign failed\n");
        return finish(1);
    }

    server =
        start({"/proc/self/exe", "--serve", certificate.string(), server_key.string(),
               package_file.string(), (scratch / "port").string(), chunked ? "chunked" : "length"},
              false);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!fs::exists(scratch / "port") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string port = read_file(scratch / "port");
    if (port.empty()) {
        std::fprintf(stderr, "bench_update: the server did not start\n");
        return finish(1);
    }
    const std::string url = "https://127.0.0.1:" + port + "/package";

    UpdaterSettings settings;
    settings.endpoints = {"https://127.0.0.1:" + port + "/latest.json"};
    settings.public_key = base64_of_file(scratch / "key.pub");
    settings.extra_ca_pem = read_file(certificate);
    auto updater = Updater::create(settings);
    Update release;
    release.version = "9.9.9";
    release.download_url = url;
    release.signature = base64_of_file(package_file.string() + ".minisig");

    const long rss_before_kib = peak_rss_kib();
    const fs::path curl_file = scratch / "curl-package.exe";
    const std::string public_key_file = (scratch / "key.pub").string();
    const std::string signature_file = package_file.string() + ".minisig";
    // The transfer alone: the updater's HTTP client with the same trust, bytes counted and dropped.
    kestrune::net::ClientOptions plain;
    plain.extra_ca_pem = settings.extra_ca_pem;
    std::vector<double> ours_cpu, ours, ours_body, ours_verify, hash_alone, curl, curl_minisign,
        discarded, discarded_cpu, first_touch;
    const std::string load_at_start = load_average();
    for (int i = 0; i < runs; ++i) {
        // In turn and rotating, so that each figure sees the same machine, and none always runs
        // on a warmer one.
        for (int turn = 0; turn < 4; ++turn) {
            switch ((turn + i) % 4) {
                case 0: {
                    const double cpu_before = processor_seconds();
                    const auto began = Clock::now();
                    auto package = updater->download(
                        release, {}, [&] { ours_body.push_back(seconds_since(began)); });
                    if (!package || package->bytes.size() != package_bytes) {
                        std::fprintf(stderr, "bench_update: download failed: %s\n",
                                     package ? "short" : package.error().c_str());
                        return finish(1);
                    }
                    const auto verify_began = Clock::now();
                    auto verified = updater->verify(release, *package);
                    ours_verify.push_back(seconds_since(verify_began));
                    ours.push_back(seconds_since(began));
                    ours_cpu.push_back(processor_seconds() - cpu_before);
                    if (!verified) {
                        std::fprintf(stderr, "bench_update: %s\n", verified.error().c_str());
                        return finish(1);
                    }
                    // The floor of a prehashed signature: one BLAKE2b-512 pass over the package,
                    // which no overlapping with the transfer can shorten.
                    const auto hash_began = Clock::now();
                    PackageHasher hasher;
                    hasher.add(package->bytes);
                    const PackageDigest digest = hasher.finish();
                    hash_alone.push_back(seconds_since(hash_began));
                    asm volatile("" : : "r"(digest.data()) : "memory");
                    break;
                }
                case 1: {
                    const auto began = Clock::now();
                    if (!run({"curl", "-sS", "--fail", "--cacert", certificate.string(), "-o",
                              "/dev/null", url})) {
                        std::fprintf(stderr, "bench_update: curl failed\n");
                        return finish(1);
                    }
                    curl.push_back(seconds_since(began));
                    break;
                }
                case 2: {
                    std::error_code ignored;
                    fs::remove(curl_file, ignored);
                    const auto began = Clock::now();
                    if (!run({"curl", "-sS", "--fail", "--cacert", certificate.string(), "-o",
                              curl_file.string(), url}) ||
                        !run({"minisign", "-V", "-q", "-p", public_key_file, "-x", signature_file,
                              "-m", curl_file.string()})) {
                        std::fprintf(stderr, "bench_update: curl -o file or minisign -V failed\n");
                        return finish(1);
                    }
                    curl_minisign.push_back(seconds_since(began));
                    fs::remove(curl_file, ignored);
                    break;
                }
                case 3: {
                    const double cpu_before = processor_seconds();
                    const auto began = Clock::now();
                    auto client = kestrune::net::HttpClient::create(plain);
                    std::uint64_t received = 0;
                    const auto count = [&](std::string_view chunk) {
                        received += chunk.size();
                        return kestrune::net::Flow::Continue;
                    };
                    if (!client || !client->get(url, {.on_head = {}, .on_chunk = count}) ||
                        received != package_bytes) {
                        std::fprintf(stderr, "bench_update: the plain transfer failed\n");
                        return finish(1);
                    }
                    discarded.push_back(seconds_since(began));
                    discarded_cpu.push_back(processor_seconds() - cpu_before);
                    break;
                }
            }
        }
    }
    const long peak_kib = peak_rss_kib();
    // What holding the package in memory costs by itself, which curl -o /dev/null never pays:
    // the first write to package-sized fresh memory (page faults and zeroing by the system).
    for (int i = 0; i < runs; ++i) {
        const auto began = Clock::now();
        std::string memory(package_bytes, '\0');
        first_touch.push_back(seconds_since(began));
        asm volatile("" : : "r"(memory.data()) : "memory");
    }

    const double mib = static_cast<double>(package_bytes) / (1 << 20);
    const double ours_time = median(ours);
    const double curl_time = median(curl);
    const double both_time = median(curl_minisign);
    const double hash_time = median(hash_alone);
    const double peak_mib = static_cast<double>(peak_kib) / 1024;
    const double limit_mib = mib + 32;
    const auto spread = [](const std::vector<double>& values) {
        return bench::median_and_range(values, 3);
    };
    std::printf("machine: %u cores, load average %s at the start and %s at the end\n",
                std::thread::hardware_concurrency(), load_at_start.c_str(), load_average().c_str());
    std::printf(
        "package: %.0f MiB%s, prehashed signature, over HTTPS on loopback; %d runs each in "
        "turn, medians (min-max) in seconds\n",
        mib, chunked ? " sent chunked, size unknown" : "", runs);
    std::printf(
        "request to verified package: updater %s (the body's last byte at %s, verification "
        "%.4f s; %.3f s of processor time)\n",
        spread(ours).c_str(), spread(ours_body).c_str(), median(ours_verify), median(ours_cpu));
    std::printf("  curl -o /dev/null %s: %.2fx (target <= 1.5x: %s)\n", spread(curl).c_str(),
                ours_time / curl_time, ours_time <= 1.5 * curl_time ? "met" : "missed");
    std::printf("  curl -o file + minisign -V %s: %.2fx (target <= 0.75x: %s)\n",
                spread(curl_minisign).c_str(), ours_time / both_time,
                ours_time <= 0.75 * both_time ? "met" : "missed");
    std::printf(
        "  the same client without keeping the bytes %s (%.3f s of processor time): %.2fx "
        "curl\n",
        spread(discarded).c_str(), median(discarded_cpu), median(discarded) / curl_time);
    std::printf(
        "  one BLAKE2b-512 pass over the package in memory %s: %.2fx curl; the updater takes "
        "%.2fx of the longer of that pass and curl\n",
        spread(hash_alone).c_str(), hash_time / curl_time,
        ours_time / std::max(hash_time, curl_time));
    std::printf("  holding %.0f MiB in memory: the first write to as much fresh memory takes %s\n",
                mib, spread(first_touch).c_str());
    std::printf(
        "peak resident memory: %.0f MiB (%.0f MiB before the downloads; target <= %.0f MiB: %s)\n",
        peak_mib, static_cast<double>(rss_before_kib) / 1024, limit_mib,
        peak_mib <= limit_mib ? "met" : "missed");
    return finish(0);
}
