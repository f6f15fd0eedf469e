/*
 * Checks path normalizing, joining, relative paths, splitting, prefix relations and extensions,
 * mostly through tables. The preferred separator is process-wide, so PathSeparatorTest runs its
 * tables under both separators and then puts '/' back, which the plain PathTest cases rely on.
 * Tables in the first group write '\\' where the preferred separator should appear and '/' where
 * the input's own separator must survive. A null answer is compared as the text "<NULL>".
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shared/indgen.h"
#include "support/take_string.h"

namespace {

// Expected texts are written with '\\' as the written separator; a run
// with '/' preferred expects '/' in their place.
std::string with_separator(std::string text, char separator) {
    for (char& c : text) {
        if (c == '\\') c = separator;
    }
    return text;
}

// Runs every case once with each preferred separator and restores '/'.
class PathSeparatorTest : public ::testing::TestWithParam<char> {
protected:
    void SetUp() override { gen_set_path_separator(GetParam()); }
    void TearDown() override { gen_set_path_separator('/'); }
    // A null expectation turns into the text that take_string gives for a null answer, so both
    // kinds of row share one comparison.
    std::string expect(const char* text) const { return text ? with_separator(text, GetParam()) : "<NULL>"; }
};

TEST_P(PathSeparatorTest, Normalize) {
    struct Case {
        int line;
        const char* input;
        const char* expected;
    };
    // A ".." removes the component before it; with none left it stays in a relative path
    // ("a/../../b" gives "..\b") and is dropped at a root ("/../a" gives "\a"). A leading "."
    // survives unless a ".." follows, and a trailing separator is kept, doubled ones becoming one.
    // Drive letters become upper case, and the double separator before a server name remains.
    const Case cases[] = {
        {__LINE__, "a/./b/.", "a\\b"},
        {__LINE__, "a/b/../c", "a\\c"},
        {__LINE__, "a//b", "a\\b"},
        {__LINE__, "a/b//", "a\\b\\"},
        {__LINE__, "/a/./b/../c/", "\\a\\c\\"},
        {__LINE__, "c:\\a\\.\\b\\", "C:\\a\\b\\"},
        {__LINE__, "x/./../y", "y"},
        {__LINE__, "./../a", "..\\a"},
        {__LINE__, "//server/share/../x", "\\\\server\\x"},
        {__LINE__, "/", "\\"},
        {__LINE__, "", ""},
        {__LINE__, "/./a", "\\.\\a"},
        {__LINE__, "./a", ".\\a"},
        {__LINE__, "a/b/", "a\\b\\"},
        {__LINE__, "a.b/c", "a.b\\c"},
        {__LINE__, "C:..", "C:.."},
        {__LINE__, "c:", "C:"},
        {__LINE__, "a/../../b", "..\\b"},
        {__LINE__, "a/b/../../..", ".."},
        {__LINE__, "a/..", ""},
        {__LINE__, "/../a", "\\a"},
        {__LINE__, "/..", "\\"},
        {__LINE__, "C:/../x", "C:\\x"},
        {__LINE__, "a/b/..", "a"},
        {__LINE__, "../../x", "..\\..\\x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The path is rewritten in place, so each row needs a writable copy of its own.
        std::string buffer = c.input;
        gen_path_normalize_all(buffer.data());
        // Compared through c_str() because the string's own size still has the old length; the new
        // terminator marks the end.
        EXPECT_EQ(buffer.c_str(), expect(c.expected));
    }
    gen_path_normalize_all(nullptr);
}

TEST_P(PathSeparatorTest, NormalizePlainKeepsBackslashes) {
    std::string buffer = "a\\b/./c/../d";
    gen_path_normalize_plain(buffer.data());
    // Written without expect(): the backslash is an ordinary character here and the '/' stays,
    // whichever separator is preferred.
    EXPECT_EQ(buffer.c_str(), std::string("a\\b/d"));
}

TEST_P(PathSeparatorTest, Join) {
    struct Case {
        int line;
        const char* dir;
        const char* name;
        const char* join;
        const char* join_abs;
    };
    // An absolute name replaces the directory and comes back as written, as does a name joined to
    // an empty or null directory: "b/./c" is not normalized. A real join is, and one that cancels
    // out gives "." where normalizing alone gives an empty text. The two functions differ only for
    // "~" and "~/x", which join_abs takes as absolute; "~x" is an ordinary name to both.
    const Case cases[] = {
        {__LINE__, "C:/a", "b", "C:\\a\\b", "C:\\a\\b"},
        {__LINE__, "a\\", "b", "a\\b", "a\\b"},
        {__LINE__, "a", "../b", "b", "b"},
        {__LINE__, "a", "..", ".", "."},
        {__LINE__, "a", "/x", "/x", "/x"},
        {__LINE__, "", "b", "b", "b"},
        {__LINE__, nullptr, "b/./c", "b/./c", "b/./c"},
        {__LINE__, "a", "", "a", "a"},
        {__LINE__, "a", nullptr, "a", "a"},
        {__LINE__, "a", "~/x", "a\\~\\x", "~/x"},
        {__LINE__, "a", "~", "a\\~", "~"},
        {__LINE__, "a", "~x", "a\\~x", "a\\~x"},
        {__LINE__, "a/", "/b", "/b", "/b"},
        {__LINE__, nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(take_string(gen_path_join(c.dir, c.name)), expect(c.join));
        EXPECT_EQ(take_string(gen_path_join_abs(c.dir, c.name)), expect(c.join_abs));
    }
    // Joins from the left: "/b" replaces "a", and adding "c" then normalizes the result. In the
    // next call the absolute part comes last, so it is returned as written.
    EXPECT_EQ(take_string(gen_path_join3("a", "/b", "c")), expect("\\b\\c"));
    EXPECT_EQ(take_string(gen_path_join_abs3("a", "b", "/c")), "/c");
    EXPECT_EQ(take_string(gen_path_join4("a", "b", "c", "d")), expect("a\\b\\c\\d"));
    EXPECT_EQ(take_string(gen_path_join_free(gen_strdup("x"), "y")), expect("x\\y"));
}

TEST_P(PathSeparatorTest, Relative) {
    struct Case {
        int line;
        const char* from;
        const char* to;
        // Limits the ".." steps: from "/x/a/b/c" to "/x/e" takes three and passes with 3, while
        // one level deeper takes four and gives null.
        int max_up;
        const char* expected;
    };
    // Something besides the root must be shared: "/a" to "/b" has no answer, but "C:/a" to "C:/b"
    // does, the drive counting as common. Case is ignored when matching. A target below the start
    // keeps its own separators, as in "z/w", and equal paths give ".".
    const Case cases[] = {
        {__LINE__, "C:/a/b", "C:/a/c/d", 3, "..\\c\\d"},
        {__LINE__, "C:/a/b", "C:/a", 3, ".."},
        {__LINE__, "C:/a", "C:/b", 3, "..\\b"},
        {__LINE__, "/a", "/b", 3, nullptr},
        {__LINE__, "/x/y", "/x/y", 3, "."},
        {__LINE__, "/x/y", "/x/y/z/w", 0, "z/w"},
        {__LINE__, "/x/a/b", "/x/c", 0, nullptr},
        {__LINE__, "/x/a/b/c/d", "/x/e", 3, nullptr},
        {__LINE__, "/x/a/b/c", "/x/e", 3, "..\\..\\..\\e"},
        {__LINE__, "a/b", "a/c", 3, nullptr},
        {__LINE__, "/X/Y", "/x/y/z", 3, "z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(take_string(gen_path_relative(c.from, c.to, 0, c.max_up)), expect(c.expected));
    }
    // Null input has no answer even with the retry turned on.
    EXPECT_EQ(take_string(gen_path_relative(nullptr, "/a", 1, 3)), "<NULL>");
}

// The TEST_P bodies above run only through this instantiation, once for each value.
INSTANTIATE_TEST_SUITE_P(BothSeparators, PathSeparatorTest, ::testing::Values('\\', '/'));

TEST(PathTest, RelativeRetryMakesBothAbsolute) {
    // Relative paths are made absolute against the same current directory.
    EXPECT_EQ(take_string(gen_path_relative("a/b", "a/c", 0, 3)), "<NULL>");
    EXPECT_EQ(take_string(gen_path_relative("a/b", "a/c", 1, 3)), "../c");
}

TEST(PathTest, SeparatorSelection) {
    EXPECT_EQ(gen_path_separator(), '/');
    // A refused character is echoed back without being stored, so the return value does not tell
    // whether the separator changed.
    EXPECT_EQ(gen_set_path_separator('x'), 'x');
    EXPECT_EQ(gen_path_separator(), '/');
    EXPECT_EQ(gen_set_path_separator('\\'), '\\');
    EXPECT_EQ(gen_path_separator(), '\\');
    // This test has no fixture to restore the separator, so it does so itself.
    gen_set_path_separator('/');
}

TEST(PathTest, AbsoluteAndRooted) {
    struct Case {
        int line;
        const char* path;
        int absolute;
        int rooted;
    };
    // The two answers part only at "~user", which is rooted but not absolute. The character before
    // the colon need not be a letter, as "1:x" shows.
    const Case cases[] = {
        {__LINE__, "/a", 1, 1},   {__LINE__, "\\a", 1, 1},  {__LINE__, "C:", 1, 1},  {__LINE__, "1:x", 1, 1},
        {__LINE__, "~", 1, 1},    {__LINE__, "~/x", 1, 1},  {__LINE__, "~\\x", 1, 1}, {__LINE__, "~user", 0, 1},
        {__LINE__, "a/b", 0, 0},  {__LINE__, "", 0, 0},     {__LINE__, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_is_absolute(c.path), c.absolute);
        EXPECT_EQ(gen_is_rooted(c.path), c.rooted);
    }
}

TEST(PathTest, DirnameAndBasename) {
    struct Case {
        int line;
        const char* path;
        const char* dirname;
        const char* basename;
    };
    // Only the last separator is cut off, so "a//b" leaves "a/", while a root keeps its own: "/"
    // and "C:/" are their own directory. A drive prefix counts as a directory, giving "C:" for
    // "C:a". Without any directory the answer is null rather than an empty text or ".".
    const Case cases[] = {
        {__LINE__, "a/b", "a", "b"},
        {__LINE__, "/a", "/", "a"},
        {__LINE__, "/", "/", ""},
        {__LINE__, "a/", "a", ""},
        {__LINE__, "a//b", "a/", "b"},
        {__LINE__, "C:", "C:", ""},
        {__LINE__, "C:a", "C:", "a"},
        {__LINE__, "C:foo", "C:", "foo"},
        {__LINE__, "C:/a/b", "C:/a", "b"},
        {__LINE__, "C:/", "C:/", ""},
        {__LINE__, "//srv/share", "//srv", "share"},
        {__LINE__, "a", nullptr, "a"},
        {__LINE__, "", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(take_string(gen_dirname(c.path)), view_string(c.dirname));
        EXPECT_EQ(view_string(gen_basename(c.path)), c.basename);
    }
    // This variant splits at colons too, and the last one decides.
    EXPECT_EQ(view_string(gen_basename_colon("x:a:b")), "b");
    EXPECT_EQ(gen_is_bare_name("a"), 1);
    EXPECT_EQ(gen_is_bare_name("C:a"), 0);
    EXPECT_EQ(gen_is_bare_name(""), 0);
    EXPECT_EQ(gen_is_bare_name_colon("a:b"), 0);
    EXPECT_EQ(gen_basename_equals("x/y", "y"), 1);
    // An empty name does not match, although the basename of "x/" is itself empty.
    EXPECT_EQ(gen_basename_equals("x/", ""), 0);
    EXPECT_EQ(gen_basename_equals("x/Y", "y"), 0);
}

TEST(PathTest, Components) {
    struct Case {
        int line;
        const char* path;
        int depth;
        const char* first;
        const char* first_end;  // the rest of the path from the answered position
    };
    // Depth is not a plain count of names: "/" and "/a" both give 1, and "//srv/x" gives 3. For
    // "/a" the component is "a", yet the end position is the leading separator. Without any
    // separator the end is null.
    const Case cases[] = {
        {__LINE__, "a/b/", 2, "a", "/b/"},
        {__LINE__, "/a", 1, "a", "/a"},
        {__LINE__, "/", 1, "", "/"},
        {__LINE__, "C:/x", 2, "C:", "/x"},
        {__LINE__, "//srv/x", 3, "srv", "/x"},
        {__LINE__, "abc", 1, "abc", nullptr},
        {__LINE__, "", 0, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_path_depth(c.path), c.depth);
        EXPECT_EQ(take_string(gen_path_first_component(c.path)), c.first);
        EXPECT_EQ(view_string(gen_path_first_component_end(c.path)), view_string(c.first_end));
    }
    EXPECT_EQ(gen_path_depth(nullptr), 0);
}

TEST(PathTest, PrefixRelations) {
    struct Case {
        int line;
        const char* dir;
        const char* path;
        int child;
        int under;
        int same_dir;
    };
    // A child is exactly one level down, under means any depth, and same_dir compares what
    // precedes the last name, so "/a" and "/ab" share a directory. The trailing separator matters:
    // "/a/" is under itself, "/a" is not. A prefix must stop at a component boundary, which rules
    // out "/ab" below "/a". A colon divides names as well, so "/a/b:c" is under "/a" but no child
    // of it.
    const Case cases[] = {
        {__LINE__, "/a", "/a/b", 1, 1, 0},
        {__LINE__, "/a/", "/a/b", 1, 1, 1},
        {__LINE__, "/A", "/a/b", 1, 1, 0},
        {__LINE__, "/a", "/a/b/c", 0, 1, 0},
        {__LINE__, "/a", "/ab", 0, 0, 1},
        {__LINE__, "/a", "/a", 0, 0, 1},
        {__LINE__, "/a/", "/a/", 0, 1, 1},
        {__LINE__, "", "x", 1, 0, 1},
        {__LINE__, "/a", "/a//b", 1, 1, 0},
        {__LINE__, "/a", "/a/b:c", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_path_is_child(c.dir, c.path), c.child);
        EXPECT_EQ(gen_path_is_under(c.dir, c.path), c.under);
        EXPECT_EQ(gen_same_directory(c.dir, c.path), c.same_dir);
    }
    EXPECT_EQ(gen_path_equal("A/b", "a/B"), 1);
    // Two nulls are equal paths, while a null has no directory to share in the last check below.
    EXPECT_EQ(gen_path_equal(nullptr, nullptr), 1);
    EXPECT_EQ(gen_path_equal("a", nullptr), 0);
    EXPECT_EQ(gen_same_directory(nullptr, "a"), 0);
}

TEST(PathTest, EndsWith) {
    struct Case {
        int line;
        const char* path;
        const char* tail;
        int case_sensitive;
        int expected;
    };
    // A match must begin at a component, so "xb/c" does not end with "b/c". Leading "." and ".."
    // parts of the tail are skipped, both separators match each other, and a tail longer than the
    // path fails.
    const Case cases[] = {
        {__LINE__, "/a/b/c", "b/c", 1, 1},      {__LINE__, "/a/xb/c", "b/c", 1, 0},
        {__LINE__, "/a/B/c", "b/c", 1, 0},      {__LINE__, "/a/B/c", "b/c", 0, 1},
        {__LINE__, "a\\b\\c", "./b/c", 1, 1},   {__LINE__, "/a/b/c", "../../b/c", 1, 1},
        {__LINE__, "b/c", "a/b/c", 1, 0},       {__LINE__, "b/c", "b/c", 1, 1},
        {__LINE__, nullptr, "c", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_path_ends_with(c.path, c.tail, c.case_sensitive), c.expected);
    }
}

TEST(PathTest, Extensions) {
    struct Case {
        int line;
        const char* path;
        const char* extension;
    };
    // Numeric parts after "so" or "sa" are passed over, and the answer stops there: "libx.so.1.2"
    // gives "so". After other names the number is the extension, as in "a.b.12". A final dot gives
    // an empty extension, no dot gives null, and a dot in a directory name does not count.
    const Case cases[] = {
        {__LINE__, "a.c", "c"},           {__LINE__, "dir.d/a", nullptr},   {__LINE__, "libx.so.1", "so"},
        {__LINE__, "libx.so.1.2", "so"},  {__LINE__, "libx.sa.3", "sa"},    {__LINE__, "prog.12", "12"},
        {__LINE__, "a.b.12", "12"},       {__LINE__, "a.", ""},             {__LINE__, "lib.so.1", "so"},
        {__LINE__, "x/libq.so.12", "so"}, {__LINE__, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(view_string(gen_extension(c.path)), view_string(c.extension));
    }
    EXPECT_EQ(gen_has_extension("a.TXT", ".txt"), 1);
    // With null as the extension, the question is whether the path has any at all.
    EXPECT_EQ(gen_has_extension("a", nullptr), 0);
    EXPECT_EQ(gen_has_extension("a.x", nullptr), 1);
    EXPECT_EQ(gen_has_extension("libx.so.2", "so"), 1);
    // With no extension to replace, the new one is appended, and the dot in "dir.d" is left alone.
    EXPECT_EQ(take_string(gen_change_extension("dir.d/a", "o")), "dir.d/a.o");
    EXPECT_EQ(take_string(gen_change_extension("a.c", ".o")), "a.o");
    EXPECT_EQ(take_string(gen_change_extension("a.c", nullptr)), "a");
    // Without a path there is nothing to attach to, so the extension comes back without its dot.
    EXPECT_EQ(take_string(gen_change_extension(nullptr, ".o")), "o");
    EXPECT_EQ(take_string(gen_add_extension("a.c", ".o")), "a.c.o");
    EXPECT_EQ(take_string(gen_add_extension("a", nullptr)), "a");
    EXPECT_EQ(take_string(gen_basename_change_extension("x/a.c", "h")), "a.h");
    // The stem runs up to the last dot, 3 characters for "a.b.c", or over the whole name if there
    // is none.
    EXPECT_EQ(gen_stem_length("a.b.c"), 3);
    EXPECT_EQ(gen_stem_length("abc"), 3);
    EXPECT_EQ(gen_same_stem("x/a.c", "y/a.h"), 1);
    // Stems are compared with case, unlike gen_path_equal, and their directories play no part.
    EXPECT_EQ(gen_same_stem("x/a.c", "y/A.h"), 0);
}

TEST(PathTest, DeriveAndSymbolFile) {
    // The source gives only its bare stem: "src/prog.c" becomes "prog", then the suffix and
    // extension are added and the directory is put in front.
    EXPECT_EQ(take_string(gen_path_derive("out", "src/prog.c", "_x", "o")), "out/prog_x.o");
    EXPECT_EQ(take_string(gen_path_derive("", "src/prog.c", nullptr, nullptr)), "prog");
    EXPECT_EQ(take_string(gen_path_derive(nullptr, "prog.c", nullptr, "o")), "prog.o");
    EXPECT_EQ(take_string(gen_path_derive("out/./x", "p", nullptr, "o")), "out/x/p.o");
    // Without a source name the extension text alone becomes the file name, with no dot.
    EXPECT_EQ(take_string(gen_path_derive("d", nullptr, nullptr, "o")), "d/o");
    // The variable overrides the default extension "sym", so a value inherited from the
    // environment must go before the default can be checked.
    unsetenv("KORVASYM");
    EXPECT_EQ(take_string(gen_symbol_file_name("prog.exe")), "prog.sym");
    setenv("KORVASYM", ".dbg", 1);
    EXPECT_EQ(take_string(gen_symbol_file_name("prog.exe")), "prog.dbg");
    // The environment outlives the test, so the override is removed again.
    unsetenv("KORVASYM");
}

}  // namespace
