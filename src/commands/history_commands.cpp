// The history, dictionary and substitution commands: each holds the Db mutex
// for its database call only (for both calls in toggle_favorite).
#include <algorithm>

#include "commands/command_bodies.h"
#include "commands/replies.h"
#include "db/db.h"
#include "stt/text_cleanup.h"

namespace murenta::commands {
namespace {

// Runs use(db) under the Db mutex and turns its value into the reply.
template <typename Use, typename Write>
Reply with_db(const Call& call, Use use, Write write) {
    // A failed state lookup is answered here, before any lock is taken.
    auto db = call.state<Db>("db");
    if (!db) return fail(db.error());
    // The lambda's scope ends the lock: `access` is destroyed on return, so the reply is built
    // with the mutex free. Whatever `use` returns must therefore stay valid without the lock.
    auto outcome = [&] {
        auto access = (*db)->lock();
        return use(*access);
    }();
    if (!outcome) return fail(outcome.error());
    // A Result<void> has no value to pass on, so `write` takes no argument in that case and the
    // value in every other. The branch must be resolved at compile time, since dereferencing a
    // void result would not build.
    if constexpr (std::is_same_v<decltype(outcome), Result<void>>) {
        return write();
    } else {
        return write(*outcome);
    }
}

Reply write_null() { return json_null(); }

}  // namespace

Reply get_history(const Call& call, OptionalText search, bool favorites_only, std::optional<std::int64_t> offset,
                  std::optional<std::int64_t> limit) {
    // A view into `search`, which is this function's own parameter. It stays valid because with_db
    // runs both callables before it returns.
    const auto text = search ? std::optional<std::string_view>(*search) : std::nullopt;
    // The limit decides whether there is a window: limit 50 without an offset gives {0, 50}, while
    // offset 20 without a limit gives no window and the offset is ignored.
    const auto window = limit ? std::optional<HistoryWindow>(HistoryWindow{offset.value_or(0), *limit}) : std::nullopt;
    return with_db(
        call, [&](Db& db) { return db.list_history(text, favorites_only, window); },
        [](const std::vector<HistoryEntry>& entries) -> Reply { return history_json(entries); });
}

// Takes the search and favorites filter of get_history but no window, so the count is not tied to
// one page. The digits alone are already valid JSON.
Reply count_history(const Call& call, OptionalText search, bool favorites_only) {
    const auto text = search ? std::optional<std::string_view>(*search) : std::nullopt;
    return with_db(
        call, [&](Db& db) { return db.count_history(text, favorites_only); },
        [](std::int64_t count) -> Reply { return std::to_string(count); });
}

// Reading and writing under one lock keeps two toggles from both starting at the same old value
// and losing one of them.
Reply toggle_favorite(const Call& call, std::int64_t id) {
    return with_db(
        call,
        [id](Db& db) -> Result<void> {
            // One row, not the whole history: a long one took seconds here.
            auto favorite = db.favorite_of(id);
            if (!favorite) return fail(favorite.error());
            // An empty optional counts as not favorite, so set_favorite is then called with true
            // and its outcome decides the reply.
            return db.set_favorite(id, !favorite->value_or(false));
        },
        write_null);
}

Reply update_history_text(const Call& call, std::int64_t id, std::string text) {
    return with_db(call, [&](Db& db) { return db.update_text(id, text); }, write_null);
}

Reply delete_history_entry(const Call& call, std::int64_t id) {
    return with_db(call, [id](Db& db) { return db.delete_transcription(id); }, write_null);
}

// Also tells our pages when the history cannot be written.
Reply get_stats(const Call& call) {
    // Declared out here because with_db hands `write` only the value that `use` returned. The
    // first callable fills it under the lock and the second reads it afterwards; if day_stats
    // fails, the error is the reply and the warning is not sent.
    std::optional<std::string> warning;
    return with_db(
        call,
        [&warning](Db& db) {
            warning = history_write_warning(db);
            return db.day_stats();
        },
        [&warning](const DayStats& stats) -> Reply { return day_stats_json(stats, warning); });
}

Reply get_dictionary(const Call& call) {
    return with_db(call, [](Db& db) { return db.list_dictionary(); },
                   [](const std::vector<std::string>& words) -> Reply { return string_list_json(words); });
}

Reply add_dictionary_word(const Call& call, std::string word) {
    // A view into `word`, so `word` must not change before the database call ends. A word of white
    // space only is refused without touching the database.
    const std::string_view trimmed = trim_white_space(word);
    if (trimmed.empty()) return fail("palavra vazia");
    return with_db(call, [trimmed](Db& db) { return db.add_word(trimmed); }, write_null);
}

Reply remove_dictionary_word(const Call& call, std::string word) {
    return with_db(call, [&word](Db& db) { return db.remove_word(word); }, write_null);
}

Reply get_substitutions(const Call& call) {
    return with_db(call, [](Db& db) { return db.list_substitutions(); },
                   [](const std::vector<Substitution>& list) -> Reply { return substitutions_json(list); });
}

Reply add_substitution(const Call& call, std::string from, std::string to) {
    const std::string_view trimmed_from = trim_white_space(from);
    const std::string_view trimmed_to = trim_white_space(to);
    // Checked after trimming, so a pair such as "a" and "  " is refused too.
    if (trimmed_from.empty() || trimmed_to.empty()) return fail("preencha os dois campos");
    return with_db(call, [&](Db& db) { return db.add_substitution(trimmed_from, trimmed_to); }, write_null);
}

Reply remove_substitution(const Call& call, std::string from) {
    return with_db(call, [&from](Db& db) { return db.remove_substitution(from); }, write_null);
}

// Needs no database, so it skips with_db, and its table entry leaves it on the main thread.
Reply copy_to_clipboard(const Call& call, std::string text) {
    if (auto copied = call.app.clipboard().set_text(text); !copied) return fail(copied.error());
    return json_null();
}

}  // namespace murenta::commands
