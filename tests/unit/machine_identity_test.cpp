// This computer's identifier as a machine-id file holds it, and what does not count as one.
#include "platform/machine_identity.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temporary_folder.hpp"

namespace kestrune::platform {
namespace {

// Each row goes through a real file. White space is trimmed from both ends, so " \t5f3c0a9e\r\n\n"
// gives 5f3c0a9e, and a file left empty or holding just the word uninitialized gives nothing. 4096
// bytes are still accepted, 5000 are not.
TEST(MachineIdentity, ReadsTheIdentifierOfAMachineIdFile) {
    const testing::TemporaryFolder folder;
    const auto file = folder.path() / "machine-id";
    const struct {
        std::string_view name;
        std::string content;
        std::optional<std::string> identifier;
    } cases[] = {
        {"systemd's form", "5f3c0a9e0123456789abcdef01234567\n",
         "5f3c0a9e0123456789abcdef01234567"},
        {"without a line break", "5f3c0a9e0123456789abcdef01234567",
         "5f3c0a9e0123456789abcdef01234567"},
        {"white space around", " \t5f3c0a9e\r\n\n", "5f3c0a9e"},
        {"empty", "", std::nullopt},
        {"only white space", "\n \n", std::nullopt},
        {"the first boot's mark", "uninitialized\n", std::nullopt},
        {"too large to be one", std::string(5000, 'a'), std::nullopt},
        {"as large as allowed", std::string(4096, 'a'), std::string(4096, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner scope closes the stream, which flushes it before the file is read.
            // Truncating drops the previous row's bytes, and binary mode keeps \r\n as written.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << c.content;
        }
        EXPECT_EQ(machine_identifier_in_file(file), c.identifier);
    }
    // A file that can't be read gives nullopt, the same answer as unusable content.
    EXPECT_EQ(machine_identifier_in_file(folder.path() / "missing"), std::nullopt);
    // A folder where the file should be.
    EXPECT_EQ(machine_identifier_in_file(folder.path()), std::nullopt);
}

}  // namespace
}  // namespace kestrune::platform
