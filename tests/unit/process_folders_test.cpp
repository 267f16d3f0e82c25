// Folders a process keeps in a shared place, and the sweep of those whose process has ended.
#include "platform/process_folders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/temporary_folder.hpp"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

// Checks how a folder name carries its owner's process number and which folders a sweep removes.
// The number goes into a prefix, is read back from whole names, and then decides what happens to
// real entries in a temporary parent folder. The sweep asks a callback whether a process runs, so
// 100, 200 and 300 need no real processes.
TEST(ProcessFolders, OnlyFoldersOfEndedProcessesAreSwept) {
    EXPECT_EQ(process_folder_prefix("kestrune-gate-", 4242), "kestrune-gate-4242-");
    // An owner needs digits closed by a dash: `kestrune-gate-4242` stops after the number, so it
    // has none.
    const struct {
        std::string_view name;
        std::optional<unsigned long> owner;
    } names[] = {
        {"kestrune-gate-4242-a1B2c3", 4242}, {"kestrune-gate-17-x", 17},
        {"kestrune-gate-a1B2c3", {}},        {"kestrune-gate-4242", {}},
        {"kestrune-gate--1-x", {}},          {"otro-4242-x", {}},
    };
    for (const auto& n : names)
        EXPECT_EQ(process_folder_owner(n.name, "kestrune-gate-"), n.owner) << n.name;

    testing::TemporaryFolder parent;
    const auto make = [&](const std::string& name) {
        fs::create_directory(parent.path() / name);
        std::ofstream(parent.path() / name / "gate") << "socket";
    };
    make("kestrune-gate-100-ended");  // its process has ended
    make("kestrune-gate-200-running");
    make("kestrune-gate-300-own");
    make("kestrune-gate-sinproceso");  // an older build's: whose it is cannot be told
    fs::create_directory(parent.path() / "elsewhere");
    std::ofstream(parent.path() / "elsewhere" / "kept") << "x";
    std::error_code no_links;
    fs::create_directory_symlink(parent.path() / "elsewhere",
                                 parent.path() / "kestrune-gate-100-link", no_links);

    // The callback answers false for 300 as well, so that folder stays only because 300 is passed
    // as the caller's own process.
    sweep_process_folders(parent.path(), "kestrune-gate-", 300,
                          [](unsigned long process) { return process == 200; });
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(parent.path()))
        left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    std::vector<std::string> expected = {"elsewhere", "kestrune-gate-200-running",
                                         "kestrune-gate-300-own", "kestrune-gate-sinproceso"};
    // The link names the ended process 100 and still stays. Index 1 keeps the list sorted.
    if (!no_links) expected.insert(expected.begin() + 1, "kestrune-gate-100-link");
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(fs::exists(parent.path() / "elsewhere" / "kept")) << "links are not followed";
}

}  // namespace
}  // namespace kestrune::platform
