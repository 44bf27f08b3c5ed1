// Tests of the reader's macros over files held in memory: the reader reaches files only through
// its file interface, so includes, loads, globs and signatures are read without a file system;
// and the glob patterns of the file system behind that interface.
#include "support/test_env.hpp"
#include "tree_text.hpp"
#include "ucl/file_access.hpp"
#include "ucl/parser.hpp"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using ucl_test::tree_text;

// Files by absolute path under "/mem"; every other path is missing.
class memory_files final : public ucl::file_access {
  public:
    // Keys must be absolute paths under "/mem": every lookup goes through absolute(), so a key
    // without a leading '/' is never found.
    explicit memory_files(std::map<std::string, std::string> files) : files_(std::move(files)) {}

    kind status(const std::string& path) const override {
        // "/mem/dir" is held by no entry yet is reported as kind::other, so a path can exist
        // without being a regular file; the case `.load(key="k") "dir"` below relies on this for
        // its error.
        if (absolute(path) == "/mem/dir") return kind::other;
        return files_.count(absolute(path)) ? kind::regular : kind::missing;
    }
    bool read(const std::string& path, std::string& content) const override {
        // On a missing path `content` is left as it was and false is returned.
        const auto found = files_.find(absolute(path));
        if (found == files_.end()) return false;
        content = found->second;
        return true;
    }
    // A relative path is joined to "/mem" with no handling of "." or ".." segments, so names such
    // as $FILENAME come out as "/mem/<name>".
    std::string real_path(const std::string& path) const override { return absolute(path); }
    // The held files that the pattern matches, in the map's sorted order.
    std::vector<std::string> glob(const std::string& pattern) const override {
        std::vector<std::string> matches;
        for (const auto& [path, content] : files_) {
            if (::fnmatch(absolute(pattern).c_str(), path.c_str(), FNM_PATHNAME) == 0)
                matches.push_back(path);
        }
        return matches;
    }
    // Matches the prefix absolute() adds, so $CURDIR reads as "/mem" in these tests.
    std::string working_directory() const override { return "/mem"; }

  private:
    static std::string absolute(const std::string& path) {
        return path.starts_with('/') ? path : "/mem/" + path;
    }
    std::map<std::string, std::string> files_;
};

// The tree text is returned even when `error` is set, so callers look at `error` first.
std::string read_with(const memory_files& files, const std::string& text, std::string& error) {
    ucl::parser reader(text, files);
    return tree_text(reader.parse_document(error));
}

// The second include of a.conf at priority 1 leaves one "lmtp" and one "name", $FILENAME becomes
// the absolute path, .load stores the raw content under its key, the glob inside s adds b.inc then
// c.inc, and $CURDIR gives the working directory.
TEST(MemoryFiles, IncludesLoadsAndGlobsReadTheInterface) {
    const memory_files files({
        {"/mem/a.conf", "lmtp { listen_port = 1 }\nname = \"$FILENAME\"\n"},
        {"/mem/b.inc", "x = 1\n"},
        {"/mem/c.inc", "x = 2\n"},
        {"/mem/host", "127.0.0.1"},
    });
    std::string error;
    EXPECT_EQ(read_with(files,
                        ".include \"a.conf\"\n.include(priority=1) \"a.conf\"\n"
                        ".load(key=\"host\") \"host\"\ns { .include(glob=true) \"*.inc\" }\n"
                        "d = \"$CURDIR\"",
                        error),
              R"({"lmtp":{"listen_port":1},"name":"/mem/a.conf","host":"127.0.0.1",)"
              R"("s":{"x":1,"x":2},"d":"/mem"})");
    EXPECT_EQ(error, "");
}

// With the option glob, a path with '*' or '?' names the files it matches, in sorted order; any
// other path, brackets included, names one file as it stands.
TEST(MemoryFiles, GlobPatternsNameTheFilesTheyMatch) {
    const memory_files files({
        {"/mem/a.conf", "a = 0\n"},
        {"/mem/ab.inc", "x = 3\n"},
        {"/mem/c.inc", "x = 2\n"},
        {"/mem/b.inc", "x = 1\n"},
        {"/mem/sub/d.inc", "x = 4\n"},
    });
    const std::pair<const char*, const char*> cases[] = {
        {".include(glob=true) \"?.inc\"", R"({"x":1,"x":2})"},
        {".include(glob=true) \"/mem/*.inc\"", R"({"x":3,"x":1,"x":2})"},
        {".include(glob=true) \"*/*.inc\"", R"({"x":4})"},
        {".include(glob=true) \"a.conf\"", R"({"a":0})"},
        {".include \"*.inc\"", "line 1, column 1: .include: cannot open included file '*.inc': "
                               "no such file"},
        {".include(glob=true) \"[ab].inc\"",
         "line 1, column 1: .include: cannot open included file '[ab].inc': no such file"},
        {".include(glob=true, try=true) \"none*.conf\"\na = 1", R"({"a":1})"},
        {".include(glob=true) \"none?.conf\"",
         "line 1, column 1: .include: no file matches the pattern 'none?.conf'"},
    };
    for (const auto& [text, expected] : cases) {
        std::string error;
        const std::string tree = read_with(files, text, error);
        // A reader error wins over the tree, so each expected text is either a tree or an error.
        EXPECT_EQ(error.empty() ? tree : error, expected) << text;
    }
}

// Files are written in the order b, a, c to show the result is sorted, not in creation order; at
// this level brackets do match, unlike through the reader's glob option above.
TEST(LocalFiles, GlobGivesSortedMatches) {
    test_support::temp_dir dir;
    for (const char* name : {"b.inc", "a.inc", "c.conf"})
        test_support::write_file(dir.file(name), "x = 1\n");
    const ucl::file_access& files = ucl::local_files();
    EXPECT_EQ(files.glob(dir.file("*.inc")),
              (std::vector<std::string>{dir.file("a.inc"), dir.file("b.inc")}));
    EXPECT_EQ(files.glob(dir.file("?.conf")), std::vector<std::string>{dir.file("c.conf")});
    EXPECT_EQ(files.glob(dir.file("[ab].inc")),
              (std::vector<std::string>{dir.file("a.inc"), dir.file("b.inc")}));
    EXPECT_EQ(files.glob(dir.file("none*")), std::vector<std::string>{});
}

// An object read again by a merging include keeps the priority of each member written before.
TEST(MemoryFiles, MergedObjectsKeepTheirMembersPriorities) {
    // s is first written at priority 5, so the merged m.conf at priority 1 loses x = 2 and t.u = 5
    // but adds y = 3; c inherits the merged s and its own x = 9 replaces x in place, keeping x
    // first.
    const memory_files files(
        std::map<std::string, std::string>{{"/mem/m.conf", "s { x = 2; y = 3; t { u = 5 } }\n"}});
    std::string error;
    EXPECT_EQ(read_with(files,
                        ".priority 5\ns { x = 1; t { u = 4 } }\n.priority 0\n"
                        ".include(duplicate=\"merge\", priority=1) \"m.conf\"\n"
                        "c { .inherit \"s\"\n x = 9 }",
                        error),
              R"({"s":{"x":1,"t":{"u":4},"y":3},"c":{"x":9,"t":{"u":4},"y":3}})");
    EXPECT_EQ(error, "");
}

TEST(MemoryFiles, MacroErrorsNameTheFiles) {
    const memory_files files({{"/mem/a.conf", "a = 1\n"}, {"/mem/bad.conf", "a = {\n"}});
    // The error of bad.conf starts with the included file's path, while macro errors give the
    // macro's position in the outer text; .includes looks for the signature at the resolved path
    // with ".sig" appended.
    const std::pair<const char*, const char*> cases[] = {
        {".include \"absent.conf\"",
         "line 1, column 1: .include: cannot open included file 'absent.conf': no such file"},
        {".load(key=\"k\") \"dir\"",
         "line 1, column 1: .load: cannot read the file 'dir': expected a readable regular file"},
        {".include \"bad.conf\"", "/mem/bad.conf: line 2, column 1: expected '}' to close the "
                                  "object opened at line 1, column 5, found the end of the text"},
        {".includes \"a.conf\"", "line 1, column 1: .includes: cannot open the signature file "
                                 "'/mem/a.conf.sig': no such file"},
        {".include(glob=true) \"none*.conf\"",
         "line 1, column 1: .include: no file matches the pattern 'none*.conf'"},
    };
    for (const auto& [text, expected] : cases) {
        std::string error;
        // The tree is discarded; only the error text is checked.
        read_with(files, text, error);
        EXPECT_EQ(error, expected) << text;
    }
}

} // namespace
