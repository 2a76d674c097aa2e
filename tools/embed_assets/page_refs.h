// The files a page names: script src and link href of its markup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace murenta::embed {

struct PageRef {
    std::string tag;        // "script" or "link", lower case
    std::string attribute;  // "src" or "href"
    std::string value;      // as written in the page
};

// Every script src and link href in the markup, in document order.
// Comments are skipped; tag and attribute names match in any case.
std::vector<PageRef> page_refs(std::string_view html);

// Whether a reference points outside the page's own origin (scheme or "//").
bool is_external(std::string_view ref);

// The table path a local reference resolves to from a page at the root:
// query and fragment dropped, "%XX" decoded, "./" and "../" folded, "/" in front.
std::string resolve_local(std::string_view ref);

}  // namespace murenta::embed
