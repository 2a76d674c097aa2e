// The program against what a user's own data can hold: a dictionary far
// larger than the model can use, and a cloud key that another user's secret
// protects. Each on the real program, dictating through the real shortcut.
#include <sqlite3.h>

#include <cmath>

#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

// Adds `words` to the running program's dictionary through SQLite itself, as
// the sqlite3 tool would, in one transaction.
void add_words(const UserHome& home, const std::vector<std::string>& words) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home.data_dir() / "murenta.db").c_str(), &db), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(db, sqlite3_close);
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO dictionary (word, created_at) VALUES (?, '2026-12-16 12:00:00')", -1,
                                 &insert, nullptr),
              SQLITE_OK);
    for (const auto& word : words) {
        sqlite3_bind_text(insert, 1, word.data(), static_cast<int>(word.size()), SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

class Dictating : public EndToEnd {
protected:
    // One push-to-talk dictation of `wav`; the paste it made (the n-th).
    std::optional<PasteTarget::Paste> dictate(PageInspector& page, PasteTarget& target, const fs::path& wav,
                                              std::size_t number) {
        page.evaluate("(window.__e2eEvents.length = 0, true)");
        keys("keydown ctrl+alt+space");
        if (!wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
            return std::nullopt;
        play(wav);
        keys("keyup ctrl+alt+space");
        auto paste = target.wait_for_paste(number, 120s);
        wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["visible"] == false; });
        return paste;
    }
};

TEST_F(Dictating, AHugeDictionaryNeitherCrashesNorSlowsTheDictation) {
    const UserHome home = make_home(desktop(), "dictionary");
    install_model(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());

    // Warm: the first dictation loads the model.
    ASSERT_TRUE(dictate(page, target, wav, 1)) << program.log();
    const auto plain = dictate(page, target, wav, 2);
    ASSERT_TRUE(plain) << program.log();
    EXPECT_EQ(plain->text, kPlainText);

    // "Murenta" and a 10 MB word after it: the word is left out of the prompt,
    // "Murenta" still reaches the model, and later dictations work too.
    value_of(page, "add_dictionary_word", {{"word", "Murenta"}});
    ASSERT_NO_FATAL_FAILURE(add_words(home, {std::string(10'000'000, 'z')}));
    for (std::size_t number : {3u, 4u}) {
        const auto paste = dictate(page, target, wav, number);
        ASSERT_TRUE(paste) << "dictation " << number << " after the 10 MB word: " << program.log().substr(0, 4000);
        EXPECT_EQ(paste->text, kDictionaryText);
    }

    // 10,000 words more: "Murenta" sorts first and lies outside the part of
    // the dictionary that the model keeps.
    std::vector<std::string> many;
    for (int i = 0; i < 10'000; ++i) many.push_back("palavra" + std::to_string(100'000 + i));
    ASSERT_NO_FATAL_FAILURE(add_words(home, many));
    const auto with_many = dictate(page, target, wav, 5);
    ASSERT_TRUE(with_many) << program.log().substr(0, 4000);
    EXPECT_EQ(with_many->text, kPlainText);
    EXPECT_EQ(value_of(page, "get_dictionary").size(), 10'002u);  // stored as they were

    const auto ms = [&](std::size_t n) {
        return std::to_string(std::lround(recognition_seconds(program.log(), n).value_or(-1) * 1000)) + " ms";
    };
    figure("recognition without a dictionary: " + ms(2) + "; with \"Murenta\" and a 10 MB word: " + ms(3) + ", " +
           ms(4) + "; with 10,000 words more: " + ms(5));
}

TEST_F(Dictating, AKeyThatCannotBeOpenedIsToldApartFromAnEmptyOne) {
    const UserHome home = make_home(desktop(), "sealed-key");
    install_model(home);
    // Sealed by another user's secret: well formed, but no secret here opens it.
    const std::string sealed = "murenta-protected:v1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v";
    fs::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "settings.json") << json{
        {"onboardingDone", true},
        {"cloudStt",
         {{"enabled", true},
          {"activeKeyId", "k0000019b2a3c4d5e"},
          {"keys", json::array({{{"id", "k0000019b2a3c4d5e"}, {"label", "Chave do notebook"}, {"provider", "openai"},
                                 {"apiKey", sealed}, {"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "whisper-1"},
                                 {"lastError", ""}, {"healthy", true}}})}}}}.dump(2);
    {
        Program program(desktop(), home);
        auto& page = program.page("main");
        if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
        page.evaluate(kRecordEvents);
        const auto [wav, spoken] = speech();
        PasteTarget target(desktop());

        const auto paste = dictate(page, target, wav, 1);
        ASSERT_TRUE(paste) << program.log();
        EXPECT_EQ(paste->text, kPlainText);  // the local model took over
        EXPECT_NE(program.log().find("[murenta] nuvem falhou, caindo para local: chave 'Chave do notebook': "
                                     "a chave de API não pôde ser aberta\n"),
                  std::string::npos)
            << program.log();
        EXPECT_EQ(program.log().find("vazia"), std::string::npos) << program.log();
    }
    const auto key = json::parse(read_file(home.data_dir() / "settings.json"))["cloudStt"]["keys"][0];
    EXPECT_EQ(key["apiKey"], sealed);
    EXPECT_EQ(key["healthy"], false);
    EXPECT_EQ(key["lastError"], "chave 'Chave do notebook': a chave de API não pôde ser aberta");

    // What the user sees at the next start: the key's error on the settings page.
    Program program(desktop(), home);
    auto& page = program.page("main");
    open_page(page, "Configurações");
    // The key's line says "falha", with the error as its tooltip.
    json box;
    ASSERT_TRUE(wait_until([&] {
        box = page.evaluate(R"JS((() => {
            const error = [...document.querySelectorAll('[data-testid=cloud-key] span')].find((e) => e.title);
            if (!error) return null;
            error.scrollIntoView({block: 'center'});
            const r = error.getBoundingClientRect();
            return {title: error.title, text: error.textContent.trim(), x: r.x + r.width / 2, y: r.y + r.height / 2};
        })())JS");
        return box.is_object();
    }, 10s)) << page.evaluate("document.body.innerText").dump();
    EXPECT_EQ(box["title"], "chave 'Chave do notebook': a chave de API não pôde ser aberta");
    EXPECT_EQ(box["text"], "falha");
    std::this_thread::sleep_for(500ms);
    screenshot("sealed-key-settings");
}

}  // namespace
}  // namespace murenta::e2e
