// The certificates an HTTPS client trusts: the system's store and, when given, extra ones.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>

namespace kestrune::net {

// Sets up `curl` to trust the system's certificates and the PEM certificates in `extra_pem`.
// With OpenSSL, every client of the process shares one parsed store per `extra_pem` (made again
// after a day, as libcurl's own cache would): libcurl alone reads and parses the whole system
// bundle, some 150 certificates and tens of milliseconds of processor time, for every client,
// that is for every portal call. Elsewhere libcurl's own setting is used. What it gives back
// must live as long as the transfer handle; the error is the text of the failure.
std::expected<std::shared_ptr<const void>, std::string> trust_certificates(
    CURL* curl, const std::string& extra_pem);

}  // namespace kestrune::net
