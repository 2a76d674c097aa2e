/*
 * Converts the settings records to and from JSON text, with nlohmann used for reading only. On the
 * way in, text is checked and adjusted, parsed into a json value, then matched against a table of
 * fields for each record type; the first member that does not fit ends the read with its message.
 * On the way out, a record becomes a small tree of Nodes, which one writer prints compactly and
 * another prints sorted and indented. The chosen Form settles how floats are rendered and whether
 * API keys are put through the protector or left blank. Nothing is kept between calls, and the
 * field tables are constant.
 */
#include "settings/settings_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/utf8.h"

namespace murenta {
namespace {

using json = nlohmann::json;

// ---- parsing ---------------------------------------------------------------

constexpr int max_nesting = 127;

// Tells whether the number goes on after "-0". In "-0.5" or "-0e3" it does, so the text is left
// alone; "-01" also counts as going on and reaches the parser unchanged, which rejects the leading
// zero.
bool is_number_continuation(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E'; }

// One pass outside strings: limits nesting, and turns a bare "-0" into "-0.0"
// because the parser would otherwise store it as the integer 0 and lose the sign.
Result<std::string> prepare_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        out.push_back(c);
        if (in_string) {
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(text[++i]);
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                // Objects and arrays share one count: 127 open levels pass and the 128th opening
                // bracket fails. Brackets are counted but not matched with each other; a "["
                // closed by "}" is left for the parser to report.
                if (++depth > max_nesting) return fail("recursion limit exceeded");
                break;
            case ']':
            case '}': --depth; break;
            case '-':
                if (i + 1 < text.size() && text[i + 1] == '0' &&
                    (i + 2 >= text.size() || !is_number_continuation(text[i + 2]))) {
                    // The minus sign is already in out, so appending "0.0" completes "-0.0", and
                    // the extra step of i drops the source zero. "[-0]" becomes "[-0.0]", which
                    // the parser stores as a double that keeps its sign.
                    out.append("0.0");
                    ++i;
                }
                break;
            default: break;
        }
    }
    return out;
}

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the
// sentence after it is what we pass on.
std::string parser_sentence(const std::exception& error) {
    // This is a view into the exception's own text, so the result is copied into a string before
    // returning. A message without the expected prefix, or without a closing "] ", is passed on
    // whole.
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        const auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

// ---- reading rules -----------------------------------------------------------

// A number in the shortest form that reads back, always with a point or an
// exponent: 7.0, 0.1, 1e20.
std::string float_description(double value) {
    std::string text = number_text_f64(value);
    // plus is the position of the "e", so the sign sits one further on: "1e+20" becomes "1e20".
    // Negative exponents such as "1e-7" are not touched.
    if (const auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
    return text;
}

// A string as the reader quotes it in its failure texts.
std::string quoted_for_message(const std::string& value) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : value) {
        // The range tests below need the unsigned value: where char is signed, a byte of 0x80 or
        // more would be negative and pass for a control character.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\0': out.append("\\0"); break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out.append("\\u{");
                    if (byte >= 0x10) out.push_back(hex[byte >> 4]);
                    out.push_back(hex[byte & 0xF]);
                    out.push_back('}');
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Builds the "<found>" half of the type errors. The parser stores non-negative integers as
// unsigned and negative ones as signed, so both cases are needed to print the full range of each.
// Containers are named by kind only, without their content.
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + float_description(value.get<double>()) + "`";
        case json::value_t::string: return "string " + quoted_for_message(value.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "unknown value";
    }
}

// Returns a Failure rather than a Result, so the same call serves readers of differing result
// types, such as read_text and read_record.
Failure invalid_type(const json& found, std::string_view expected) {
    return fail("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

// Converts nothing: a number, a boolean or null is an error, not an empty string. On failure out
// keeps what it had; the other scalar readers below do the same.
Result<void> read_text(const json& value, std::string& out) {
    if (!value.is_string()) return invalid_type(value, "a string");
    out = value.get<std::string>();
    return {};
}

Result<void> read_bool(const json& value, bool& out) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    out = value.get<bool>();
    return {};
}

// Narrowing to the nearest 32-bit float; magnitudes past the 32-bit range
// (rounding up beyond the largest float) become infinite.
float narrow_to_f32(double value) {
    constexpr double overflow_edge = 0x1.ffffffp127;  // halfway past the largest float
    // The test comes before the cast because converting a double outside the float range is
    // undefined behaviour. 3.5e38 lies past the edge and becomes infinity. The edge itself is
    // included, since a tie rounds to the even neighbour, which here is upwards.
    if (std::fabs(value) >= overflow_edge)
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// Whole numbers are accepted as well, so 1 and 1.0 give the same float. Any 64-bit integer lies
// within the float range, though large ones are rounded, so only the double case needs the
// overflow check.
Result<void> read_f32(const json& value, float& out) {
    switch (value.type()) {
        case json::value_t::number_integer: out = static_cast<float>(value.get<std::int64_t>()); return {};
        case json::value_t::number_unsigned: out = static_cast<float>(value.get<std::uint64_t>()); return {};
        case json::value_t::number_float: out = narrow_to_f32(value.get<double>()); return {};
        default: return invalid_type(value, "f32");
    }
}

// Null clears the value, whereas a missing member never gets here and leaves the record's default
// in place. An empty string is kept as a present value, distinct from null.
Result<void> read_optional_text(const json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (!value.is_string()) return invalid_type(value, "a string");
    out = value.get<std::string>();
    return {};
}

// Ties one JSON key to the function that stores its value in a Record. The reader is a plain
// function pointer, so the lambdas in the tables must not capture anything.
template <typename Record>
struct Field {
    std::string_view key;
    Result<void> (*read)(const json&, Record&);
};

// Shared reader for all record types; N is taken from the table, so the length limit follows it.
// The record starts from its defaults and is returned only when every member read has succeeded,
// so callers never see a half-filled one.
template <typename Record, std::size_t N>
Result<Record> read_record(const json& value, std::string_view struct_name, const Field<Record> (&fields)[N]) {
    Record record{};
    if (value.is_object()) {
        // The object keeps its members sorted by key; each is read in that order.
        for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
            const auto field = std::find_if(std::begin(fields), std::end(fields),
                                            [&key](const Field<Record>& f) { return f.key == key; });
            // The value of an unknown key is not looked at, whatever its type. Sorted order also
            // decides which error is reported: with both "cloudStt" and "language" of the wrong
            // type, the failure names the value of "cloudStt".
            if (field == std::end(fields)) continue;
            if (auto read = field->read(member, record); !read) return fail(read.error());
        }
        return record;
    }
    if (value.is_array()) {
        const auto& elements = value.get_ref<const json::array_t&>();
        // Elements are matched by position. For a shortcut, [true, false] sets ctrl and alt and
        // leaves the other three at their defaults. The length is tested only afterwards, so a
        // wrong type among the first N elements is reported ahead of "invalid length 6".
        for (std::size_t i = 0; i < elements.size() && i < N; ++i)
            if (auto read = fields[i].read(elements[i], record); !read) return fail(read.error());
        if (elements.size() > N)
            return fail("invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array");
        return record;
    }
    return invalid_type(value, "struct " + std::string(struct_name));
}

// Fits a reader that returns a whole record to the field-table signature. out is replaced
// entirely, not merged: members missing from a nested "shortcut" take ShortcutSetting's own
// defaults, not values that Settings may have given its shortcut.
template <typename Record>
Result<void> read_nested(Result<Record> (*reader)(const json&), const json& value, Record& out) {
    auto read = reader(value);
    if (!read) return fail(read.error());
    out = std::move(read.value());
    return {};
}

// The order of entries is part of the format, because the array form reads by position; moving a
// line changes what existing arrays mean. Keys must match those in shortcut_node, since a key
// written there but absent here would be skipped without an error on reading.
const Field<ShortcutSetting> shortcut_fields[] = {
    {"ctrl", [](const json& v, ShortcutSetting& r) { return read_bool(v, r.ctrl); }},
    {"alt", [](const json& v, ShortcutSetting& r) { return read_bool(v, r.alt); }},
    {"shift", [](const json& v, ShortcutSetting& r) { return read_bool(v, r.shift); }},
    {"win", [](const json& v, ShortcutSetting& r) { return read_bool(v, r.win); }},
    {"key", [](const json& v, ShortcutSetting& r) { return read_text(v, r.key); }},
};

// Same rules of order and matching keys, here against cloud_key_node. The "apiKey" text goes into
// api_key unopened, whether it is clear or protected; sealed_api_key is not filled in by this
// table.
const Field<CloudKey> cloud_key_fields[] = {
    {"id", [](const json& v, CloudKey& r) { return read_text(v, r.id); }},
    {"label", [](const json& v, CloudKey& r) { return read_text(v, r.label); }},
    {"provider", [](const json& v, CloudKey& r) { return read_text(v, r.provider); }},
    {"apiKey", [](const json& v, CloudKey& r) { return read_text(v, r.api_key); }},
    {"baseUrl", [](const json& v, CloudKey& r) { return read_text(v, r.base_url); }},
    {"model", [](const json& v, CloudKey& r) { return read_text(v, r.model); }},
    {"lastError", [](const json& v, CloudKey& r) { return read_text(v, r.last_error); }},
    {"healthy", [](const json& v, CloudKey& r) { return read_bool(v, r.healthy); }},
};

// Gathers the keys in a local list, so out changes only when every element is good; one bad key
// fails the whole list. Repeated ids are accepted and kept in their order.
Result<void> read_keys(const json& value, std::vector<CloudKey>& out) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<CloudKey> keys;
    for (const auto& element : value) {
        auto key = cloud_key_from_json(element);
        if (!key) return fail(key.error());
        keys.push_back(std::move(key.value()));
    }
    out = std::move(keys);
    return {};
}

// The two ids are read as plain text and are not compared with the ids in "keys", so either may
// name a key that is not in the list.
const Field<CloudSttSettings> cloud_stt_fields[] = {
    {"enabled", [](const json& v, CloudSttSettings& r) { return read_bool(v, r.enabled); }},
    {"keys", [](const json& v, CloudSttSettings& r) { return read_keys(v, r.keys); }},
    {"activeKeyId", [](const json& v, CloudSttSettings& r) { return read_optional_text(v, r.active_key_id); }},
    {"backupKeyId", [](const json& v, CloudSttSettings& r) { return read_optional_text(v, r.backup_key_id); }},
};

// Nested records go through the public readers declared in the header, which is why they can be
// used here ahead of their definitions.
const Field<Settings> settings_fields[] = {
    {"language", [](const json& v, Settings& r) { return read_text(v, r.language); }},
    {"micGain", [](const json& v, Settings& r) { return read_f32(v, r.mic_gain); }},
    {"theme", [](const json& v, Settings& r) { return read_text(v, r.theme); }},
    {"recordMode", [](const json& v, Settings& r) { return read_text(v, r.record_mode); }},
    {"vadSensitivity", [](const json& v, Settings& r) { return read_f32(v, r.vad_sensitivity); }},
    {"soundFeedback", [](const json& v, Settings& r) { return read_bool(v, r.sound_feedback); }},
    {"shortcut", [](const json& v, Settings& r) { return read_nested(&shortcut_setting_from_json, v, r.shortcut); }},
    {"onboardingDone", [](const json& v, Settings& r) { return read_bool(v, r.onboarding_done); }},
    {"cloudStt", [](const json& v, Settings& r) { return read_nested(&cloud_stt_settings_from_json, v, r.cloud_stt); }},
};

// ---- writing -----------------------------------------------------------------

// A JSON value whose scalars are already rendered text; objects keep the order
// in which members were added (declaration order).
struct Node {
    // kind decides which of the fields below the writers look at; the others stay empty. A
    // scalar's text is printed without further escaping, so it must already be valid JSON, quotes
    // included.
    enum class Kind { scalar, array, object };
    Kind kind = Kind::scalar;
    std::string text;
    std::vector<std::pair<std::string, Node>> members;
    std::vector<Node> elements;

    static Node scalar(std::string text) { return Node{Kind::scalar, std::move(text), {}, {}}; }
    static Node object() { return Node{Kind::object, {}, {}, {}}; }
    static Node array() { return Node{Kind::array, {}, {}, {}}; }
    // Returns the node itself so that calls can be chained. Keys are not checked for repeats:
    // adding one twice would print it twice.
    Node& add(std::string key, Node value) {
        members.emplace_back(std::move(key), std::move(value));
        return *this;
    }
};

Node text_node(std::string_view value) { return Node::scalar(json_string(value)); }
Node bool_node(bool value) { return Node::scalar(value ? "true" : "false"); }
Node optional_text_node(const std::optional<std::string>& value) {
    return value ? text_node(*value) : Node::scalar("null");
}

// file gives widened floats and protected API keys; reply gives the shortest 32-bit text and blank
// keys.
enum class Form { file, reply };

// In the file a 32-bit value is written widened to 64 bits. JSON has no text
// for infinity, and "null" would make the whole file unreadable at the next
// start, so an infinite value is written as a number that reads back as
// infinite; a NaN (which no setter stores) falls back to the field's default.
std::string file_float_text(float value, float fallback) {
    if (std::isnan(value)) value = fallback;
    // 1e39 fits a double but exceeds the largest float, about 3.4e38, so it parses normally and
    // narrow_to_f32 turns it back into infinity. The NaN test comes first so that the fallback
    // passes through this check too.
    if (std::isinf(value)) return value > 0 ? "1e+39" : "-1e+39";
    // Widening is exact, so narrowing on the next read gives back the same float. The text shows
    // the widened digits: 0.1f is written as 0.10000000149011612.
    return number_text_f64(static_cast<double>(value));
}

Node float_node(Form form, float value, float fallback) {
    return Node::scalar(form == Form::file ? file_float_text(value, fallback) : number_text_f32(value));
}

Node shortcut_node(const ShortcutSetting& s) {
    Node node = Node::object();
    node.add("ctrl", bool_node(s.ctrl))
        .add("alt", bool_node(s.alt))
        .add("shift", bool_node(s.shift))
        .add("win", bool_node(s.win))
        .add("key", text_node(s.key));
    return node;
}

// The caller supplies the apiKey text, and k.api_key is never read here, so a clear key cannot
// slip into the output through this function.
Node cloud_key_node(const CloudKey& k, std::string stored_api_key) {
    Node node = Node::object();
    node.add("id", text_node(k.id))
        .add("label", text_node(k.label))
        .add("provider", text_node(k.provider))
        .add("apiKey", text_node(stored_api_key))
        .add("baseUrl", text_node(k.base_url))
        .add("model", text_node(k.model))
        .add("lastError", text_node(k.last_error))
        .add("healthy", bool_node(k.healthy));
    return node;
}

// The apiKey text for the file: a clear key is protected; a key that could not
// be opened here keeps the protected text it came with.
Result<std::string> stored_api_key(const CloudKey& key, KeyProtector& protector) {
    // A clear key takes precedence over any sealed text beside it, so a newly entered key replaces
    // the old one. When both are empty the result is an empty string and the protector is not
    // called.
    if (!key.api_key.empty()) return protector.protect(key.api_key);
    return key.sealed_api_key;
}

// protector may be null for Form::reply, because it is dereferenced only for Form::file.
// Protecting a key is also the only step that can fail, so a reply always yields a node.
Result<Node> cloud_stt_node(const CloudSttSettings& c, Form form, KeyProtector* protector) {
    Node keys = Node::array();
    for (const auto& key : c.keys) {
        std::string api_key;
        if (form == Form::file) {
            auto stored = stored_api_key(key, *protector);
            // One key that cannot be protected abandons the whole tree, so no text is produced
            // with that key missing or in clear.
            if (!stored) return fail(stored.error());
            api_key = std::move(stored.value());
        }
        keys.elements.push_back(cloud_key_node(key, std::move(api_key)));
    }
    Node node = Node::object();
    node.add("enabled", bool_node(c.enabled))
        .add("keys", std::move(keys))
        .add("activeKeyId", optional_text_node(c.active_key_id))
        .add("backupKeyId", optional_text_node(c.backup_key_id));
    return node;
}

// The cloud part is built first, as it is the only part that can fail. Members are added in the
// order of settings_fields, which is the order the compact reply prints. The default record serves
// only as the source of fallbacks for NaN floats.
Result<Node> settings_node(const Settings& s, Form form, KeyProtector* protector) {
    const Settings defaults;
    auto cloud = cloud_stt_node(s.cloud_stt, form, protector);
    if (!cloud) return fail(cloud.error());
    Node node = Node::object();
    node.add("language", text_node(s.language))
        .add("micGain", float_node(form, s.mic_gain, defaults.mic_gain))
        .add("theme", text_node(s.theme))
        .add("recordMode", text_node(s.record_mode))
        .add("vadSensitivity", float_node(form, s.vad_sensitivity, defaults.vad_sensitivity))
        .add("soundFeedback", bool_node(s.sound_feedback))
        .add("shortcut", shortcut_node(s.shortcut))
        .add("onboardingDone", bool_node(s.onboarding_done))
        .add("cloudStt", std::move(cloud.value()));
    return node;
}

// Appends to out rather than returning text, so the recursion fills a single buffer. The comma
// goes before every item but the first, which also makes empty containers come out as [] and {}.
void write_compact(const Node& node, std::string& out) {
    switch (node.kind) {
        case Node::Kind::scalar: out.append(node.text); return;
        case Node::Kind::array:
            out.push_back('[');
            for (std::size_t i = 0; i < node.elements.size(); ++i) {
                if (i > 0) out.push_back(',');
                write_compact(node.elements[i], out);
            }
            out.push_back(']');
            return;
        case Node::Kind::object:
            out.push_back('{');
            for (std::size_t i = 0; i < node.members.size(); ++i) {
                if (i > 0) out.push_back(',');
                append_json_string(out, node.members[i].first);
                out.push_back(':');
                write_compact(node.members[i].second, out);
            }
            out.push_back('}');
            return;
    }
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// The file layout: one member or element per line, two spaces per level,
// object members in ascending byte order of their keys.
void write_pretty_sorted(const Node& node, int depth, std::string& out) {
    switch (node.kind) {
        case Node::Kind::scalar: out.append(node.text); return;
        case Node::Kind::array:
            if (node.elements.empty()) {
                out.append("[]");
                return;
            }
            out.append("[\n");
            for (std::size_t i = 0; i < node.elements.size(); ++i) {
                indent(out, depth + 1);
                write_pretty_sorted(node.elements[i], depth + 1, out);
                out.append(i + 1 < node.elements.size() ? ",\n" : "\n");
            }
            indent(out, depth);
            out.push_back(']');
            return;
        case Node::Kind::object: {
            if (node.members.empty()) {
                out.append("{}");
                return;
            }
            // Sorts pointers, so the const node keeps its declaration order and no subtree is
            // copied. For Settings this puts "cloudStt" first and "vadSensitivity" last. Array
            // elements are not sorted, since the order of keys in the list is data.
            std::vector<const std::pair<std::string, Node>*> sorted;
            for (const auto& member : node.members) sorted.push_back(&member);
            std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
            out.append("{\n");
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                indent(out, depth + 1);
                append_json_string(out, sorted[i]->first);
                out.append(": ");
                write_pretty_sorted(sorted[i]->second, depth + 1, out);
                out.append(i + 1 < sorted.size() ? ",\n" : "\n");
            }
            indent(out, depth);
            out.push_back('}');
            return;
        }
    }
}

std::string compact_text(const Node& node) {
    std::string out;
    write_compact(node, out);
    return out;
}

}  // namespace

// The checks run before the parser and in this order: encoding, byte-order mark, then nesting.
// Parser exceptions are turned into failures here, so callers handle malformed text through the
// Result alone.
Result<nlohmann::json> parse_settings_json(std::string_view text) {
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    // The parser skips a byte-order mark on its own; the file format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
    auto prepared = prepare_text(text);
    if (!prepared) return fail(prepared.error());
    try {
        return json::parse(prepared.value());
    } catch (const json::exception& error) {
        return fail(parser_sentence(error));
    }
}

Result<Settings> settings_from_json(const nlohmann::json& value) { return read_record(value, "Settings", settings_fields); }

Result<ShortcutSetting> shortcut_setting_from_json(const nlohmann::json& value) {
    return read_record(value, "ShortcutSetting", shortcut_fields);
}

Result<CloudSttSettings> cloud_stt_settings_from_json(const nlohmann::json& value) {
    return read_record(value, "CloudSttSettings", cloud_stt_fields);
}

// Also called by read_keys for each element of "keys", so a single key follows the same rules
// alone or in the list.
Result<CloudKey> cloud_key_from_json(const nlohmann::json& value) {
    return read_record(value, "CloudKey", cloud_key_fields);
}

std::string describe_json_value(const nlohmann::json& value) { return describe(value); }

// A syntax error and a wrong type come back the same way, and only the message tells them apart.
Result<ShortcutSetting> shortcut_setting_from_json_text(std::string_view text) {
    auto value = parse_settings_json(text);
    if (!value) return fail(value.error());
    return shortcut_setting_from_json(value.value());
}

std::string compact_json(const ShortcutSetting& shortcut) { return compact_text(shortcut_node(shortcut)); }

// The blank text hides the key whether it is clear or sealed, so a reader of the reply cannot tell
// from apiKey if one is stored.
std::string compact_json(const CloudKey& key) { return compact_text(cloud_key_node(key, "")); }

std::string compact_json(const CloudSttSettings& cloud) {
    // Taking value() unchecked, with a null protector, relies on the reply form having no step
    // that fails. A fallible step added to cloud_stt_node for replies would need handling here and
    // in the Settings overload below.
    return compact_text(cloud_stt_node(cloud, Form::reply, nullptr).value());
}

std::string compact_json(const Settings& settings) {
    return compact_text(settings_node(settings, Form::reply, nullptr).value());
}

// The tree is complete, with every key already protected, before any text is written, so a failure
// returns only the error and no partial text. Depth 0 puts the outer braces at the left margin.
Result<std::string> settings_file_text(const Settings& settings, KeyProtector& protector) {
    auto node = settings_node(settings, Form::file, &protector);
    if (!node) return fail(node.error());
    std::string out;
    write_pretty_sorted(node.value(), 0, out);
    return out;
}

}  // namespace murenta
