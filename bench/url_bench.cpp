// URL parsing and serialization, measured beside GLib's RFC 3986 parser (g_uri_parse) on the
// same inputs in the same run. The two do different amounts of work (GLib does no IDNA, no
// path normalisation, no per-scheme rules); the reference is there to keep our figure honest.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

using kestrune::url::Url;

// Addresses of the kinds the launcher handles: its own links, game-site pages, manifests.
const std::vector<std::string>& addresses() {
    static const std::vector<std::string> list = {
        "https://kestrune.ar/",
        "https://kestrune.ar/registro",
        "HTTPS://Juego.Kestrune.AR:443/precarga.html#reparar",
        "https://juego.kestrune.ar/mundo/3/../mapa/./norte?zona=12&vista=completa#inicio",
        "https://kestrune.ar/descargas/windows/latest.json",
        "https://discord.gg/kestrune",
        "http://127.0.0.1:8443/api/estado",
        "https://kestrune.ar/actualizaciones?desde=1.0.0&hasta=1.0.3&idioma=es-AR",
    };
    return list;
}

void BM_KestruneParseAndSerialize(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& address : addresses()) {
            auto url = Url::parse(address);
            benchmark::DoNotOptimize(url->href());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(addresses().size()));
}
BENCHMARK(BM_KestruneParseAndSerialize);

void BM_KestruneParseInternationalHost(benchmark::State& state) {
    for (auto _ : state) {
        auto url = Url::parse("https://mündo.kestrune.ar/ñandú");
        benchmark::DoNotOptimize(url->href());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KestruneParseInternationalHost);

void BM_ReferenceGlibParseAndSerialize(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& address : addresses()) {
            GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
            char* text = g_uri_to_string(uri);
            benchmark::DoNotOptimize(text);
            g_free(text);
            g_uri_unref(uri);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(addresses().size()));
}
BENCHMARK(BM_ReferenceGlibParseAndSerialize);

}  // namespace
