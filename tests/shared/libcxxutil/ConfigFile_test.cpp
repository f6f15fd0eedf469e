/*
 * Tests ConfigFile as parser, tree and writer. Most parser tests put text into a temporary file,
 * parse it, and compare the tree as one flat string from dump() along with the errors that
 * MessageRecorder caught. The writer tests build trees through the setters and compare the text,
 * in block form and in flat form. The rest covers a full round trip, files that cannot be opened
 * or written, and host hooks that take over file access. Options and macros are set before
 * parsing.
 */
#include "shared/libcxxutil/ConfigFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shared/libcxxutil/config_test_util.h"
#include "tcserv/message_recorder.h"

namespace {

using Texts = std::vector<std::string>;

// The tree in the flat form of the writer, plus the kinds of the
// attributes: one text to compare.
std::string dump(const ConfigNode* node, const std::string& prefix = "") {
    std::string out;
    // A node's own attributes come before those of its children, whatever their order in the
    // source: "a.b = 1" followed by "c = 2" is dumped with c first.
    for (ConfigAttribute* a = node->firstAttribute(); a; a = node->nextAttribute(a)) {
        out += prefix + a->name + ":" + ConfigNode::kindName(a->kind) + "=";
        switch (a->kind) {
        case CFG_KIND_STR: out += a->value.text ? a->value.text : "<null>"; break;
        case CFG_KIND_INT32: out += std::to_string(a->value.int32); break;
        case CFG_KIND_INT64: out += std::to_string(a->value.int64); break;
        default:
            for (ConfigListElement* e = a->value.list; e; e = e->next) {
                // The text of a list element must not be null here, since std::string cannot be
                // built from a null pointer.
                out += (e == a->value.list ? "" : ",") +
                       (a->kind == CFG_KIND_STR_LIST ? std::string(e->text) : std::to_string(e->number));
            }
        }
        out += ";";
    }
    for (ConfigNode* c = node->firstChild(false); c; c = c->nextSibling(false)) {
        // A block without a name adds an empty part to the prefix, so "{ x = 1 }" shows as ".x".
        out += dump(c, prefix + c->name + ".");
    }
    return out;
}

// Parses content as a file; the tree's dump and the errors.
struct ParseResult {
    bool ok;
    std::string tree;
    Texts errors;
};

ParseResult parse(const std::string& content, void (*options)(ConfigFile&) = nullptr) {
    // The recorder is created before the file is parsed, so the errors of that parse reach it.
    MessageRecorder messages;
    ConfigFiles files;
    std::string path = files.put("t.cfg", content);
    ConfigFile file("test", nullptr, false);
    if (options) options(file);
    bool ok = file.parseFile(path.c_str());
    Texts errors;
    for (std::string e : messages.errors()) {
        // The path of the temporary file varies, so its quoted form is replaced by F to keep the
        // expected errors constant.
        const std::string quoted = "\"" + path + "\"";
        size_t at = e.find(quoted);
        if (at != std::string::npos) e.replace(at, quoted.size(), "F");
        errors.push_back(e);
    }
    // The tree is returned even after a failed parse, so the tables can check what was stored
    // before the error.
    return {ok, dump(&file), errors};
}

std::string written(ConfigFile& file) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    file.write(stream);
    // The buffer and its size are only reliable once the stream is flushed or closed, so this has
    // to come before the string is built. The buffer then belongs to the caller and is freed
    // below.
    fclose(stream);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

TEST(ConfigFileTest, Statements) {
    struct Case {
        int line;
        std::string content;
        std::string tree;
        Texts errors = {};
        bool ok = true;
    };
    // Repeating a name keeps both attributes, and += does the same for integers but extends
    // strings and lists. Numbers that fit in 32 unsigned bits become int32, so 4294967295 turns
    // into -1, while 4294967296 is int64; a leading 0 means octal, so 010 is 8. Words for 1 match
    // by their beginning, as "yesterday" shows, while words for 0 must match whole, so "falsey" is
    // an error. Parsing stops at the first error but keeps what was read: the list broken after
    // "a" still holds "a".
    const Case cases[] = {
        {__LINE__, "Port = 4242\nPid = 1234\n", "Port:int32=4242;Pid:int32=1234;"},
        {__LINE__, "a.b.c = 1\n", "a.b.c:int32=1;"},
        {__LINE__, "a.b = 1\nc = 2\n", "c:int32=2;a.b:int32=1;"},
        {__LINE__, "a.\nx = 1\n", "x:int32=1;"},
        {__LINE__, "a { x = 1 }\ny = 2\n", "y:int32=2;a.x:int32=1;"},
        {__LINE__, "a {\n x = 1\n b {\n  y = 2\n }\n z = 3\n}\nw = 4\n",
         "w:int32=4;a.x:int32=1;a.z:int32=3;a.b.y:int32=2;"},
        {__LINE__, "{ x = 1 }\n{ x = 2 }\n", ".x:int32=1;.x:int32=2;"},
        {__LINE__, "a = 1\na += 2\n", "a:int32=1;a:int32=2;"},
        {__LINE__, "s = \"x\"\ns += \"y\"\n", "s:str=xy;"},
        {__LINE__, "l = { \"a\" }\nl += { \"b\", \"c\" }\n", "l:str_list=a,b,c;"},
        {__LINE__, "x = { \"a\"\n}\n", "x:str_list=a;"},
        {__LINE__, "\"odd name\" = \"v\\tw\"\n", "odd name:str=v\tw;"},
        {__LINE__, "a = 1; b = 2\n", "a:int32=1;b:int32=2;"},
        {__LINE__, "v =\n5\n", "v:int32=5;"},  // the value may begin on the next line
        {__LINE__, "big = 4294967296\nm = 4294967295\nh = 0xFFFFFFFF\no = 010\n",
         "big:int64=4294967296;m:int32=-1;h:int32=-1;o:int32=8;"},
        {__LINE__, "n = - 5\nn2 = -5\nt = 12abc\nneg = -4294967296\n",
         "n:int32=-5;n2:int32=-5;t:int32=12;neg:int64=-4294967296;"},
        {__LINE__, "f = on\ng = Yes\nm = none\nv = false\no = only\nt = TRUEST\nx = off\ny = yesterday\n",
         "f:int32=1;g:int32=1;m:int32=0;v:int32=0;o:int32=1;t:int32=1;x:int32=0;y:int32=1;"},
        {__LINE__, "v = falsey\n", "", {"F, line 1: parse error: "}, false},
        {__LINE__, "v = False2\n", "", {"F, line 1: parse error: "}, false},
        {__LINE__, "x = hello\n", "", {"F, line 1: parse error: "}, false},
        {__LINE__, "x = { \"a\",\n\"b\" }\n", "x:str_list=a;", {"F, line 1: parse error: unexpected end of line"}, false},
        {__LINE__, "x = { }\n", "", {"F, line 1: parse error: expected a string"}, false},
        {__LINE__, "x = { 1 }\n", "", {"F, line 1: parse error: expected a string"}, false},
        {__LINE__, "x = { \"a\" \"b\" }\n", "x:str_list=a;", {"F, line 1: parse error: expected '}'"}, false},
        {__LINE__, "x = {\n", "", {"F, line 1: parse error: unexpected end of line"}, false},
        {__LINE__, "}\n", "", {"F, line 1: parse error: unexpected '}'"}, false},
        {__LINE__, "a {\nx = 1\n", "a.x:int32=1;", {"F, At end of source: parse error: expected '}'"}, false},
        {__LINE__, "name\n", "", {"F, line 1: parse error: unexpected end of line"}, false},
        {__LINE__, "= 5\n", "", {"F, line 1: parse error: empty attribute name"}, false},
        {__LINE__, "x =", "", {"F, At end of source: parse error: empty attribute value"}, false},
        {__LINE__, "a -= 1\n", "", {"F, line 1: parse error: unknown operator sequence \"-=\" "}, false},
        {__LINE__, "a b\n", "", {"F, line 1: parse error: unknown operator sequence \"b\" "}, false},
        {__LINE__, "a = -\n", "", {"F, line 1: parse error: unexpected end of line"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ParseResult r = parse(c.content);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.tree, c.tree);
        EXPECT_EQ(r.errors, c.errors);
    }
}

TEST(ConfigFileTest, Options) {
    // The first element decides the kind of the list. A minus sign is accepted on the first
    // element but not on a later one, so { 1, -2 } keeps just the 1.
    ParseResult lists = parse("l = { -3, 4, 0x10 }\nm = { \"s\" }\nbad = { 1, -2 }\n",
                              [](ConfigFile& f) { f.setIntegerLists(true); });
    EXPECT_EQ(lists.tree, "l:int32_list=-3,4,16;m:str_list=s;bad:int32_list=1;");
    EXPECT_EQ(lists.errors, Texts{"F, line 3: parse error: expected an integer"});
    // K multiplies by 1024 and M by 1048576, in either case of letter. 4096M is 2^32, too large
    // for 32 bits, so it becomes int64.
    ParseResult sizes = parse("a = 2K\nb = 3m\nc = 4096M\n", [](ConfigFile& f) { f.setSizeSuffixes(true); });
    EXPECT_EQ(sizes.tree, "a:int32=2048;b:int32=3145728;c:int64=4294967296;");
    // In flat form values need no quotes and are not interpreted: 12 stays a string.
    ParseResult flat = parse("a = hello\nb = 12\nc = \"q\"\n", [](ConfigFile& f) { f.setFlatForm(true); });
    EXPECT_EQ(flat.tree, "a:str=hello;b:str=12;c:str=q;");
    ParseResult goes_on = parse("a = bad\nb = 1\n}\nc = 2 junk\nd = 3\n",
                                [](ConfigFile& f) { f.setContinueAfterErrors(true); });
    // With this option the result is true although three errors were reported, so it does not show
    // whether every line was accepted. The attribute c is kept because its value was complete
    // before the junk.
    EXPECT_TRUE(goes_on.ok);
    EXPECT_EQ(goes_on.tree, "b:int32=1;c:int32=2;d:int32=3;");
    EXPECT_EQ(goes_on.errors, (Texts{"F, line 1: parse error: ", "F, line 3: parse error: unexpected '}'",
                                     "F, line 4: parse error: unexpected end of line"}));
}

TEST(ConfigFileTest, MacrosInValues) {
    MessageRecorder messages;
    ConfigFiles files;
    std::string path = files.put("m.cfg",
                                 "%define N 7\nn = ${N}\n"
                                 "s = \"${__TARGET_DIR__}|$N|$9|$ x\"\n"
                                 "%if N > 5\nbig = yes\n%endif\n");
    ConfigFile file("m", nullptr, false);
    file.defineMacro("__TARGET_DIR__", "/t");
    file.setExportMacros(true);
    ASSERT_TRUE(file.parseFile(path.c_str()));
    // "$9" and "$ x" stay as written because neither starts a macro name. The %if compares the
    // macro's value, so 7 > 5 lets the next line through.
    EXPECT_EQ(dump(&file), "n:int32=7;s:str=/t|7|$9|$ x;big:int32=1;");
    EXPECT_STREQ(file.macroValue("N", false), "7");
    EXPECT_STREQ(file.macroValue("__DIR__", false), files.path().c_str());
    // The main file counts as one of the included files.
    EXPECT_EQ(file.includedFiles()->count, 1);
    EXPECT_FALSE(file.hadErrors());
}

TEST(ConfigFileTest, WriterForms) {
    ConfigFile file("w", nullptr, false);
    file.setInt("Port", 4242);
    file.setInt("Pid", 1234);
    EXPECT_EQ(written(file), "Port = 4242\nPid = 1234\n");

    ConfigFile tree("w", nullptr, false);
    ConfigNode* server = tree.addChild("server");
    server->setString("host", "a b");
    // The writer uses hexadecimal for 64-bit values and decimal for 32-bit ones.
    server->addChild("limits")->setInt64("max", 0x100000000LL);
    EXPECT_EQ(written(tree), "server {\n    host = \"a b\"\n    limits {\n        max = 0x100000000\n    }\n}\n");
    tree.setFlatForm(true);
    EXPECT_EQ(written(tree), "server.host=\"a b\"\nserver.limits.max=0x100000000\n");

    ConfigFile kinds("k", nullptr, false);
    kinds.addStringList("l", "x\"y");
    // A null list element is written as an empty string, as is the null value of "nul" below.
    kinds.appendStringList("l", nullptr);
    kinds.addIntList("n", -1);
    kinds.appendIntList("n", 2);
    kinds.setString("nul", nullptr);
    kinds.addChild("odd name")->setInt("v", 1);
    EXPECT_EQ(written(kinds), "l = { \"x\\\"y\", \"\" }\nn = { -1, 2 }\nnul = \"\"\n\"odd name\" {\n    v = 1\n}\n");
    // Flat form writes lists as "...", so their elements are lost, and it leaves "odd name"
    // unquoted. Only block form keeps both.
    kinds.setFlatForm(true);
    EXPECT_EQ(written(kinds), "l=...\nn=...\nnul=\"\"\nodd name.v=1\n");
}

TEST(ConfigFileTest, RoundTrip) {
    MessageRecorder messages;
    ConfigFiles files;
    ConfigFile out("out", nullptr, false);
    out.setInt("Port", 4242);
    out.setInt("Pid", -1234);
    out.setInt("min", INT32_MIN);
    out.setString("text", "tab\there \x01 \"q\" back\\slash 'single' #hash");
    // The file does not record the kind; the parser chooses it from the number. A plain -5 would
    // come back as int32, so the written form must be too large for 32 bits for this to stay
    // int64.
    out.setInt64("big", -5);
    out.setInt64("small", 77);  // comes back as an int32
    out.addStringList("names", "a");
    out.appendStringList("names", "b c");
    out.addIntList("numbers", -7);
    out.appendIntList("numbers", 8);
    ConfigNode* child = out.addChild("child with blank");
    child->setString("x", "y");
    child->addChild("deeper")->setInt("z", 0);
    std::string path = files.at("zone.cfg");
    ASSERT_TRUE(out.writeFile(path.c_str()));

    ConfigFile in("in", nullptr, false);
    // Without this option { -7, 8 } would be refused, because list elements would have to be
    // strings.
    in.setIntegerLists(true);
    ASSERT_TRUE(in.parseFile(path.c_str()));
    EXPECT_FALSE(in.hadErrors());
    EXPECT_EQ(in.getInt("Port", -1), 4242);
    EXPECT_EQ(in.getInt("Pid", 0), -1234);
    EXPECT_EQ(dump(&in),
              "Port:int32=4242;Pid:int32=-1234;min:int32=-2147483648;"
              "text:str=tab\there \x01 \"q\" back\\slash 'single' #hash;big:int64=-5;small:int32=77;"
              "names:str_list=a,b c;numbers:int32_list=-7,8;"
              "child with blank.x:str=y;child with blank.deeper.z:int32=0;");
    EXPECT_TRUE(messages.errors().empty());
}

TEST(ConfigFileTest, MissingAndUnwritableFiles) {
    MessageRecorder messages;
    ConfigFiles files;
    ConfigFile file("zone", nullptr, false);
    // A file that cannot be opened makes the call fail without a message, for reading and writing
    // alike.
    EXPECT_FALSE(file.parseFile(files.at("none.cfg").c_str()));
    EXPECT_TRUE(file.hadErrors());
    EXPECT_FALSE(file.writeFile(files.at("no/such/dir.cfg").c_str()));
    EXPECT_TRUE(messages.errors().empty());
    file.setInt("Port", 1);
    // On Linux /dev/full opens normally and then refuses the data. Because stdio buffers, the
    // error may first appear at flush or close. Unlike a failed open, this is reported.
    EXPECT_FALSE(file.writeFile("/dev/full"));
    EXPECT_EQ(messages.errors(), Texts{"failed when writing /dev/full"});
}

TEST(ConfigFileTest, HooksTakeOverFiles) {
    struct Seen {
        Texts calls;
    };
    static Seen seen;
    // The object is static, so it would still hold the old calls if the test ran again in the same
    // process.
    seen.calls.clear();
    ConfigFiles files;
    std::string path = files.put("h.cfg", "a = 1\n");
    // The test never deletes the hooks itself; it hands them to the ConfigFile below with true as
    // the last argument.
    ConfigHostHooks* hooks = new ConfigHostHooks;
    hooks->init(
        &seen, [](void* user, uint32_t) { static_cast<Seen*>(user)->calls.push_back("release"); }, nullptr,
        nullptr, nullptr,
        [](void* user, const char* includer, const char*, int depth) {
            // The file parsed directly has no includer and depth 0, which gives "may top 0".
            static_cast<Seen*>(user)->calls.push_back(std::string("may ") + (includer ? includer : "top") + " " +
                                                      std::to_string(depth));
            return true;
        },
        [](void* user, const char* p, const char* mode) {
            static_cast<Seen*>(user)->calls.push_back(std::string("open ") + mode);
            // Passes plain "r" or "w" to fopen, since the "t" in the received mode is not part of
            // standard C.
            return fopen(p, mode[0] == 'r' ? "r" : "w");
        },
        [](void* user, FILE*, const char* prefix, bool) {
            // The prefix is null for the root and empty for a child directly below it, so it names
            // the parents rather than the node itself.
            static_cast<Seen*>(user)->calls.push_back(std::string("node ") + (prefix ? prefix : "<root>"));
        });
    {
        // The file lives in its own block so that its destructor has already run, and recorded
        // "release", when the calls are compared.
        ConfigFile file("h", hooks, true);
        ASSERT_TRUE(file.parseFile(path.c_str()));
        // Gives the writer a second node, so the hook is seen once for the root and once for a
        // child.
        file.addChild("c");
        ASSERT_TRUE(file.writeFile(files.at("out.cfg").c_str()));
    }
    EXPECT_EQ(seen.calls, (Texts{"may top 0", "open rt", "open wt", "node <root>", "node ", "release"}));
}

}  // namespace
