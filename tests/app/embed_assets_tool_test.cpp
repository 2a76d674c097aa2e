/*
 * Tests the embedding step of the build from the outside in. The first group runs the real tool
 * through a shell on temporary dist folders and judges it by exit code, messages and the file it
 * writes. The other groups call its parts directly: reading and resolving the page's references,
 * and building the perfect hash, whose result is checked with the same candidate_slot function
 * that lookups use.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "app/path_hash.h"
#include "page_refs.h"
#include "perfect_hash_builder.h"
#include "support/temp_dir.h"

namespace murenta::embed {
namespace {

namespace fs = std::filesystem;

// ---- The build check, on tiny dist folders ------------------------------------

struct ToolRun {
    // Stays -1 when the pipe cannot be opened, and is set to -1 when a signal ended the command,
    // so neither can pass for success.
    int exit_code = -1;
    std::string output;
};

std::string quoted(const fs::path& p) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and opens it again: a'b becomes 'a'\''b'.
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

ToolRun run_tool(const fs::path& dist, const fs::path& output) {
    // The command goes through a shell, hence the quoting. Standard error is merged into standard
    // output because popen reads only the latter, and the tests look for the tool's messages.
    const std::string command = quoted(MURENTA_EMBED_ASSETS_TOOL) + " --dist " + quoted(dist) + " --output " +
                                quoted(output) + " --function murenta::testing::probe 2>&1";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    // Reads to the end before pclose: closing early could kill the tool with a broken pipe, and
    // waiting without reading could block it on a full one.
    std::array<char, 512> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the tool starts.
    std::ofstream(file, std::ios::binary) << content;
}

const char* const kPage =
    "<!doctype html><html><head>"
    "<script type=\"module\" crossorigin src=\"/assets/index-abc.js\"></script>"
    "<link rel=\"stylesheet\" crossorigin href=\"/assets/index-abc.css\">"
    "</head><body><div id=\"root\"></div></body></html>";

TEST(EmbedAssetsTool, WritesTheTableWhenThePageAndTheFilesMatch) {
    testing::TempDir dir;
    write(dir.path() / "dist/index.html", kPage);
    write(dir.path() / "dist/assets/index-abc.js", "console.log(1)");
    write(dir.path() / "dist/assets/index-abc.css", "body{}");
    // The test never creates the "out" folder, so the tool has to make it.
    const ToolRun run = run_tool(dir.path() / "dist", dir.path() / "out/table.cpp");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    std::ifstream in(dir.path() / "out/table.cpp");
    const std::string generated((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // These checks look only for names in the generated source; the text is not compiled here.
    EXPECT_NE(generated.find("embedded_assets"), std::string::npos);
    EXPECT_NE(generated.find("scriptHashes"), std::string::npos);
    EXPECT_NE(generated.find("pageHashes"), std::string::npos);
    EXPECT_NE(generated.find("probe()"), std::string::npos);
}

TEST(EmbedAssetsTool, FailsTheBuildWhenThePageNamesAMissingFile) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // files present besides index.html
        const char* page;
        const char* expected_message;
    };
    // The stale case has a script on disk, but under another name than the page uses, so the
    // presence of some script is not enough. The relative case shows that an unquoted address is
    // read and reported in its resolved form.
    const std::vector<Case> cases{
        {"missing script", {"assets/index-abc.css"}, kPage, "/assets/index-abc.js is missing"},
        {"missing style sheet", {"assets/index-abc.js"}, kPage, "/assets/index-abc.css is missing"},
        {"stale bundle name", {"assets/index-new.js", "assets/index-abc.css"}, kPage,
         "/assets/index-abc.js is missing"},
        {"outside address", {}, "<script src=\"https://cdn.example/x.js\"></script>", "outside the embedded files"},
        {"relative path", {}, "<link rel=stylesheet href=assets/a.css>", "/assets/a.css is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        write(dir.path() / "dist/index.html", c.page);
        for (const auto& f : c.files) write(dir.path() / "dist" / f, "x");
        const ToolRun run = run_tool(dir.path() / "dist", dir.path() / "table.cpp");
        EXPECT_NE(run.exit_code, 0);
        // The exit code alone would prove little, since the shell also returns a non-zero code
        // when it cannot start the tool. The message ties the failure to the expected cause.
        EXPECT_NE(run.output.find(c.expected_message), std::string::npos) << run.output;
        // A failed run must leave no table behind that a later build step could pick up.
        EXPECT_FALSE(fs::exists(dir.path() / "table.cpp"));
    }
}

TEST(EmbedAssetsTool, FailsWithoutAPageOrADistFolder) {
    testing::TempDir dir;
    write(dir.path() / "dist/assets/index-abc.js", "1");
    ToolRun run = run_tool(dir.path() / "dist", dir.path() / "table.cpp");
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.output.find("no index.html"), std::string::npos) << run.output;

    run = run_tool(dir.path() / "absent", dir.path() / "table.cpp");
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.output.find("scripts/build"), std::string::npos) << run.output;
}

// ---- What the check reads from the page -----------------------------------------

TEST(PageRefs, FindsScriptSourcesAndLinkAddressesOnly) {
    // The input mixes upper-case tags, all three quoting styles and line breaks inside a tag. The
    // commented-out script and the link inside the script's text must not be reported, and neither
    // must the image.
    const auto refs = page_refs(
        "<!-- <script src=\"/old.js\"></script> -->"
        "<SCRIPT TYPE=module SRC='/a.js'></SCRIPT>"
        "<script>const s = '<link href=\"/in-script.css\">';</script>"
        "<link rel=\"icon\" href=/favicon.svg>"
        "<img src=\"/not-checked.png\">"
        "<link\n  rel=\"stylesheet\"\n  href=\"./assets/b.css?v=1\" />");
    std::vector<std::string> values;
    for (const auto& r : refs) values.push_back(r.tag + " " + r.value);
    // Values stay as written, with "./" and "?v=1" in place; turning them into table paths is left
    // to resolve_local.
    EXPECT_EQ(values, (std::vector<std::string>{"script /a.js", "link /favicon.svg", "link ./assets/b.css?v=1"}));
}

TEST(PageRefs, ResolvesLocalAddressesToTablePaths) {
    struct Case {
        const char* ref;
        const char* path;
    };
    // "/assets/../a.js?x=1#top" loses its query and fragment, then ".." removes "assets", which
    // leaves "/a.js". Surplus ".." steps stop at the root, and %C3%A7 becomes the two bytes c3 a7.
    for (const Case& c : std::vector<Case>{
             {"/assets/index-abc.js", "/assets/index-abc.js"},
             {"assets/a.css", "/assets/a.css"},
             {"./assets/a.css", "/assets/a.css"},
             {"/assets/../a.js?x=1#top", "/a.js"},
             {"../../a.js", "/a.js"},
             {"/notas/a%C3%A7%C3%A3o.txt", "/notas/a\xc3\xa7\xc3\xa3o.txt"},
         }) {
        EXPECT_EQ(resolve_local(c.ref), c.path) << c.ref;
    }
    EXPECT_TRUE(is_external("https://cdn.example/x.js"));
    EXPECT_TRUE(is_external("//cdn.example/x.js"));
    EXPECT_TRUE(is_external("data:text/javascript,1"));
    EXPECT_FALSE(is_external("/assets/a.js"));
    // A colon after a slash belongs to the path and does not mark a scheme, so this address is
    // local.
    EXPECT_FALSE(is_external("assets/a:b.js"));
}

// ---- The perfect hash -----------------------------------------------------------

TEST(PerfectHash, GivesEveryPathItsOwnSlotAndTheLookupFindsIt) {
    for (std::size_t n : {1u, 2u, 3u, 17u, 500u}) {
        SCOPED_TRACE(n);
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < n; ++i) paths.push_back("/assets/chunk-" + std::to_string(i) + ".js");
        const auto hash = build_perfect_hash(paths);
        ASSERT_TRUE(hash.has_value());
        std::set<std::size_t> slots(hash->slot_of_key.begin(), hash->slot_of_key.end());
        // The set drops repeated slots, so a size of n means that no two paths share one.
        EXPECT_EQ(slots.size(), n);
        const PathIndex index{hash->seed, hash->displacements};
        // The builder's record and the lookup's own calculation must agree for each path;
        // otherwise entries would be stored in slots where a lookup never checks for them.
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(candidate_slot(index, paths[i], n), hash->slot_of_key[i]);
    }
}

TEST(PerfectHash, RefusesRepeatedPaths) {
    // Equal paths hash alike under any seed, so they can never be given separate slots. An empty
    // list has no such conflict and still yields a result.
    EXPECT_FALSE(build_perfect_hash({"/a", "/b", "/a"}).has_value());
    EXPECT_TRUE(build_perfect_hash({}).has_value());
}

}  // namespace
}  // namespace murenta::embed
