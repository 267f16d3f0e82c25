#include "app/opener/abrir_afuera.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrune::app {
namespace {

// An opener that records what it was asked to open and answers with `failure` when set.
struct RecordingOpener {
    std::vector<std::string> opened;
    std::optional<std::string> failure;

    AddressOpener as_opener() {
        return [this](const std::string& address) -> std::expected<void, std::string> {
            opened.push_back(address);
            if (failure) return std::unexpected(*failure);
            return {};
        };
    }
};

struct AddressCase {
    std::string name;
    std::string input;
    // Either the address handed to the opener or the error text; nothing is opened on error.
    std::optional<std::string> opened;
    std::string error;
};

const std::string kRefused(kAddressRefused);

// "https://kestrune.ar/" is 20 bytes; the path of a's pads the href to `total` bytes.
std::string address_of_length(std::size_t total) {
    return "https://kestrune.ar/" + std::string(total - 20, 'a');
}

std::vector<AddressCase> address_cases() {
    return {
        // The launcher's own links go out unchanged.
        {"own_home", "https://kestrune.ar/", "https://kestrune.ar/", ""},
        {"own_registro", "https://kestrune.ar/registro", "https://kestrune.ar/registro", ""},
        {"own_actualizaciones", "https://kestrune.ar/actualizaciones",
         "https://kestrune.ar/actualizaciones", ""},
        {"own_discord", "https://discord.gg/kestrune", "https://discord.gg/kestrune", ""},
        // What is opened is the written-out address, not the input.
        {"normalised", "HTTPS://KESTRUNE.AR", "https://kestrune.ar/", ""},
        {"plain_http", "http://kestrune.ar/", "http://kestrune.ar/", ""},
        // Other schemes would reach other handlers, including ones with a host.
        {"mailto", "mailto:a@b.c", std::nullopt, kRefused},
        {"file", "file:///etc/passwd", std::nullopt, kRefused},
        {"javascript", "javascript:alert(1)", std::nullopt, kRefused},
        {"ftp_with_host", "ftp://kestrune.ar/", std::nullopt, kRefused},
        // Credentials, whole or in part.
        {"user", "https://user@kestrune.ar/", std::nullopt, kRefused},
        {"user_and_password", "https://user:pw@kestrune.ar/", std::nullopt, kRefused},
        {"password_only", "https://:pw@kestrune.ar/", std::nullopt, kRefused},
        // The length limit counts the written-out address.
        {"href_2048", address_of_length(2048), address_of_length(2048), ""},
        {"href_2049", address_of_length(2049), std::nullopt, kRefused},
        // ... so an input of 2,047 bytes can be refused ('<' is written out as "%3C") and one
        // longer than 2,048 can be opened (surrounding spaces are dropped).
        {"input_short_href_long", address_of_length(2046) + "<", std::nullopt, kRefused},
        {"input_long_href_fits", "  " + address_of_length(2048) + "  ", address_of_length(2048),
         ""},
        // Parser failures keep the parser's own text.
        {"empty_host", "https://", std::nullopt, "empty host"},
        {"relative", "kestrune.ar/registro", std::nullopt, "relative URL without a base"},
    };
}

class AbrirAfueraTest : public testing::TestWithParam<AddressCase> {};

TEST_P(AbrirAfueraTest, OpensOnlyAllowedAddressesAsWrittenOut) {
    const AddressCase& c = GetParam();
    RecordingOpener opener;

    const auto result = abrir_afuera(c.input, opener.as_opener());

    if (c.opened) {
        EXPECT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(opener.opened, std::vector<std::string>{*c.opened});
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(opener.opened.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, AbrirAfueraTest, testing::ValuesIn(address_cases()),
                         [](const testing::TestParamInfo<AddressCase>& row) {
                             return row.param.name;
                         });

TEST(AbrirAfuera, PassesTheOpenersErrorTextOn) {
    RecordingOpener opener;
    opener.failure = "No application is registered as handling this file";

    const auto result = abrir_afuera("https://kestrune.ar/registro", opener.as_opener());

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *opener.failure);
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://kestrune.ar/registro"});
}

}  // namespace
}  // namespace kestrune::app
