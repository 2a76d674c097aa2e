/*
 * Runs load_settings and save_settings on a real folder and checks what is on disk afterwards,
 * often byte for byte. A test usually puts raw bytes in place, loads them, changes a field, saves,
 * and then compares the file text, its mode and the folder listing. The listing counts as much as
 * the content, because a leftover temporary or an unwanted kept copy shows up only there. One fake
 * key protector serves the loads and saves of a test, so that a key sealed by a save can be opened
 * by the next load. Failures are provoked for real, with FIFOs, links, a file size limit and
 * killed child processes.
 */
#include "settings/settings_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "platform/fake/fake_key_protector.h"
#include "settings/settings_json.h"
#include "support/file_size_limit.h"
#include "support/system_text.h"
#include "support/temp_dir.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;

// Binary mode and an explicit length put the bytes on disk as they are, embedded NULs included.
// The parent folder must exist already, since a failed open is not reported here.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives nullopt, while an empty one gives an empty string, so the two
// stay distinguishable in the checks.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory iteration has no defined order, so the names are sorted to be comparable with a
// literal list. Dot files are listed too, which is how a leftover temporary would be noticed.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest builds a new fixture object for each test, so no test sees the folder or the
// protector state of another.
class SettingsFile : public ::testing::Test {
protected:
    // Two levels below the temporary root, and neither level is created here: a first load has to
    // make both. The relative link "../../dotfiles" in a later test depends on this depth.
    fs::path data_dir() const { return temp_.path() / "share" / "com.murenta.app"; }
    fs::path file() const { return data_dir() / "settings.json"; }
    // Creates the folder first because a test may call this before any load or save. Opening the
    // stream truncates, so a second call replaces the content but keeps the mode of an existing
    // file.
    void put(std::string_view bytes) {
        fs::create_directories(data_dir());
        write_file(file(), bytes);
    }

    murenta::testing::TempDir temp_;
    murenta::testing::FakeKeyProtector protector_;
};

TEST_F(SettingsFile, FirstLoadCreatesTheFolderButNoFile) {
    EXPECT_EQ(load_settings(data_dir(), protector_), Settings{});
    EXPECT_TRUE(fs::is_directory(data_dir()));
    // The mask drops the set-id and sticky bits, which leaves the plain mode to compare with 0700.
    // An ordinary directory creation under a common umask would leave group and others with
    // access.
    EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsFile, MalformedFilesGiveTheDefaultsAndStayUntouched) {
    // Several cases hold a good field next to the bad one, such as language "en" beside a micGain
    // of the wrong type. The result must still equal the defaults, so a failed read may not hand
    // over the fields it had already taken. The long array has ten elements for nine fields, and
    // 1e400 is beyond the range of a double.
    const std::string cases[] = {
        "",
        "\xEF\xBB\xBF{\"micGain\": 2}",
        "{\"language\": \"en\", \"theme\": \"\xFF\"}",
        "{\"micGain\": 2} x",
        "{\"micGain\": 2}{}",
        "{\"micGain\": 2, \"language\": \"en\"",  // cut short
        "\"en\"",
        "2",
        "true",
        "null",
        "{\"language\": \"en\", \"micGain\": \"2\"}",
        "{\"language\": \"en\", \"soundFeedback\": 1}",
        "{\"language\": \"en\", \"shortcut\": null}",
        "{\"language\": \"en\", \"cloudStt\": {\"keys\": [{\"label\": 3}]}}",
        "[\"en\", 2, \"light\", \"toggle\", 0.5, false, {}, true, {}, 1]",
        "{\"micGain\": 1e400}",
    };
    for (const auto& bytes : cases) {
        put(bytes);
        EXPECT_EQ(load_settings(data_dir(), protector_), Settings{}) << bytes;
        EXPECT_EQ(read_file(file()), bytes);
        // Loading alone makes no copy of the bad file; that happens only at a save.
        EXPECT_EQ(entries(data_dir()), std::vector<std::string>{"settings.json"});
    }
    // The last case left a regular file under this name, which has to go before a folder can take
    // it.
    fs::remove(file());
    fs::create_directory(file());  // unreadable as a file
    EXPECT_EQ(load_settings(data_dir(), protector_), Settings{});
}

// The kept copies of unreadable files, oldest name first.
std::vector<std::string> kept_copies(const fs::path& dir) {
    // The names come from entries already sorted, and filtering keeps that order.
    std::vector<std::string> names;
    for (const auto& name : entries(dir))
        if (name.starts_with("settings.json.unreadable-")) names.push_back(name);
    return names;
}

// All rounds share one folder. Each one overwrites the good settings.json of the round before with
// new broken bytes, so the copies pile up and a clash of names between them would be noticed.
TEST_F(SettingsFile, TheFirstSaveKeepsAnUnreadableFileBesideIt) {
    const std::string cases[] = {
        // one stray character
        R"({"onboardingDone": true, "shortcut": {"key": "KeyM"},, "language": "en"})",
        // a field of the wrong type
        R"({"onboardingDone": true, "micGain": "2", "cloudStt": {"keys": [{"id": "k1", "apiKey": "murenta-protected:v1:x"}]}})",
        // cut short
        R"({"onboardingDone": true, "language": "e)",
    };
    for (const auto& bytes : cases) {
        // The mode is widened to 0644 after the write in each round, since the previous save left
        // the file owner-only. The copy's 0600 checked further down must therefore come from the
        // save and not from the original file.
        put(bytes);
        ::chmod(file().c_str(), 0644);
        Settings settings = load_settings(data_dir(), protector_);
        EXPECT_EQ(settings, Settings{}) << bytes;
        settings.theme = "light";
        ASSERT_TRUE(save_settings(data_dir(), settings, protector_)) << bytes;
        EXPECT_EQ(load_settings(data_dir(), protector_).theme, "light");
        // Later saves replace a readable file and keep nothing more.
        ASSERT_TRUE(save_settings(data_dir(), settings, protector_));
    }
    // Every copy kept, none overwritten, each with its own bytes, owner-only.
    const auto copies = kept_copies(data_dir());
    // Three rounds with two saves each make six saves but only three copies, because the second
    // save of a round finds a readable file.
    ASSERT_EQ(copies.size(), std::size(cases));
    std::vector<std::string> kept_bytes;
    for (const auto& name : copies) {
        kept_bytes.push_back(read_file(data_dir() / name).value());
        EXPECT_EQ(fs::status(data_dir() / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    std::vector<std::string> expected(std::begin(cases), std::end(cases));
    // The order of the copies' names need not follow the order of the cases, so both lists are
    // sorted and compared by content alone.
    std::sort(kept_bytes.begin(), kept_bytes.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept_bytes, expected);
}

TEST_F(SettingsFile, NothingIsKeptOfAMissingOrEmptyFile) {
    Settings settings;
    settings.language = "en";
    // The data folder does not exist yet, so this save has to create it as well.
    ASSERT_TRUE(save_settings(data_dir(), settings, protector_));
    // An empty file counts as malformed when loaded, but it has no bytes worth keeping, so the
    // save replaces it without a copy.
    put("");
    ASSERT_TRUE(save_settings(data_dir(), settings, protector_));
    EXPECT_EQ(entries(data_dir()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, SaveWritesTheExactFileWithOwnerOnlyMode) {
    put("{\"micGain\": 2, \"stale\": true}");
    // The unknown member "stale" does not make the load fail. It has no place in Settings, so the
    // next save, which writes from the record alone, drops it.
    Settings settings = load_settings(data_dir(), protector_);
    EXPECT_EQ(settings.mic_gain, 2.0f);
    // 1.0 is the default gain, so after this change the record equals Settings{} and the expected
    // text can be built from the defaults.
    settings.mic_gain = 1.0f;
    ASSERT_TRUE(save_settings(data_dir(), settings, protector_));
    EXPECT_EQ(read_file(file()), settings_file_text(Settings{}, protector_).value());  // "stale" is gone
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries(data_dir()), std::vector<std::string>{"settings.json"});  // no temporary left
    EXPECT_EQ(load_settings(data_dir(), protector_), Settings{});
}

TEST_F(SettingsFile, ProtectedKeyRoundTrip) {
    Settings settings;
    CloudKey key;
    key.id = "k1";
    key.api_key = "sk-round-trip";
    settings.cloud_stt.keys = {key};
    ASSERT_TRUE(save_settings(data_dir(), settings, protector_));
    const std::string text = read_file(file()).value();
    EXPECT_EQ(text.find("sk-round-trip"), std::string::npos);
    // The space after the colon belongs to the indented file form; the compact form has none.
    EXPECT_NE(text.find("\"apiKey\": \"murenta-protected:v1:"), std::string::npos);
    EXPECT_EQ(load_settings(data_dir(), protector_), settings);
}

TEST_F(SettingsFile, LegacyClearKeyIsReadAndProtectedAtTheNextSave) {
    // The key lacks the "murenta-protected:v1:" prefix, so the load takes it as clear text.
    put(R"({"cloudStt": {"keys": [{"id": "k1", "apiKey": "sk-legacy"}], "activeKeyId": "k1"}})");
    Settings settings = load_settings(data_dir(), protector_);
    ASSERT_EQ(settings.cloud_stt.keys.size(), 1u);
    EXPECT_EQ(settings.cloud_stt.keys[0].api_key, "sk-legacy");
    // No call at all shows that the load tells a clear key from a sealed one by its text, without
    // trying the protector first.
    EXPECT_EQ(protector_.unprotect_calls(), 0);
    // Nothing was changed in between: saving by itself turns the clear key into a sealed one.
    ASSERT_TRUE(save_settings(data_dir(), settings, protector_));
    const std::string text = read_file(file()).value();
    EXPECT_EQ(text.find("sk-legacy"), std::string::npos);
    EXPECT_EQ(load_settings(data_dir(), protector_).cloud_stt.keys[0].api_key, "sk-legacy");
}

TEST_F(SettingsFile, KeyThatCannotBeOpenedIsKeptAsItWas) {
    // A protector made for another name seals a key that protector_ cannot open, as with a file
    // brought over from a different account.
    murenta::testing::FakeKeyProtector other_user("other");
    const std::string sealed = other_user.protect("sk-elsewhere").value();
    // The raw string is cut in two around the sealed text. The second key is in clear, so one save
    // has to carry the first entry over unchanged and seal the second.
    put(R"({"cloudStt": {"keys": [{"id": "k1", "apiKey": ")" + sealed + R"("}, {"id": "k2", "apiKey": "sk-new"}]}})");
    Settings settings = load_settings(data_dir(), protector_);
    ASSERT_EQ(settings.cloud_stt.keys.size(), 2u);
    EXPECT_EQ(settings.cloud_stt.keys[0].api_key, "");  // counts as empty for transcription
    // The sealed text is held apart from api_key, so the save can write it back verbatim. Without
    // it, changing only the language would wipe a key that its owner could still open.
    EXPECT_EQ(settings.cloud_stt.keys[0].sealed_api_key, sealed);
    EXPECT_EQ(compact_json(settings).find(sealed), std::string::npos);
    settings.language = "en";
    ASSERT_TRUE(save_settings(data_dir(), settings, protector_));
    const std::string text = read_file(file()).value();
    EXPECT_NE(text.find("\"apiKey\": \"" + sealed + "\""), std::string::npos);
    EXPECT_EQ(text.find("sk-new"), std::string::npos);
    EXPECT_EQ(other_user.unprotect(sealed).value(), "sk-elsewhere");
}

TEST_F(SettingsFile, FailedProtectionWritesNothing) {
    put("{\"language\": \"en\"}");
    Settings settings;
    settings.cloud_stt.keys = {CloudKey{}};
    settings.cloud_stt.keys[0].api_key = "sk-1";
    // The protector's message must reach the caller of save_settings unchanged.
    protector_.fail_protect_with("não foi possível proteger a chave de API: sem acesso");
    const auto saved = save_settings(data_dir(), settings, protector_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "não foi possível proteger a chave de API: sem acesso");
    // The old bytes survive because a failed protection ends the save before settings.json is
    // replaced.
    EXPECT_EQ(read_file(file()), "{\"language\": \"en\"}");
}

TEST_F(SettingsFile, FailingSaveReturnsTheSystemTextAndKeepsTheOldFile) {
    Settings changed;
    changed.language = "en";

    // settings.json is a folder: the rename over it fails.
    fs::create_directories(file());
    // The entry inside shows that the failed save did not empty or remove the folder in its way.
    write_file(file() / "inside", "kept");
    auto saved = save_settings(data_dir(), changed, protector_);
    ASSERT_FALSE(saved);
    // Renaming a file onto a folder fails with EISDIR. A folder in the way is thus reported with
    // the system's text, unlike a FIFO behind a link, which gets a message of its own.
    EXPECT_EQ(saved.error(), testing::system_error_text(EISDIR));
    EXPECT_EQ(read_file(file() / "inside"), "kept");
    // The temporary has to be removed when the rename fails, or it would be listed here.
    EXPECT_EQ(entries(data_dir()), std::vector<std::string>{"settings.json"});

    // The data directory's parent is a regular file.
    write_file(temp_.path() / "plain", "x");
    saved = save_settings(temp_.path() / "plain" / "com.murenta.app", changed, protector_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), testing::system_error_text(ENOTDIR));
}

TEST_F(SettingsFile, FullDiskLeavesTheOldFileWhole) {
    const std::string old_text = "{\"language\": \"es\", \"micGain\": 3}";
    put(old_text);
    Settings changed;
    // The baseUrl line of one key takes 47 bytes, so forty keys need 1880 bytes for that line
    // alone, well over 1024.
    changed.cloud_stt.keys.assign(40, CloudKey{});  // far more than the limit below

    // The lambda ends the life of the limit object once the save has returned, so the checks below
    // run without it.
    const auto saved = [&] {
        const testing::FileSizeLimit full_disk(1024);
        return save_settings(data_dir(), changed, protector_);
    }();

    ASSERT_FALSE(saved);
    // A write beyond a file size limit fails with EFBIG, which stands in here for the error of a
    // full disk.
    EXPECT_EQ(saved.error(), testing::system_error_text(EFBIG));
    EXPECT_EQ(read_file(file()), old_text);
    EXPECT_EQ(entries(data_dir()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(load_settings(data_dir(), protector_).language, "es");
}

TEST_F(SettingsFile, AnExponentWithASignKeepsTheFile) {
    // The "-0" here is an exponent and not a negative zero. If the file were rejected over it, the
    // language would fall back to "pt".
    put("{\"micGain\": 2e-0, \"language\": \"en\"}");
    const Settings settings = load_settings(data_dir(), protector_);
    EXPECT_EQ(settings.mic_gain, 2.0f);
    EXPECT_EQ(settings.language, "en");
}

// Only a regular file of a sane size is read: a FIFO blocked the start for
// ever, and a link to an endless device ate the memory.
TEST_F(SettingsFile, WhatIsNoRegularFileOrTooLargeGivesTheDefaultsUntouched) {
    fs::create_directories(data_dir());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_EQ(load_settings(data_dir(), protector_), Settings{});
    // The load must leave the FIFO in place and not put a regular file there.
    EXPECT_EQ(fs::status(file()).type(), fs::file_type::fifo);
    fs::remove(file());

    // Devices like these report a size of 0, so a limit on the reported size would let them
    // through. The type of what the link leads to has to be checked as well.
    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
        fs::create_symlink(device, file());
        EXPECT_EQ(load_settings(data_dir(), protector_), Settings{}) << device;
        EXPECT_TRUE(fs::is_symlink(file()));
        fs::remove(file());
    }

    // Valid JSON, but padded past any real settings file.
    const std::string padded = "{\"language\": \"en\"}" + std::string(5 * 1024 * 1024, ' ');
    // The text is 18 bytes and the padding 5242880, together 5242898. Trailing spaces are legal in
    // JSON, so only the size can be the reason for the defaults.
    put(padded);
    EXPECT_EQ(load_settings(data_dir(), protector_), Settings{});
    EXPECT_EQ(fs::file_size(file()), padded.size());

    // A link to a regular file is followed.
    const fs::path elsewhere = temp_.path() / "real.json";
    write_file(elsewhere, "{\"language\": \"en\"}");
    // The padded file must go first, because creating a link fails when the name is taken.
    fs::remove(file());
    fs::create_symlink(elsewhere, file());
    EXPECT_EQ(load_settings(data_dir(), protector_).language, "en");
}

TEST_F(SettingsFile, BytesAfterANulMakeTheFileMalformed) {
    using namespace std::string_view_literals;
    // The sv suffix keeps all 26 bytes: 17 of JSON, the NUL and 8 more. A plain C string would end
    // after the first 17, which are valid by themselves, and the test would prove nothing.
    const auto bytes = "{\"language\":\"en\"}\0{\"x\": 1}"sv;
    put(bytes);
    EXPECT_EQ(load_settings(data_dir(), protector_), Settings{});
    EXPECT_EQ(read_file(file()), std::string(bytes));
}

// A settings.json kept elsewhere and linked in (as dotfile managers do) is
// written where the chain of links ends, and the links stay; a relative link
// is read from the folder that holds it.
TEST_F(SettingsFile, ASaveThroughALinkWritesTheLinkedFileAndKeepsTheLink) {
    const fs::path dotfiles = temp_.path() / "dotfiles";
    const fs::path elsewhere = temp_.path() / "elsewhere";
    // How the save of a case must end; the switch below holds the checks for each outcome.
    enum class Ends { written, refused_not_regular, missing_folder, loop };
    // From share/com.murenta.app, "../../dotfiles" climbs to the temporary root. The second link
    // of the chain sits in elsewhere, so one step up is enough. Resolved from the data folder
    // instead, it would point to share/dotfiles, which does not exist.
    const struct {
        const char* name;
        // settings.json's link, then further links: {where, what it holds}.
        std::vector<std::pair<fs::path, fs::path>> links;
        fs::path file;  // where the settings end up, or what stays untouched
        bool file_exists;
        Ends ends;
    } cases[] = {
        {"an absolute link", {{file(), dotfiles / "murenta.json"}}, dotfiles / "murenta.json", true, Ends::written},
        {"a relative link", {{file(), "../../dotfiles/murenta.json"}}, dotfiles / "murenta.json", true, Ends::written},
        {"a chain whose second link is relative to its own folder",
         {{file(), elsewhere / "current.json"}, {elsewhere / "current.json", "../dotfiles/murenta.json"}},
         dotfiles / "murenta.json", true, Ends::written},
        {"a dangling link into a folder that exists", {{file(), dotfiles / "murenta.json"}}, dotfiles / "murenta.json",
         false, Ends::written},
        {"a dangling link into a folder that does not", {{file(), temp_.path() / "gone" / "murenta.json"}},
         temp_.path() / "gone" / "murenta.json", false, Ends::missing_folder},
        {"a link to a FIFO", {{file(), dotfiles / "fifo"}}, dotfiles / "fifo", true, Ends::refused_not_regular},
        {"a loop of links", {{file(), elsewhere / "a"}, {elsewhere / "a", "b"}, {elsewhere / "b", "a"}},
         elsewhere / "a", false, Ends::loop},
    };
    Settings changed;
    changed.language = "en";
    changed.theme = "light";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folders start empty for each case, since a link left by the previous one would make
        // create_symlink throw. "gone" is not among them because it must never come to exist.
        for (const fs::path& folder : {data_dir(), dotfiles, elsewhere}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        // The FIFO is made under its real name before the links, as write_file would create a
        // regular file there.
        if (c.ends == Ends::refused_not_regular) {
            ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0);
        } else if (c.file_exists) {
            write_file(c.file, "{\"language\": \"es\"}");
        }
        // create_symlink takes the target first and the link second. A target need not exist,
        // which is what allows the dangling links and the loop.
        for (const auto& [where, what] : c.links) fs::create_symlink(what, where);
        if (c.ends == Ends::written && c.file_exists) {
            // Shows before the save that the links really lead to the file; otherwise the load
            // would give the default "pt".
            EXPECT_EQ(load_settings(data_dir(), protector_).language, "es");
        }

        const auto saved = save_settings(data_dir(), changed, protector_);

        for (const auto& [where, what] : c.links) {
            EXPECT_TRUE(fs::is_symlink(where)) << where;
            // read_symlink returns the stored text unresolved, so a relative link must still be
            // relative after the save.
            EXPECT_EQ(fs::read_symlink(where), what) << where;
        }
        EXPECT_EQ(entries(data_dir()), std::vector<std::string>{"settings.json"});
        switch (c.ends) {
            case Ends::written: {
                ASSERT_TRUE(saved) << saved.error();
                EXPECT_EQ(read_file(c.file), settings_file_text(changed, protector_).value());
                // The folder at the end of the chain must hold the settings and nothing else, so
                // no temporary may stay there either.
                EXPECT_EQ(entries(c.file.parent_path()), std::vector<std::string>{c.file.filename().string()});
                EXPECT_EQ(load_settings(data_dir(), protector_), changed);
                break;
            }
            case Ends::refused_not_regular:
                ASSERT_FALSE(saved);
                EXPECT_EQ(saved.error(), "settings.json não é um arquivo comum");
                // The type is read without following links. A plain rename over the FIFO would
                // have succeeded and replaced it.
                EXPECT_EQ(fs::symlink_status(c.file).type(), fs::file_type::fifo);
                EXPECT_EQ(entries(dotfiles), std::vector<std::string>{"fifo"});
                break;
            case Ends::missing_folder:
                ASSERT_FALSE(saved);
                EXPECT_EQ(saved.error(), testing::system_error_text(ENOENT));
                // A save creates a missing data folder, but not a missing folder that a link
                // points into.
                EXPECT_FALSE(fs::exists(c.file.parent_path()));
                break;
            case Ends::loop:
                ASSERT_FALSE(saved);
                EXPECT_EQ(saved.error(), testing::system_error_text(ELOOP));
                EXPECT_EQ(entries(elsewhere), (std::vector<std::string>{"a", "b"}));
                break;
        }
    }
}

// A save killed between creating its temporary file and the rename leaves
// that file behind; the next save removes every such file.
TEST_F(SettingsFile, TheNextSaveSweepsTemporariesOfKilledSaves) {
    Settings changed;
    changed.language = "en";
    // Thirty keys lengthen each write, which gives a kill more chance to land in the middle of
    // one.
    changed.cloud_stt.keys.assign(30, CloudKey{});
    ASSERT_TRUE(save_settings(data_dir(), changed, protector_));
    // A leftover made by hand, so there is at least one to sweep even if no kill below lands
    // between the creation and the rename.
    write_file(data_dir() / ".settings.json.Ab3xQz", "{\"cut");
    // The delay before the kill varies between 200 and 3199 microseconds, so that the kills hit
    // different stages of a save: round 0 waits 200, round 7 waits 2979 and round 8 is back at
    // 376.
    for (int i = 0; i < 60; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it cannot run the checks or the fixture's
            // teardown a second time. Only the SIGKILL ends it.
            for (;;) (void)save_settings(data_dir(), changed, protector_);
        }
        ::usleep(static_cast<useconds_t>(200 + (i * 397) % 3000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child has been waited for, so nothing writes any more. A file cut short would load
        // as the defaults and give "pt".
        EXPECT_EQ(load_settings(data_dir(), protector_).language, "en") << "the file is never cut short";
    }
    // Names that are not our temporaries stay.
    write_file(data_dir() / ".settings.json.bak", "mine");
    // The first name has the right start but a suffix of three characters, the second has the
    // pattern only in its middle. The sweep must match the whole name, or it would delete files of
    // the user.
    write_file(data_dir() / "notes.settings.json.Ab3xQz", "mine");
    ASSERT_TRUE(save_settings(data_dir(), changed, protector_));
    EXPECT_EQ(entries(data_dir()), (std::vector<std::string>{".settings.json.bak", "notes.settings.json.Ab3xQz",
                                                             "settings.json"}));
}

}  // namespace
}  // namespace murenta
