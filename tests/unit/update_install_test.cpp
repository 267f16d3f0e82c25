// Installing a verified package: its format by its first bytes, the private temporary folder,
// ZIP extraction that stays inside that folder, and the installer command lines.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>

#ifdef _WIN32
#include <windows.h>
#endif

#include "app/update/installer_command.hpp"
#include "app/update/package.hpp"
#include "app/update/relaunch.hpp"
#include "app/update/updater.hpp"
#include "update_support.hpp"

namespace kestrune::app::update {
namespace {

namespace fs = std::filesystem;
using testing::update::make_zip;
using testing::update::ScratchFolder;
using testing::update::ZipEntry;
using namespace std::string_literals;

// A quiet install of "Kestrune" whose installer goes to `folder`.
UpdaterSettings quiet_updater_settings(const fs::path& folder) {
    // Sets only what the tests here rely on; a test that needs more, such as own_arguments, adds
    // it before calling Updater::create. The product name reappears in the folder and installer
    // names that later tests spell out, so the two have to change together.
    UpdaterSettings settings;
    settings.endpoints = {"https://x.test/latest.json"};
    settings.product_name = "Kestrune";
    settings.install_mode = InstallMode::Quiet;
    settings.temporary_folder = folder;
    return settings;
}

// Every path under `root`, relative to it.
std::vector<std::string> everything_under(const fs::path& root) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The generic form separates steps with "/" on every system, so expected paths can be
        // written one way. u8string holds char8_t, which does not convert to std::string; the next
        // statement copies it over byte by byte.
        const std::u8string relative = fs::relative(entry.path(), root).generic_u8string();
        paths.emplace_back(relative.begin(), relative.end());
    }
    // A directory iterator promises no order, so sorting makes the result the same from run to
    // run.
    std::ranges::sort(paths);
    return paths;
}

// A format needs its whole signature: an MSI signature one byte short, or "PK" with only one of
// the two bytes that should follow, is refused. The "PK00" prefix counts only in front of a ZIP's
// local file header, so the same prefix before an end-of-archive record is refused too.
TEST(UpdateInstall, IdentifiesPackagesByTheirFirstBytes) {
    const struct {
        // The s suffix on the cases keeps their full length. Without it, "MZ\x90\x00" would be
        // read as a C string and lose its last byte, the NUL.
        std::string bytes;
        std::optional<PackageFormat> format;
    } cases[] = {
        {"PK\x03\x04rest"s, PackageFormat::Zip},
        {"PK\x05\x06"s, PackageFormat::Zip},
        {"PK\x07\x08"s, PackageFormat::Zip},
        {"PK00PK\x03\x04"s, PackageFormat::Zip},
        {"MZ\x90\x00"s, PackageFormat::Nsis},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest"s, PackageFormat::Msi},
        {"PK\x03"s, std::nullopt},
        {"PK00PK\x05\x06"s, std::nullopt},
        {"\x7F"
         "ELF"s,
         std::nullopt},
        {"#!/bin/sh\n"s, std::nullopt},
        {"M"s, std::nullopt},
        {""s, std::nullopt},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A"s, std::nullopt},
    };
    for (const auto& c : cases) {
        // The packages hold raw bytes, so they are printed in escaped form to keep a failure's
        // trace readable.
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const auto format = identify_package(c.bytes);
        // An empty optional stands for "must be refused". Every refusal gives the same message,
        // whether the bytes are empty, cut short or of some other kind of file.
        if (c.format) {
            ASSERT_TRUE(format.has_value());
            EXPECT_EQ(*format, *c.format);
        } else {
            ASSERT_FALSE(format.has_value());
            EXPECT_EQ(format.error(),
                      "the update package is not an installer of a known format (a ZIP archive, "
                      "an NSIS installer or an MSI package)");
        }
    }
}

// Covers the ways an entry can point elsewhere: parent steps with either slash, absolute names, a
// drive letter, and links. Links are refused whatever they point to, because an entry after one,
// such as "up/evil.exe" after "up", would be written through it.
TEST(UpdateInstall, ZipExtractionNeverWritesOutsideItsFolder) {
    const std::string installer = "MZ installer";
    const struct {
        std::string_view name;
        std::vector<ZipEntry> entries;  // "{outside}" in a name: an absolute path beside the folder
        std::string_view error;         // empty: extracts
    } cases[] = {
        {"plain files and folders",
         {{"Kestrune_1.1.0_x64-setup.exe", installer},
          {"docs/", "", ZipEntry::Directory},
          {"docs/léame.txt", "hola"}},
         ""},
        {"parent step",
         {{"ok.txt", "x"}, {"../evil.exe", installer}},
         "the update archive has an entry that would land outside its folder: ../evil.exe"},
        {"parent step inside",
         {{"sub/../../evil.exe", installer}},
         "the update archive has an entry that would land outside its folder"},
        {"backslash parent step",
         {{"..\\evil.exe", installer}},
         "the update archive has an entry that would land outside its folder"},
        {"absolute name",
         {{"{outside}/evil.exe", installer}},
         "the update archive has an entry that would land outside its folder"},
        {"absolute backslash name",
         {{"\\evil.exe", installer}},
         "the update archive has an entry that would land outside its folder"},
        {"drive letter",
         {{"C:evil.exe", installer}},
         "the update archive has an entry that would land outside its folder"},
        {"dot step",
         {{"./evil.exe", installer}},
         "the update archive has an entry that would land outside its folder"},
        {"link to the parent",
         {{"up", "..", ZipEntry::Link}, {"up/evil.exe", installer}},
         "the update archive has a link: up"},
        {"absolute link",
         {{"evil.exe", "{outside}/evil.exe", ZipEntry::Link}},
         "the update archive has a link: evil.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        // The target sits two levels below the scratch folder so that an escape stays observable.
        // "../evil.exe" would land in "tmp", which the listing at the end of the loop covers, and
        // not somewhere the test never looks.
        const fs::path folder = scratch.path() / "tmp" / "Kestrune-1.1.0-updater-abc123";
        fs::create_directories(folder);
        // A copy, since the table is const and the absolute path that replaces "{outside}" is
        // known only once this round's scratch folder exists.
        std::vector<ZipEntry> entries = c.entries;
        for (ZipEntry& entry : entries) {
            // Both fields are searched because a link carries its target in its data: the
            // "absolute link" case has "{outside}" there and not in its name.
            for (std::string* text : {&entry.name, &entry.data}) {
                if (auto at = text->find("{outside}"); at != std::string::npos) {
                    // 9 is the length of "{outside}". For "{outside}/evil.exe" the result is the
                    // scratch path followed by "/evil.exe", a file beside "tmp".
                    text->replace(at, 9, scratch.path().string());
                }
            }
        }
        const auto extracted = extract_zip(make_zip(entries), folder);
        if (c.error.empty()) {
            ASSERT_TRUE(extracted.has_value()) << extracted.error();
            // Only the first case has an empty error, so this check names that case's file
            // directly. Another case that extracts would need the same file or a check of its own.
            EXPECT_EQ(testing::update::read_file(folder / "docs" / u8"léame.txt"), "hola");
        } else {
            ASSERT_FALSE(extracted.has_value());
            // A prefix is enough: most cases leave out the entry's name, which the full message
            // adds after a colon, as the "parent step" case shows.
            EXPECT_TRUE(extracted.error().starts_with(c.error)) << extracted.error();
        }
        // Whatever happened, nothing exists beside the folder.
        for (const std::string& path : everything_under(scratch.path())) {
            EXPECT_TRUE(path == "tmp" || path.starts_with("tmp/Kestrune-1.1.0-updater-abc123"))
                << path;
        }
    }
}

// `archive` with the entry named `placeholder` renamed to `stored` (as many bytes), in its local
// header and in the central directory, with the UTF-8 flag set or cleared: names that libzip
// would not write.
std::string with_stored_name(std::string archive, std::string_view placeholder,
                             std::string_view stored, bool utf8_flag) {
    // The name is overwritten in place, so a different length would shift everything after it and
    // break the offsets and lengths the archive records. EXPECT is used because gtest's ASSERT
    // macros only work in functions that return void.
    EXPECT_EQ(placeholder.size(), stored.size());
    // Offsets are counted from the start of each header. The same entry is described twice, in its
    // local header and in the central directory, with its fields at different places; changing
    // only one would leave the two disagreeing.
    const struct {
        std::string_view signature;
        std::size_t flags, name_length, name;
    } headers[] = {{"PK\x03\x04", 6, 26, 30}, {"PK\x01\x02", 8, 28, 46}};
    for (const auto& header : headers) {
        // Goes through every header of one kind, stepping over the four signature bytes each time
        // so that the same header is not found again.
        for (auto at = archive.find(header.signature); at != std::string::npos;
             at = archive.find(header.signature, at + 4)) {
            // The cast matters: where char is signed, a byte of 0x80 or more would become
            // negative, and its sign bits would spoil the length computed below.
            const auto byte = [&](std::size_t offset) {
                return static_cast<unsigned char>(archive[at + offset]);
            };
            // ZIP stores numbers with the low byte first, and << binds tighter than |. The
            // 256-character name used below has the bytes 0 and 1, which give 0 | 1 << 8 = 256.
            const std::size_t length = byte(header.name_length) | byte(header.name_length + 1) << 8;
            // Leaves the other entries alone, and also skips a signature that merely happens to
            // occur inside compressed data.
            if (archive.compare(at + header.name, length, placeholder) != 0) continue;
            archive.replace(at + header.name, length, stored);
            // The UTF-8 flag is bit 11 of a two-byte field, which is bit 3, or 0x08, of its second
            // byte; hence the + 1. The other bits of that byte are kept.
            const auto flag_byte = static_cast<unsigned char>(
                utf8_flag ? byte(header.flags + 1) | 0x08 : byte(header.flags + 1) & ~0x08);
            archive[at + header.flags + 1] = static_cast<char>(flag_byte);
        }
    }
    return archive;
}

// Each name is put into a finished archive byte for byte, then extract_zip must either write it or
// refuse it for the stated reason. What is judged includes the name after decoding: without the
// UTF-8 flag, the byte 0xFD becomes "²", which turns "COM\xFD.exe" into a device name.
TEST(UpdateInstall, EntryNamesAreJudgedAsStoredAndAsWindowsWouldHoldThem) {
    // The limit is on one step of a path and is inclusive: 251 + 4 = 255 characters pass, 252 + 4
    // = 256 do not.
    const std::string step_255 = std::string(251, 'a') + ".exe";
    const std::string step_256 = std::string(252, 'a') + ".exe";
    const struct {
        std::string stored;
        // The flag decides how the bytes are read, so some cases differ mainly in it: "\xC2\x85"
        // is refused as a control character with the flag and also without it.
        bool utf8_flag;
        std::string error;           // after "the update archive has an entry "; empty: extracted
        std::string extracted = {};  // the file it becomes, when not the stored name
    } cases[] = {
        // Bytes libzip would show changed (a NUL as a space, 0x01 as U+263A).
        {"readme.txt\0.exe"s, false, "whose name holds a control character: readme.txt\\u0000.exe"},
        {"a\x01"
         "b.exe",
         true, "whose name holds a control character: a\\u0001b.exe"},
        {"tab\there.exe", false, "whose name holds a control character: tab\\there.exe"},
        {"del\x7F.exe", false, "whose name holds a control character"},
        {"c1\xC2\x85.exe", true, "whose name holds a control character"},
        {"bad\xFF\xFE.exe", true, "whose name is not valid UTF-8 although the entry says it is"},
        // Code page 437 without the flag: "été.exe".
        {"\x82t\x82.exe", false, "", "été.exe"},
        {"léame.txt", true, ""},
        // Without the flag, libzip keeps a name that passes its loose UTF-8 test as it is and
        // reads the rest as code page 437: judged as it would be written.
        {"\xF7\x9D\xBC\xB0.exe", false, "whose name would not be valid UTF-8"},
        {"over\xC0\x80long.exe", false, "whose name would not be valid UTF-8"},
        {"a\xC2\x85.exe", false, "whose name holds a control character"},
        {"COM\xFD.exe", false, "whose name is a device on Windows: COM².exe"},
        // Characters Windows does not allow; the first would split msiexec's command line.
        {R"(a" -qn TRANSFORMS="x.msi)", false,
         R"(whose name holds ", which Windows does not allow in a name: a\" -qn TRANSFORMS=\"x.msi)"},
        {"a<b.exe", false, "whose name holds <, which Windows does not allow in a name"},
        {"a>b.exe", false, "whose name holds >, which Windows does not allow in a name"},
        {"a|b.exe", false, "whose name holds |, which Windows does not allow in a name"},
        {"a?b.exe", false, "whose name holds ?, which Windows does not allow in a name"},
        {"a*b.exe", false, "whose name holds *, which Windows does not allow in a name"},
        {"dir:stream.exe", false, "that would land outside its folder"},
        {"setup.exe.", false, "whose name has a step ending in a dot or a space"},
        {"setup.exe ", false, "whose name has a step ending in a dot or a space"},
        {"docs./setup.exe", false, "whose name has a step ending in a dot or a space"},
        {step_256, false, "whose name has a step longer than 255 characters"},
        {step_255, false, ""},
        // Device names, with any extension or case, as a file or a folder.
        {"CON", false, "whose name is a device on Windows: CON"},
        {"nul.txt", false, "whose name is a device on Windows"},
        {"Aux.tar.gz", false, "whose name is a device on Windows"},
        {"com1.exe", false, "whose name is a device on Windows"},
        {"LPT9", false, "whose name is a device on Windows"},
        {"COM\u00B9.exe", true, "whose name is a device on Windows"},
        {"conout$", false, "whose name is a device on Windows"},
        {"prn/setup.exe", false, "whose name is a device on Windows"},
        {"CONSOLE.exe", false, ""},
        {"COM10.exe", false, ""},
        {"nul_informe.txt", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Same length as the stored name, as with_stored_name requires, and plain ASCII, so libzip
        // writes it unchanged and it can be found again.
        const std::string placeholder(c.stored.size(), 'P');
        // The harmless "first.exe" comes before the entry under test on purpose. If names were
        // judged one by one while extracting, it would already be on disk when the second is
        // refused, and the emptiness check at the end of the loop would fail.
        const std::string archive =
            with_stored_name(make_zip({{"first.exe", "MZ"}, {placeholder, "data"}}), placeholder,
                             c.stored, c.utf8_flag);
        ScratchFolder scratch;
        const auto extracted = extract_zip(archive, scratch.path());
        if (c.error.empty()) {
            ASSERT_TRUE(extracted.has_value()) << extracted.error();
            const std::string name = c.extracted.empty() ? c.stored : c.extracted;
            // Going through u8string tells the path that the bytes are UTF-8. Built from a plain
            // std::string, it would be read in the system's code page on Windows, and "été.exe"
            // might not be found.
            EXPECT_EQ(testing::update::read_file(scratch.path() /
                                                 fs::path(std::u8string(name.begin(), name.end()))),
                      "data");
            continue;
        }
        ASSERT_FALSE(extracted.has_value());
        // The table holds only what follows the common opening words, and often leaves out the
        // name at the end, so the start of the message is compared.
        EXPECT_TRUE(extracted.error().starts_with("the update archive has an entry " + c.error))
            << extracted.error();
        EXPECT_TRUE(fs::is_empty(scratch.path())) << "every name is judged before any is written";
    }
}

#ifndef _WIN32
// Windows names cannot hold a double quote; other systems' folders can.
TEST(UpdateInstall, NoFolderCanChangeTheInstallersCommandLine) {
    ScratchFolder scratch;
    // Placed between quotes on a command line, the first quote in this name would end the path,
    // and "/qn" and "TRANSFORMS=" would be read as switches of their own.
    const fs::path quoted = scratch.path() / R"(tmp" /qn TRANSFORMS="x)";
    fs::create_directories(quoted);
    UpdaterSettings settings = quiet_updater_settings(quoted);
    const auto updater = Updater::create(settings);
    Update release;
    release.version = "1.1.0";
    // One package for each way to an installer path: a bare MSI, a bare NSIS installer, and a ZIP
    // whose installer keeps its own name. All share one parent folder, so each refusal has to
    // clean up before the next round.
    for (const std::string& package :
         {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi"s, "MZ nsis"s, make_zip({{"setup.msi", "msi"}})}) {
        const auto prepared = updater->prepare_installer(release, package);
        // If a command is built after all, its parameters are printed to show what would have been
        // run.
        ASSERT_FALSE(prepared.has_value()) << prepared->command.parameters;
        EXPECT_TRUE(prepared.error().starts_with(
            "the installer's path holds a double quote, which would change its command line: "))
            << prepared.error();
        EXPECT_TRUE(fs::is_empty(quoted)) << "nothing is left behind";
    }
}
#endif

TEST(UpdateInstall, AnArchiveThatExpandsBeyondTheLimitStopsThere) {
    // A few kB of archive for 3 MiB of zeros, in three entries; the limit counts them all.
    const std::string zeros(1 << 20, '\0');
    const std::string archive = make_zip({{"a.bin", zeros}, {"b.bin", zeros}, {"c.exe", zeros}});
    // Shows that the archive's own size says nothing about what it expands to, so the limit has to
    // be applied to the bytes that come out.
    EXPECT_LT(archive.size(), 40'000u);
    ScratchFolder scratch;
    // The three entries add up to exactly 3 << 20 bytes, so this also shows that reaching the
    // limit is allowed and only passing it fails.
    const auto within = extract_zip(archive, scratch.path(), 3 << 20);
    EXPECT_TRUE(within.has_value()) << within.error();

    ScratchFolder beyond_scratch;
    // Two entries take 2,097,152 bytes and leave room for a single one, so the third goes over.
    // Each entry alone is well under the limit; only a total carried from entry to entry can catch
    // this.
    const auto beyond = extract_zip(archive, beyond_scratch.path(), (2 << 20) + 1);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error(), "the update archive expands to more than 2097153 bytes");
    // Adds up what is really on disk, since the error alone would not show whether the third entry
    // had been written in full first. Folders count as zero.
    std::uint64_t written = 0;
    for (const auto& entry : fs::recursive_directory_iterator(beyond_scratch.path()))
        written += entry.is_regular_file() ? entry.file_size() : 0;
    EXPECT_LE(written, (2u << 20) + 1) << "it stops writing at the limit";
    EXPECT_EQ(kMaxExtractedBytes, 256u << 20);
}

// The choice goes by name and not by place in the archive: "A.MSI" wins although "b.exe" is stored
// first, and its capital extension still counts. Only the top level is searched, so
// "sub/setup.exe" is as good as no installer.
TEST(UpdateInstall, ZipPackagesRunTheirFirstInstallerByName) {
    const struct {
        std::string_view name;
        std::vector<ZipEntry> entries;
        std::string_view installer;  // file name; empty: the install fails
        // Tells the check below where to look for the installer's path. Cases that fail never read
        // it, so they leave the default.
        PackageFormat format = PackageFormat::Nsis;
    } cases[] = {
        {"one exe",
         {{"readme.txt", "x"}, {"Kestrune_1.1.0_x64-setup.exe", "MZ"}},
         "Kestrune_1.1.0_x64-setup.exe"},
        {"first by name, any case",
         {{"b.exe", "MZ"}, {"A.MSI", "msi"}},
         "A.MSI",
         PackageFormat::Msi},
        {"only in a subfolder", {{"sub/setup.exe", "MZ"}}, ""},
        {"none", {{"setup.txt", "x"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        UpdaterSettings settings = quiet_updater_settings(scratch.path());
        const auto updater = Updater::create(settings);
        ASSERT_TRUE(updater.has_value());
        Update release;
        release.version = "1.1.0";
        const auto prepared = updater->prepare_installer(release, make_zip(c.entries));
        if (c.installer.empty()) {
            ASSERT_FALSE(prepared.has_value());
            EXPECT_EQ(prepared.error(), "the update archive holds no .exe or .msi installer");
            EXPECT_TRUE(fs::is_empty(scratch.path())) << "the folder is removed again";
            continue;
        }
        ASSERT_TRUE(prepared.has_value()) << prepared.error();
        // msiexec gets the package as its second argument.
        const fs::path started = c.format == PackageFormat::Msi
                                     ? fs::path(prepared->command.arguments.at(1))
                                     : fs::path(prepared->command.program);
        // An installer from an archive keeps the name it had there, unlike a bare package, which
        // is named after the product and version.
        EXPECT_EQ(started, prepared->folder / c.installer);
    }
}

// Two packages of the same version are prepared by the same updater, so their folders can differ
// only in the random ending; a fixed name would make the second collide with the first.
TEST(UpdateInstall, WritesTheInstallerIntoAPrivateFolder) {
    ScratchFolder scratch;
    UpdaterSettings settings = quiet_updater_settings(scratch.path());
    const auto updater = Updater::create(settings);
    ASSERT_TRUE(updater.has_value());
    Update release;
    release.version = "1.1.0";

    const std::string nsis = "MZ nsis";
    const std::string msi = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi"s;
    const auto first = updater->prepare_installer(release, nsis);
    const auto second = updater->prepare_installer(release, msi);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    // The ending is six letters or digits. remove_finished_update_folders recognizes folders by
    // this same shape, so a change to one without the other would leave old folders behind.
    const std::regex folder_name("Kestrune-1\\.1\\.0-updater-[A-Za-z0-9]{6}");
    for (const auto* prepared : {&*first, &*second}) {
        EXPECT_EQ(prepared->folder.parent_path(), scratch.path());
        EXPECT_TRUE(std::regex_match(prepared->folder.filename().string(), folder_name))
            << prepared->folder;
#ifndef _WIN32
        // Windows has no mode bits: the folder inherits the user's private temporary folder's
        // access list.
        EXPECT_EQ(fs::status(prepared->folder).permissions() & fs::perms::all,
                  fs::perms::owner_all);
#endif
    }
    EXPECT_NE(first->folder, second->folder);
    // The file's extension follows from the package's first bytes: "MZ" gives .exe here, and the
    // MSI signature gives .msi below.
    EXPECT_EQ(first->command.program, (first->folder / "Kestrune-1.1.0-installer.exe").string());
    // The installer must be the package byte for byte, with nothing added or converted on the way
    // to disk.
    EXPECT_EQ(testing::update::read_file(first->command.program), nsis);
    EXPECT_EQ(testing::update::read_file(second->folder / "Kestrune-1.1.0-installer.msi"), msi);
}

// Quotes are added only for an empty argument, white space or a double quote. Backslashes are
// doubled only where a quote follows them, including the closing one: a\\"b has two, which become
// four, plus one more to escape the quote, while C:\path\no-space stays as it is.
TEST(UpdateInstall, QuotesArgumentsForWindows) {
    const struct {
        std::string_view argument;
        std::string_view quoted;
    } cases[] = {
        {"--minimizado", "--minimizado"},
        {"", "\"\""},
        {"con espacio", "\"con espacio\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", R"("say \"hi\"")"},
        {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(C:\path\no-space)", R"(C:\path\no-space)"},
        {"ñandú", "ñandú"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
    // A Windows Installer property value escapes a quote by doubling it, not with a backslash, so
    // it needs a function of its own.
    EXPECT_EQ(escape_msi_property(R"(--x "a b")"), R"(--x ""a b"")");
}

// The mode picks the switches in front: Quiet gives /S and Passive /P, both with /R, while BasicUi
// gives neither. Everything after /ARGS is for the launcher, until the extra installer arguments.
TEST(UpdateInstall, NsisCommandLines) {
    const std::string installer =
        R"(C:\Users\ana\AppData\Local\Temp\K\Kestrune-1.1.0-installer.exe)";
    const struct {
        InstallMode mode;
        std::vector<std::string> own;
        // These go at the very end, after the launcher's own arguments. NSIS accepts /D= only as
        // the last parameter, so the order cannot be swapped.
        std::vector<std::string> extra;
        std::string_view parameters;
    } cases[] = {
        {InstallMode::Quiet, {}, {}, "/S /UPDATE /R /ARGS"},
        {InstallMode::Passive, {}, {}, "/P /UPDATE /R /ARGS"},
        {InstallMode::BasicUi, {}, {}, "/UPDATE /ARGS"},
        {InstallMode::Quiet,
         {"--perfil", "Ana María", R"(C:\datos\)"},
         {"/D=C:\\Kestrune"},
         R"(/S /UPDATE /R /ARGS --perfil "Ana María" C:\datos\ /D=C:\Kestrune)"},
        {InstallMode::Quiet,
         {"with \"quote\"", ""},
         {},
         R"(/S /UPDATE /R /ARGS "with \"quote\"" "")"},
    };
    for (const auto& c : cases) {
        const InstallerCommand command = nsis_command(installer, c.mode, c.own, c.extra);
        EXPECT_EQ(command.program, installer);
        EXPECT_EQ(command.parameters, c.parameters);
    }
    // A direct start passes each argument as it is.
    EXPECT_EQ(nsis_command(installer, InstallMode::Quiet, {"Ana María"}, {}).arguments,
              (std::vector<std::string>{"/S", "/UPDATE", "/R", "/ARGS", "Ana María"}));
}

// The mark is read only at the front of the arguments. Of several in a row the last one counts and
// all are dropped: with marks for 1.2.0 and 1.1.0 before "x", own is just "x" and the attempted
// version is 1.1.0. A mark after an ordinary argument stays an ordinary argument.
TEST(UpdateInstall, TheLauncherAnInstallerStartsLearnsWhichVersionItInstalled) {
    const std::string mark(kAttemptedUpdateMark);
    const struct {
        std::string_view name;
        std::vector<std::string> arguments;
        std::vector<std::string> own;
        std::optional<std::string> attempted;
    } cases[] = {
        {"a start by the player", {"--perfil", "a b"}, {"--perfil", "a b"}, std::nullopt},
        {"no arguments", {}, {}, std::nullopt},
        {"by an installer", {mark + "1.1.0", "ñandú", ""}, {"ñandú", ""}, "1.1.0"},
        {"by an installer, nothing else", {mark + "1.1.0"}, {}, "1.1.0"},
        // An older launcher passes the mark it got on; the installer's own comes first.
        {"two marks", {mark + "1.2.0", mark + "1.1.0", "x"}, {"x"}, "1.1.0"},
        {"only in front", {"x", mark + "1.1.0"}, {"x", mark + "1.1.0"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LaunchArguments launch = read_launch_arguments(c.arguments);
        EXPECT_EQ(launch.own, c.own);
        EXPECT_EQ(launch.attempted_update, c.attempted);
    }
    // A round trip: what relaunch_arguments writes, read_launch_arguments must give back
    // unchanged, including the empty argument at the end.
    const std::vector<std::string> own{"--perfil", "Ana María", ""};
    const LaunchArguments relaunched = read_launch_arguments(relaunch_arguments("1.1.0", own));
    EXPECT_EQ(relaunched.own, own);
    EXPECT_EQ(relaunched.attempted_update, "1.1.0");

    // Still older than the version installed: that install did not take.
    EXPECT_TRUE(after_failed_update("1.1.0", "1.0.3"));
    // A leading "v" is accepted, and a pre-release of 1.0.4 still counts as newer than 1.0.3.
    EXPECT_TRUE(after_failed_update("v1.0.4-beta.1", "1.0.3"));
    // Equal versions mean that the update did take, and an attempted version older than the
    // running one is no sign of failure either.
    EXPECT_FALSE(after_failed_update("1.1.0", "1.1.0"));
    EXPECT_FALSE(after_failed_update("1.0.2", "1.0.3"));
    EXPECT_FALSE(after_failed_update(std::nullopt, "1.0.3"));
    // Text that is not a version counts as no attempt, so a damaged mark cannot report a failed
    // update.
    EXPECT_FALSE(after_failed_update("nueva", "1.0.3"));
}

// Both kinds of installer must pass the version mark ahead of the player's own arguments, because
// read_launch_arguments ignores it anywhere else.
TEST(UpdateInstall, EveryInstallerStartsTheLauncherWithTheVersionItInstalls) {
    ScratchFolder scratch;
    UpdaterSettings settings = quiet_updater_settings(scratch.path());
    settings.own_arguments = {"--perfil", "Ana María"};
    const auto updater = Updater::create(settings);
    ASSERT_TRUE(updater.has_value());
    Update release;
    release.version = "1.1.0";
    const auto nsis = updater->prepare_installer(release, "MZ nsis");
    ASSERT_TRUE(nsis.has_value()) << nsis.error();
    EXPECT_TRUE(nsis->command.parameters.ends_with(
        R"(/ARGS --actualizacion-intentada=1.1.0 --perfil "Ana María")"))
        << nsis->command.parameters;
    const auto msi = updater->prepare_installer(release, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi"s);
    ASSERT_TRUE(msi.has_value()) << msi.error();
    // The arguments are escaped twice. Quoting for Windows gives "Ana María"; the property then
    // doubles both quotes. The three quotes at the end are that doubled closing quote and the one
    // that ends the property's value.
    EXPECT_TRUE(msi->command.parameters.ends_with(
        R"(LAUNCHAPPARGS="--actualizacion-intentada=1.1.0 --perfil ""Ana María""")"))
        << msi->command.parameters;
}

TEST(UpdateInstall, FinishedUpdateFoldersAreRemovedAndNothingElse) {
    ScratchFolder scratch;
    const fs::path parent = scratch.path();
    // Every folder gets a file, so removal has to work on folders that are not empty, and a folder
    // that should stay can be checked for its contents as well.
    const auto folder_with_file = [&](const std::string& name) {
        fs::create_directories(parent / name);
        std::ofstream(parent / name / "Kestrune-1.1.0-installer.exe") << "MZ";
    };
    // The second name has a hyphen inside its version, so the version cannot be taken to end at
    // the first hyphen after the product name.
    const std::vector<std::string> finished = {"Kestrune-1.1.0-updater-Ab3dE9",
                                               "Kestrune-1.2.0-beta.1-updater-000000"};
    // Each name misses the pattern in one way: an ending of five characters, an underscore in it,
    // no version, another product, an ending of seven characters, and a product name that only
    // begins with "Kestrune".
    const std::vector<std::string> others = {
        "Kestrune-1.1.0-updater-Ab3dE",   "Kestrune-1.1.0-updater-Ab3d_9",
        "Kestrune-updater-Ab3dE9",        "Otro-1.1.0-updater-Ab3dE9",
        "Kestrune-1.1.0-updater-Ab3dE9x", "KestruneX-1.1.0-updater-Ab3dE9"};
    for (const auto& name : finished)
        folder_with_file(name);
    for (const auto& name : others)
        folder_with_file(name);
    // The name fits the pattern exactly, so only its being a file can save it.
    std::ofstream(parent / "Kestrune-1.3.0-updater-Zz9999") << "a file, not a folder";
    // A link named like one is not followed: what it points to is not ours.
    folder_with_file("destino");
    std::error_code no_links;  // Windows may not let this user make one
    // If the link cannot be made, the error is swallowed and the final check on "destino" still
    // holds, though it then proves less.
    fs::create_directory_symlink(parent / "destino", parent / "Kestrune-1.4.0-updater-Link00",
                                 no_links);

    remove_finished_update_folders(parent, "Kestrune");
    for (const auto& name : finished)
        EXPECT_FALSE(fs::exists(parent / name)) << name;
    // Looks for the file and not just the folder, since a folder that was emptied but left in
    // place would be damage too.
    for (const auto& name : others)
        EXPECT_TRUE(fs::exists(parent / name / "Kestrune-1.1.0-installer.exe")) << name;
    EXPECT_TRUE(fs::is_regular_file(parent / "Kestrune-1.3.0-updater-Zz9999"));
    EXPECT_TRUE(fs::exists(parent / "destino" / "Kestrune-1.1.0-installer.exe"));
}

#ifdef _WIN32
TEST(UpdateInstall, AnUpdateFolderWhoseInstallerIsStillInUseStays) {
    ScratchFolder scratch;
    const fs::path folder = scratch.path() / "Kestrune-1.1.0-updater-Ab3dE9";
    fs::create_directories(folder);
    // Opened as a running program's file is: nobody may delete it meanwhile.
    const HANDLE running =
        CreateFileW((folder / "Kestrune-1.1.0-installer.exe").c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Without an open handle nothing would hold the file, and the rest of the test would say
    // nothing about files in use.
    ASSERT_NE(running, INVALID_HANDLE_VALUE);
    // The handle shares reading but not deletion, so Windows refuses to delete the file. The call
    // must put up with that and leave the installer where it is.
    remove_finished_update_folders(scratch.path(), "Kestrune");
    EXPECT_TRUE(fs::exists(folder / "Kestrune-1.1.0-installer.exe"));
    // Has to come before the second call: the same folder, untouched in between, can be removed
    // only once the handle is gone.
    CloseHandle(running);
    remove_finished_update_folders(scratch.path(), "Kestrune");
    EXPECT_FALSE(fs::exists(folder)) << "removed at the next start, once it has ended";
}
#endif

// The program's quoted path counts towards the limit as well as the parameters, so a longer
// temporary folder leaves less room for the launcher's arguments.
TEST(UpdateInstall, AnNsisCommandLineTheInstallerWouldCutIsRefused) {
    const std::string installer = R"(C:\Temp\Kestrune-1.1.0-installer.exe)";  // 36 characters
    // The quoted path, a space and "/S /UPDATE /R /ARGS " take 38 + 1 + 20 = 59 of the 1,023.
    const auto overflow = [&](std::vector<std::string> own) {
        return nsis_command_line_overflow(nsis_command(installer, InstallMode::Quiet, own, {}));
    };
    // 59 + 964 = 1,023 characters just fit; one more, on the next line, makes 1,024 and is
    // refused.
    EXPECT_EQ(overflow({std::string(964, 'a')}), std::nullopt);
    EXPECT_NE(overflow({std::string(965, 'a')}), std::nullopt);
    // Characters, not bytes: a two-byte "ñ" counts one, a character past U+FFFF two.
    std::string enes;
    for (int i = 0; i < 964; ++i)
        enes += "\u00f1";
    // These 964 letters take 1,928 bytes in UTF-8, so counting bytes would refuse a command line
    // that fits.
    EXPECT_EQ(overflow({enes}), std::nullopt);
    // The emoji is a surrogate pair in UTF-16: 963 + 2 = 965 units, one too many, although it is
    // only 964 code points.
    EXPECT_NE(overflow({std::string(963, 'a') + "\U0001F600"}), std::nullopt);
    EXPECT_EQ(overflow({std::string(1100, 'a')}),
              "the launcher's arguments are too long for the installer, which would cut them: its "
              "command line would take 1159 characters, and it reads at most 1023");

    // The updater refuses before it writes or starts anything.
    ScratchFolder scratch;
    UpdaterSettings settings = quiet_updater_settings(scratch.path());
    // Far over the limit, so the refusal does not depend on how long the scratch folder's path
    // happens to be on this machine.
    settings.own_arguments = {std::string(30'000, 'a')};
    const auto updater = Updater::create(settings);
    Update release;
    release.version = "1.1.0";
    const auto prepared = updater->prepare_installer(release, "MZ nsis");
    ASSERT_FALSE(prepared.has_value());
    EXPECT_TRUE(prepared.error().starts_with("the launcher's arguments are too long"));
    EXPECT_TRUE(fs::is_empty(scratch.path())) << "nothing is left behind";
}

// The mode selects /quiet, /passive or /qb+, and the rest of the line keeps its shape.
// LAUNCHAPPARGS is written even when there are no arguments, with an empty value.
TEST(UpdateInstall, MsiCommandLines) {
    const std::string package = R"(C:\Users\ana\AppData\Local\Temp\K\Kestrune-1.1.0-installer.msi)";
    const struct {
        // With a system root, msiexec is started by its full path under System32; without one,
        // only its bare name is left, to be looked up by the system.
        std::optional<std::string> system_root;
        InstallMode mode;
        std::vector<std::string> own;
        std::string_view program;
        std::string parameters;
    } cases[] = {
        {R"(C:\Windows)",
         InstallMode::Quiet,
         {},
         R"(C:\Windows\System32\msiexec.exe)",
         "/i \"" + package + "\" /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
        {std::nullopt,
         InstallMode::Passive,
         {},
         "msiexec.exe",
         "/i \"" + package + "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
        {std::nullopt,
         InstallMode::BasicUi,
         {"--perfil", "Ana \"la\" María"},
         "msiexec.exe",
         "/i \"" + package +
             R"(" /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--perfil ""Ana \""la\"" María""")"},
    };
    for (const auto& c : cases) {
        // The last case goes through both escapes. Windows quoting turns Ana "la" María into "Ana
        // \"la\" María"; doubling every quote for the property then gives ""Ana \""la\"" María"",
        // and the backslashes stay single.
        const InstallerCommand command = msi_command(package, c.mode, c.own, {}, c.system_root);
        EXPECT_EQ(command.program, c.program);
        EXPECT_EQ(command.parameters, c.parameters);
    }
}

}  // namespace
}  // namespace kestrune::app::update
