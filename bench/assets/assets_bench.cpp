// Serving the launcher page's embedded files through the app origin handler, decompression
// included: each file alone, and the six that one launcher start requests. The reference copies
// the same decompressed bytes into a fresh buffer, the cost of serving them from memory as they
// are; the difference is what keeping them compressed costs per request.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/assets/app_origin.hpp"
#include "app/assets/asset_table.hpp"
#include "app/config/config.hpp"

namespace {

using kestrune::app::serve_app_request;
namespace assets = kestrune::app::assets;

std::string address(std::string_view key) {
    return std::string(kestrune::config::kAppSchemeAddress) + std::string(key);
}

void serve(benchmark::State& state, std::string key) {
    const kestrune::shell::AppRequest request{"GET", address(key)};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto response = serve_app_request(request);
        if (response.status != 200) state.SkipWithError("not served");
        bytes = response.body.size();
        benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
}

void copy_reference(benchmark::State& state, std::string key) {
    const std::string bytes = assets::find_asset(assets::embedded_assets(), key).value_or("");
    for (auto _ : state) {
        std::string body(bytes);
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// What the launcher window asks for when it opens: the bare origin, then what the page links.
void launcher_start(benchmark::State& state) {
    std::vector<kestrune::shell::AppRequest> requests{{"GET", address("")}};
    for (const auto& asset : assets::embedded_assets().assets) {
        if (asset.key != "/index.html") requests.push_back({"GET", address(asset.key)});
    }
    for (auto _ : state) {
        for (const auto& request : requests) {
            auto response = serve_app_request(request);
            benchmark::DoNotOptimize(response);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& asset : assets::embedded_assets().assets) {
        const std::string key(asset.key);
        benchmark::RegisterBenchmark(("serve" + key).c_str(), serve, key)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("copy_reference" + key).c_str(), copy_reference, key)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("launcher_start/six_files", launcher_start)
        ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
