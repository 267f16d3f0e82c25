// Folders a process keeps in a shared place, and the sweep of those whose process has ended.
#include "platform/process_folders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "support/temporary_folder.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/lifetime_lock.hpp"
#include "support/pid_namespace.hpp"
#endif

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

// One table drives both the name parser and a real sweep, so the two must agree on which folders
// belong to a process. A name needs the prefix, a number made of digits and a dash after it:
// "kestrune-gate-4242-a1B2c3" gives 4242, while "kestrune-gate-4242" lacks the second dash and
// "kestrune-gate--1-x" has no digits where the number should start, so both give no owner.
TEST(ProcessFolders, EveryFolderNamedForAProcessIsOfferedWithItsOwner) {
    EXPECT_EQ(process_folder_prefix("kestrune-gate-", 4242), "kestrune-gate-4242-");
    const struct {
        std::string_view name;
        std::optional<unsigned long> owner;
    } names[] = {
        {"kestrune-gate-4242-a1B2c3", 4242}, {"kestrune-gate-17-x", 17},
        {"kestrune-gate-a1B2c3", {}},        {"kestrune-gate-4242", {}},
        {"kestrune-gate--1-x", {}},          {"otro-4242-x", {}},
    };
    testing::TemporaryFolder parent;
    std::map<std::string, unsigned long> expected;
    for (const auto& n : names) {
        EXPECT_EQ(process_folder_owner(n.name, "kestrune-gate-"), n.owner) << n.name;
        fs::create_directory(parent.path() / n.name);
        if (n.owner) expected[std::string(n.name)] = *n.owner;
    }
    std::map<std::string, unsigned long> offered;
    // The callback records what it is offered and removes nothing. Comparing the whole map
    // afterwards catches a folder offered without an owner as well as one left out.
    sweep_process_folders(parent.path(), "kestrune-gate-",
                          [&](const fs::path& folder, unsigned long owner) {
                              offered[folder.filename().string()] = owner;
                          });
    EXPECT_EQ(offered, expected);
}

#ifndef _WIN32
// A process that has ended: its number runs nothing here, as a launcher's number in another PID
// namespace (a container or a sandbox sharing /tmp) runs nothing here either.
pid_t ended_process() {
    const pid_t child = fork();
    // _exit ends the child without running the exit handlers or flushing the buffers it copied
    // from the test process.
    if (child == 0) _exit(0);
    // Waiting reaps the child. Until then it would remain as a zombie, whose number still counts
    // as an existing process.
    waitpid(child, nullptr, 0);
    return child;
}

// Sorted, because a directory iterator gives its entries in no particular order and the callers
// compare whole lists.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    return left;
}

// Sets up one folder for each reason to keep or remove, sweeps, and compares everything that is
// left. Then it releases the one lock and sweeps again.
TEST(ProcessFolders, OnlyFoldersNobodyHoldsAreSwept) {
    testing::TemporaryFolder parent;
    const std::string unseen = std::to_string(ended_process());
    const auto make = [&](const std::string& name) {
        fs::create_directory(parent.path() / name);
        // The file inside makes the folder non-empty, so removing it has to take its content too.
        std::ofstream(parent.path() / name / "gate") << "socket";
        return parent.path() / name;
    };
    make("kestrune-gate-" + unseen + "-ended");
    // Held by a launcher whose number means nothing here: it still runs.
    const fs::path held = make("kestrune-gate-" + unseen + "-held");
    // The hold lasts as long as this descriptor, so it stays open across the first sweep.
    // O_DIRECTORY makes the open fail on anything but a folder.
    const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_TRUE(hold_while_open(lock, held));
    // An older build's, holding nothing, whose process still runs here.
    make("kestrune-gate-" + std::to_string(::getppid()) + "-older");
    // With no process number in its name, this folder has no owner and must stay, whatever runs.
    make("kestrune-gate-sinproceso");
    fs::create_directory(parent.path() / "elsewhere");
    std::ofstream(parent.path() / "elsewhere" / "kept") << "x";
    // Making a link can be refused, on some file systems for example. The error code keeps that
    // from throwing, and the expected list below names the link only if it was made.
    std::error_code no_links;
    fs::create_directory_symlink(parent.path() / "elsewhere",
                                 parent.path() / ("kestrune-gate-" + unseen + "-link"), no_links);

    const auto sweep = [&] {
        // The callback passes on the type it expects, a directory. The link carries an ended
        // process's number and nobody holds it, yet it must survive because it is not itself a
        // directory.
        sweep_process_folders(parent.path(), "kestrune-gate-",
                              [](const fs::path& folder, unsigned long owner) {
                                  remove_if_abandoned(folder, fs::file_type::directory, owner);
                              });
    };
    sweep();
    std::vector<std::string> expected = {"elsewhere", "kestrune-gate-" + unseen + "-held",
                                         "kestrune-gate-" + std::to_string(::getppid()) + "-older",
                                         "kestrune-gate-sinproceso"};
    if (!no_links) expected.push_back("kestrune-gate-" + unseen + "-link");
    std::ranges::sort(expected);
    EXPECT_EQ(names_in(parent.path()), expected);
    EXPECT_TRUE(fs::exists(parent.path() / "elsewhere" / "kept")) << "links are not followed";

    ::close(lock);  // its launcher ended
    // Nothing but the lock has changed since the first sweep, so the folder's going now shows that
    // the lock alone had kept it.
    sweep();
    EXPECT_FALSE(fs::exists(held));
}

TEST(ProcessFolders, ALauncherInAnotherPidNamespaceLeavesAHeldFolder) {
    testing::TemporaryFolder parent;
    const auto make = [&](const std::string& owner, const std::string& rest) {
        const fs::path folder = parent.path() / ("kestrune-gate-" + owner + "-" + rest);
        fs::create_directory(folder);
        return folder;
    };
    // This process's: its number does not exist in the other namespace.
    const fs::path held = make(std::to_string(::getpid()), "held");
    const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_TRUE(hold_while_open(lock, held));
    const fs::path ended = make(std::to_string(ended_process()), "ended");
    // The sweep runs in the new namespace but on the same folders, so its effect is checked from
    // here. By number alone both owners would look ended there, and the lock is what tells the
    // held folder apart.
    const auto status = testing::run_in_new_pid_namespace([&] {
        sweep_process_folders(parent.path(), "kestrune-gate-",
                              [](const fs::path& folder, unsigned long owner) {
                                  remove_if_abandoned(folder, fs::file_type::directory, owner);
                              });
        return 0;
    });
    ::close(lock);
    // An empty status means the namespace could not be made and the sweep did not run, so there is
    // nothing to check.
    if (!status) GTEST_SKIP() << "no PID namespace can be made here";
    EXPECT_TRUE(fs::exists(held)) << "a running launcher's folder was swept";
    EXPECT_FALSE(fs::exists(ended));
}

TEST(ProcessFolders, AnOwnerLockingAfterASweepTookItsFolderIsToldSo) {
    testing::TemporaryFolder parent;
    const fs::path folder =
        parent.path() / ("kestrune-gate-" + std::to_string(ended_process()) + "-x");
    fs::create_directory(folder);
    // This descriptor outlives the folder's removal and stays valid. That is why hold_while_open
    // also takes the path and must answer false when the folder is no longer there.
    const int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    // The sweep comes between the owner's making the folder and its taking the lock.
    remove_if_abandoned(folder, fs::file_type::directory,
                        static_cast<unsigned long>(ended_process()));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(hold_while_open(lock, folder)) << "the owner must make another";
    ::close(lock);
}
#endif

}  // namespace
}  // namespace kestrune::platform
