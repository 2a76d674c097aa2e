/*
 * Scans HTML text for the files that script and link tags name, and turns such references into
 * paths comparable with a table of files. page_refs reports the values as written, with nothing
 * resolved or filtered. A caller is expected to test a value with is_external first, since
 * resolve_local treats whatever it gets as a path under the root. The scan is a light tokenizer
 * that builds no document tree, and on unfinished markup it stops and returns what it has found.
 */
#include "page_refs.h"

#include <cctype>

namespace murenta::embed {
namespace {

// The cast matters because std::tolower is undefined for negative values, which a plain char may
// hold for non-ASCII bytes.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<PageRef> page_refs(std::string_view html) {
    std::vector<PageRef> refs;
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        // Tags inside a comment are not reported, and an unclosed comment ends the scan.
        if (html.substr(i, 4) == "<!--") {
            const std::size_t end = html.find("-->", i + 4);
            if (end == std::string_view::npos) break;
            i = end + 3;
            continue;
        }
        ++i;
        std::size_t name_end = i;
        while (name_end < html.size() && std::isalnum(static_cast<unsigned char>(html[name_end]))) ++name_end;
        // The name is empty for end tags and declarations, as '/' and '!' are not alphanumeric.
        // Their remaining text is then read as attributes, which match neither tag below.
        const std::string tag = lowered(html.substr(i, name_end - i));
        i = name_end;

        // Attributes up to the closing '>'.
        while (i < html.size() && html[i] != '>') {
            while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
            if (i >= html.size() || html[i] == '>') break;
            std::size_t attr_end = i;
            while (attr_end < html.size() && !is_space(html[attr_end]) && html[attr_end] != '=' &&
                   html[attr_end] != '>' && html[attr_end] != '/')
                ++attr_end;
            const std::string attr = lowered(html.substr(i, attr_end - i));
            i = attr_end;
            while (i < html.size() && is_space(html[i])) ++i;
            // Stays empty for an attribute without '=', so a bare src on a script is still
            // reported, with an empty value.
            std::string value;
            if (i < html.size() && html[i] == '=') {
                ++i;
                while (i < html.size() && is_space(html[i])) ++i;
                if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                    const char quote = html[i++];
                    // A quoted value may contain '>' or spaces. Without the closing quote it runs
                    // to the end of the text.
                    const std::size_t close = html.find(quote, i);
                    const std::size_t stop = close == std::string_view::npos ? html.size() : close;
                    value = std::string(html.substr(i, stop - i));
                    i = close == std::string_view::npos ? html.size() : close + 1;
                } else {
                    // Unlike in attribute names, '/' does not end an unquoted value, so src=/a.js
                    // is read whole.
                    const std::size_t start = i;
                    while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
                    value = std::string(html.substr(start, i - start));
                }
            }
            if ((tag == "script" && attr == "src") || (tag == "link" && attr == "href")) {
                refs.push_back(PageRef{tag, attr, value});
            }
        }
        if (tag == "script") {
            // A script's body is not markup; skip to its end tag.
            const std::size_t close = lowered(html.substr(i)).find("</script");
            if (close == std::string::npos) break;
            // Lowercasing works byte by byte and keeps the length, so the offset found in the
            // lowered copy is valid in html. The next search starts on the '<' of the end tag.
            i += close;
        }
    }
    return refs;
}

// True for "//host/x" and "data:x". False for "a/b:c", where the slash before the colon makes it a
// path, and for a reference that begins with a colon.
bool is_external(std::string_view ref) {
    if (ref.substr(0, 2) == "//") return true;
    // A scheme: letters, digits, "+", "-", "." before the first ':' that comes before any '/'.
    const std::size_t colon = ref.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::size_t slash = ref.find_first_of("/?#");
    if (slash != std::string_view::npos && slash < colon) return false;
    for (std::size_t k = 0; k < colon; ++k) {
        const char c = ref[k];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// Resolves against the root, whether or not the reference begins with a slash. For
// "./a%20b/../c.js?v=1" the query is cut, "a b" is pushed and popped again, and the result is
// "/c.js". The cut comes before decoding, so an encoded "%3F" stays part of the file name.
std::string resolve_local(std::string_view ref) {
    const std::size_t cut = ref.find_first_of("?#");
    if (cut != std::string_view::npos) ref = ref.substr(0, cut);

    std::string decoded;
    for (std::size_t k = 0; k < ref.size(); ++k) {
        // Both hex digits must be present; otherwise the percent sign is kept as an ordinary
        // character.
        if (ref[k] == '%' && k + 2 < ref.size() && hex_value(ref[k + 1]) >= 0 && hex_value(ref[k + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hex_value(ref[k + 1]) * 16 + hex_value(ref[k + 2])));
            k += 2;
        } else {
            decoded.push_back(ref[k]);
        }
    }

    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= decoded.size()) {
        const std::size_t slash = decoded.find('/', start);
        const std::size_t stop = slash == std::string::npos ? decoded.size() : slash;
        const std::string part = decoded.substr(start, stop - start);
        if (part == "..") {
            // A ".." at the root is dropped, so "../../x.js" gives "/x.js".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            // Empty parts are left out, so doubled and trailing slashes vanish: "a//b/" becomes
            // "/a/b".
            parts.push_back(part);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string path;
    for (const std::string& part : parts) path += "/" + part;
    return path.empty() ? "/" : path;
}

}  // namespace murenta::embed
