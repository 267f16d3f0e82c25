#include "net/trusted_certificates.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>

#if !defined(_WIN32)
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#endif

namespace kestrune::net {
namespace {

// Where libcurl was built to find the system's certificates: its bundle file (CURLINFO_CAINFO)
// or its CA folder (CURLINFO_CAPATH); "" when it was built without one.
std::string libcurl_default(CURL* curl, CURLINFO which) {
    char* path = nullptr;
    if (curl_easy_getinfo(curl, which, &path) != CURLE_OK || path == nullptr) return {};
    return path;
}

// libcurl's own setting: the extra certificates after the system's bundle, as one blob (a blob
// replaces libcurl's bundle file; its CA folder, when it has one, applies in any case).
std::expected<std::shared_ptr<const void>, std::string> trust_through_libcurl(
    CURL* curl, const std::string& extra_pem) {
    if (extra_pem.empty()) return nullptr;
    std::string pem;
    if (const std::string file = libcurl_default(curl, CURLINFO_CAINFO); !file.empty()) {
        std::ifstream bundle(file, std::ios::binary);
        pem.assign(std::istreambuf_iterator<char>(bundle), std::istreambuf_iterator<char>());
    }
    pem += '\n';
    pem += extra_pem;
    curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
    if (const CURLcode result = curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
        result != CURLE_OK) {
        return std::unexpected(curl_easy_strerror(result));
    }
    return nullptr;
}

#if !defined(_WIN32)

using Store = std::shared_ptr<X509_STORE>;

// Whether libcurl speaks TLS through OpenSSL, so that its SSL_CTX is OpenSSL's.
bool libcurl_uses_openssl() {
    static const bool openssl = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info != nullptr && info->ssl_version != nullptr &&
               std::string_view(info->ssl_version).starts_with("OpenSSL/");
    }();
    return openssl;
}

// A store as libcurl would fill it: its bundle file and CA folder, then the extra certificates;
// with its flags (trusted certificates first, and any of them, an intermediate too, may end a
// chain).
std::expected<Store, std::string> make_store(CURL* curl, const std::string& extra_pem) {
    Store store(X509_STORE_new(), X509_STORE_free);
    if (!store) return std::unexpected("out of memory for the certificate store");
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    // A missing bundle or folder leaves fewer certificates to trust, as with libcurl.
    if (const std::string file = libcurl_default(curl, CURLINFO_CAINFO); !file.empty()) {
        X509_STORE_load_file(store.get(), file.c_str());
    }
    if (const std::string folder = libcurl_default(curl, CURLINFO_CAPATH); !folder.empty()) {
        X509_STORE_load_path(store.get(), folder.c_str());
    }
    ERR_clear_error();
    if (extra_pem.empty()) return store;

    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(extra_pem.data(), static_cast<int>(extra_pem.size())), BIO_free);
    const auto free_infos = [](STACK_OF(X509_INFO) * infos) {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    };
    const std::unique_ptr<STACK_OF(X509_INFO), decltype(free_infos)> infos(
        bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr, free_infos);
    int added = 0;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store.get(), info->x509) == 1) ++added;
    }
    ERR_clear_error();
    if (added == 0) return std::unexpected("the extra certificates could not be read");
    return store;
}

// The store shared for `extra_pem`, made on first use and again once a day old.
std::expected<Store, std::string> shared_store(CURL* curl, const std::string& extra_pem) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kLifetime = std::chrono::hours(24);
    struct Made {
        Store store;
        Clock::time_point when;
    };
    static std::mutex mutex;
    // Never destroyed: a worker may still be connecting while the process ends.
    static auto* stores = new std::map<std::string, Made>;
    const std::lock_guard lock(mutex);
    const auto now = Clock::now();
    if (auto found = stores->find(extra_pem);
        found != stores->end() && now - found->second.when < kLifetime) {
        return found->second.store;
    }
    auto made = make_store(curl, extra_pem);
    if (!made) return std::unexpected(made.error());
    (*stores)[extra_pem] = Made{*made, now};
    return *made;
}

// libcurl calls this with each connection's SSL_CTX, its own CA files left unset.
CURLcode use_store(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

#endif

}  // namespace

std::expected<std::shared_ptr<const void>, std::string> trust_certificates(
    CURL* curl, const std::string& extra_pem) {
#if !defined(_WIN32)
    if (libcurl_uses_openssl()) {
        auto store = shared_store(curl, extra_pem);
        if (!store) return std::unexpected(store.error());
        CURLcode result = curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        if (result == CURLE_OK) result = curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        if (result == CURLE_OK)
            result = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, use_store);
        if (result == CURLE_OK) result = curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store->get());
        if (result != CURLE_OK) return std::unexpected(curl_easy_strerror(result));
        return std::shared_ptr<const void>(*store);
    }
#endif
    return trust_through_libcurl(curl, extra_pem);
}

}  // namespace kestrune::net
