/*
 * Builds configuration trees by hand and checks child order, name lookup, sorting, attribute
 * storage, typed reads and copying; two last tests parse a small file through ConfigFile and
 * exercise its macros. The helper functions flatten sibling chains and list attributes into
 * vectors, so that a single comparison covers both content and order. Tests that check diagnostics
 * create a MessageRecorder before the calls under test and compare its texts afterwards. Many
 * steps within a test build on the tree the earlier steps left, so reordering them changes the
 * expected values.
 */
#include "shared/libcxxutil/ConfigNode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/libcxxutil/ConfigFile.h"
#include "shared/libcxxutil/config_test_util.h"
#include "support/gen_owned.h"
#include "tcserv/message_recorder.h"

namespace {

using Texts = std::vector<std::string>;

// Passes the same flag to firstChild and nextSibling, so a hidden node is left out both at the
// head of the chain and further along.
std::vector<std::string> child_names(const ConfigNode& node, bool skip_hidden = false) {
    std::vector<std::string> names;
    for (ConfigNode* c = node.firstChild(skip_hidden); c; c = c->nextSibling(skip_hidden)) names.push_back(c->name);
    return names;
}

// A null list gives an empty vector. A null element text becomes "<null>", because building a
// std::string from a null pointer is undefined.
std::vector<std::string> list_texts(const ConfigListElement* e) {
    std::vector<std::string> out;
    for (; e; e = e->nextElement()) out.push_back(e->elementText() ? e->elementText() : "<null>");
    return out;
}

std::vector<int> list_numbers(const ConfigListElement* e) {
    std::vector<int> out;
    for (; e; e = e->nextElement()) out.push_back(e->number);
    return out;
}

// Follows one root through adds, duplicates, hiding, removal and path lookups. The name lookup and
// the sibling chain are checked separately, since they can disagree once two children share a
// name.
TEST(ConfigNodeTest, Children) {
    ConfigNode root(nullptr);
    EXPECT_STREQ(root.name, "");
    ConfigNode* a = root.addChild("a");
    ConfigNode* b = root.getOrAddChild("b");
    EXPECT_EQ(root.getOrAddChild("a"), a);
    // An empty name matches no child, so getOrAddChild adds a new node on each such call.
    ConfigNode* anon1 = root.getOrAddChild("");
    ConfigNode* anon2 = root.getOrAddChild("");
    EXPECT_NE(anon1, anon2);
    EXPECT_EQ(root.findChild(""), nullptr);
    EXPECT_EQ(root.findChild(nullptr), nullptr);
    ConfigNode* a2 = root.addChild("a");  // the index now names the newer one
    EXPECT_EQ(root.findChild("a"), a2);
    EXPECT_EQ(child_names(root), (Texts{"a", "b", "", "", "a"}));
    // Hiding b affects just the calls that ask to skip hidden nodes: the count is still 5 without
    // the flag and 4 with it.
    b->flags |= ConfigNode::kHidden;
    EXPECT_EQ(root.childCount(false), 5);
    EXPECT_EQ(root.childCount(true), 4);
    EXPECT_EQ(child_names(root, true), (Texts{"a", "", "", "a"}));
    // With false the node is only detached and handed back, so the test has to delete it. With
    // true, as for a2 below, nothing comes back to delete.
    EXPECT_EQ(root.removeChild(b, false), b);
    delete b;
    EXPECT_EQ(root.findChild("b"), nullptr);
    EXPECT_EQ(root.removeChild(a2, true), nullptr);
    // a2 was the last child, so removing it must move lastChild back to anon2.
    EXPECT_EQ(root.lastChild, anon2);
    EXPECT_EQ(root.findChild("a"), nullptr);  // the index held the removed one
    // The first a is still in the tree although findChild no longer returns it, so the test goes
    // on through the saved pointer.
    ConfigNode* c = a->getOrAddChild("x")->getOrAddChild("y");
    ConfigNode* top = root.addChild("top");
    top->addChild("m")->addChild("n");
    EXPECT_NE(root.findChildPath("top", "m", "n"), nullptr);
    // Each name must be a direct child of the node before it; n sits under m, so top and n alone
    // find nothing.
    EXPECT_EQ(root.findChildPath("top", "n"), nullptr);
    EXPECT_EQ(a->findChildPath("x", "y"), c);
    EXPECT_EQ(a->findChildPath("x", "z"), nullptr);
    EXPECT_EQ(take(c->path(true)), ".a.x.y");  // a plain root has a name, empty here
    // The name x now leads to a fresh node without children. c hung under the former x and is not
    // used after this point.
    ConfigNode* replaced = a->replaceChild("x");
    EXPECT_EQ(a->findChild("x"), replaced);
    EXPECT_EQ(replaced->firstChild(false), nullptr);
}

// Sorts the same four children by different keys, each call starting from the order the last one
// left.
TEST(ConfigNodeTest, SortAndMove) {
    ConfigNode root("r");
    for (const char* n : {"d", "B", "a", "c"}) root.addChild(n);
    root.findChild("c")->setString("prio", "1");
    root.findChild("a")->setString("prio", "2");
    // Children with a prio come first, by its value: c with "1", then a with "2". B and d have
    // none and follow in name order.
    root.sortChildren("prio", nullptr, false, false);
    EXPECT_EQ(child_names(root), (Texts{"c", "a", "B", "d"}));
    // Byte order puts uppercase first: 'B' is 0x42 and 'a' is 0x61.
    root.sortChildrenByName();
    EXPECT_EQ(child_names(root), (Texts{"B", "a", "c", "d"}));
    // Without a key the names decide, and the third argument makes the comparison ignore case, so
    // B lands between a and c.
    root.sortChildren(nullptr, nullptr, true, false);
    EXPECT_EQ(child_names(root), (Texts{"a", "B", "c", "d"}));
    root.findChild("d")->setString("alt", "0");
    // The keys are now d "0", c "1" and a "2"; B has neither attribute and stays last.
    root.sortChildren("prio", "alt", false, true);  // d's missing prio takes its alt
    EXPECT_EQ(child_names(root), (Texts{"d", "c", "a", "B"}));
    // The order before the move is d, c, a, B, a. Both a nodes go to the front, the rest keep
    // their relative order, and lastChild must change because the former last node moved.
    root.addChild("a");
    root.moveChildrenToFront("a");
    EXPECT_EQ(child_names(root), (Texts{"a", "a", "d", "c", "B"}));
    EXPECT_EQ(root.lastChild->name, std::string("B"));
}

// Add always makes a further attribute, while set and append work on the first one of that name.
// Set and append return true if the attribute existed before and false if they had to create it.
TEST(ConfigNodeTest, AddSetAppend) {
    ConfigNode n("n");
    n.addInt("x", 1);
    n.addInt("x", 2);
    EXPECT_EQ(n.attributeCount(), 2u);
    EXPECT_EQ(n.getIntOpt("x", 0), 1);
    EXPECT_TRUE(n.setInt("x", 5));
    EXPECT_EQ(n.getIntOpt("x", 0), 5);
    // Setting x changed the first of the two; the second still holds 2.
    EXPECT_EQ(ConfigNode::attributeInt(n.nextAttribute(n.firstAttribute())), 2);
    EXPECT_FALSE(n.setString("s", "ab"));
    EXPECT_TRUE(n.appendString("s", "cd"));
    EXPECT_STREQ(n.getStringOpt("s", nullptr), "abcd");
    // The former text "abcd" does not become an element; the list starts with "one".
    EXPECT_TRUE(n.appendStringList("s", "one"));  // a str becomes a one-element list
    EXPECT_EQ(list_texts(n.getStringListOpt("s")), Texts{"one"});
    n.appendStringList("s", "two");
    EXPECT_EQ(list_texts(n.getStringListOpt("s")), (Texts{"one", "two"}));
    // The source list belongs to the attribute being overwritten, so it has to be copied before
    // the old value is released.
    EXPECT_TRUE(n.setStringListCopy("s", n.getStringListOpt("s")));  // its own list
    EXPECT_EQ(list_texts(n.getStringListOpt("s")), (Texts{"one", "two"}));
    // A null list creates no attribute, in contrast to the null string further down.
    EXPECT_FALSE(n.setStringListCopy("none", nullptr));
    EXPECT_FALSE(n.hasAttribute("none"));
    n.addIntList("l", 3);
    n.appendIntList("l", 4);
    EXPECT_EQ(list_numbers(n.getIntListOpt("l")), (std::vector<int>{3, 4}));
    EXPECT_EQ(list_numbers(ConfigNode::attributeIntList(n.findAttribute("l"))), (std::vector<int>{3, 4}));
    EXPECT_TRUE(n.setIntList("l", 9));
    EXPECT_EQ(list_numbers(n.getIntListOpt("l")), std::vector<int>{9});
    // Appending a string to an int list replaces the list, and still returns true because l was
    // there.
    EXPECT_TRUE(n.appendString("l", "now str"));
    EXPECT_STREQ(n.getStringOpt("l", nullptr), "now str");
    EXPECT_FALSE(n.appendIntList("m", 1));
    // A null string is stored as a value, so the getter returns null and not the default. A null
    // result therefore doesn't prove that the attribute is missing.
    n.setString("nul", nullptr);
    EXPECT_EQ(n.getStringOpt("nul", "def"), nullptr);
    EXPECT_EQ(n.findAttribute(""), nullptr);
}

// Removing the sole attribute must leave the attributes pointer null, and removing one from the
// middle must leave a walk that steps from a straight to c.
TEST(ConfigNodeTest, RemoveAttribute) {
    ConfigNode n("n");
    n.addInt("only", 1);
    EXPECT_TRUE(n.removeAttribute("only"));
    EXPECT_EQ(n.attributeCount(), 0u);
    EXPECT_EQ(n.attributes, nullptr);
    EXPECT_FALSE(n.removeAttribute("only"));
    n.addString("a", "1");
    n.addStringList("b", "2");
    n.addInt64("c", 3);
    EXPECT_TRUE(n.removeAttribute("b"));
    std::vector<std::string> names;
    for (ConfigAttribute* a = n.firstAttribute(); a; a = n.nextAttribute(a)) names.push_back(ConfigNode::attributeName(a));
    EXPECT_EQ(names, (Texts{"a", "c"}));
}

// Strict getters accept only the matching kind, with int32 widened for getInt64. Loose getters
// also parse strings. Getters with Opt in their name return the default silently.
TEST(ConfigNodeTest, TypedGetters) {
    MessageRecorder messages;
    ConfigNode n("n");
    n.setInt("i", -1);
    n.setInt64("big", 0x100000000LL);
    n.setString("num", "0x20");
    n.setString("ones", "0xFFFFFFFF");
    n.setString("word", "12abc");
    n.setInt("flag", 1);
    EXPECT_EQ(n.getInt64("i", 0, false), -1);
    // The last argument chooses how an int32 is widened: -1 stays -1 with false and becomes
    // 0xFFFFFFFF with true.
    EXPECT_EQ(n.getInt64("i", 0, true), 0xFFFFFFFFLL);
    EXPECT_EQ(n.getInt64("big", 0, false), 0x100000000LL);
    EXPECT_TRUE(messages.warnings().empty());
    // An int64 attribute doesn't satisfy getInt, even though the name exists: the default comes
    // back, a warning is recorded and the node is flagged.
    EXPECT_EQ(n.getInt("big", 7), 7);
    EXPECT_EQ(messages.warnings(), Texts{"\"n\": is missing required int32 attribute \"big\""});
    EXPECT_TRUE(n.flags & ConfigNode::kMissingRequired);
    messages.clear();
    EXPECT_EQ(n.getIntOpt("big", 7), 7);
    EXPECT_EQ(n.getIntLoose("num", 0), 32);
    // 0xFFFFFFFF is 4294967295, above the int32 maximum of 2147483647, so the default is returned;
    // the 64-bit getter below takes the same text whole.
    EXPECT_EQ(n.getIntLooseOpt("ones", 5), 5);
    // Text after the digits makes the whole string unusable; it isn't read as 12.
    EXPECT_EQ(n.getIntLooseOpt("word", 5), 5);
    EXPECT_EQ(n.getIntLooseOpt("i", 5), -1);
    EXPECT_EQ(n.getInt64Loose("num", 0, false), 32);
    EXPECT_EQ(n.getInt64LooseOpt("ones", 0, false), 0xFFFFFFFFLL);
    EXPECT_EQ(n.getInt64LooseOpt("i", 0, true), 0xFFFFFFFFLL);
    EXPECT_TRUE(n.getBool("flag", false));
    EXPECT_FALSE(n.getBoolOpt("missing", false));
    EXPECT_TRUE(ConfigNode::attributeBool(n.findAttribute("flag")));
    EXPECT_FALSE(ConfigNode::attributeBool(n.findAttribute("num")));
    EXPECT_EQ(ConfigNode::attributeInt64(n.findAttribute("i")), -1);
    // Reading an attribute as the wrong kind gives a fixed result: -1 here, false for a bool and
    // null for a string.
    EXPECT_EQ(ConfigNode::attributeInt(n.findAttribute("big")), -1);
    EXPECT_EQ(ConfigNode::attributeString(n.findAttribute("i")), nullptr);
    EXPECT_TRUE(messages.warnings().empty());
    // The loose getter doesn't accept an int64 either, and its warning names str as the missing
    // kind, not int32.
    EXPECT_EQ(n.getIntLoose("big", 3), 3);
    EXPECT_EQ(messages.warnings(), Texts{"\"n\": is missing required str attribute \"big\""});
    EXPECT_EQ(take(n.getStringQuoted("word", nullptr)), "\"12abc\"");
    EXPECT_STREQ(ConfigNode::kindName(3), "int32_list");
    EXPECT_STREQ(ConfigNode::kindName(9), "");
}

// Shortcuts read an attribute one or two levels down without the caller checking each node; the
// second half covers who frees what in a string array.
TEST(ConfigNodeTest, ChildShortcutsAndArrays) {
    MessageRecorder messages;
    ConfigNode root("");
    ConfigNode* s = root.addChild("server");
    s->setString("host", "h");
    s->setInt("port", -2);
    s->addChild("limits")->setInt("max", 3);
    EXPECT_STREQ(root.getChildString("server", "host", nullptr), "h");
    EXPECT_STREQ(root.getChildStringOpt("none", "host", "d"), "d");
    EXPECT_EQ(root.getChildInt64("server", "port", 0), -2);
    EXPECT_EQ(root.getChildIntOpt("server", "x", 4), 4);
    EXPECT_EQ(root.getGrandchildInt("server", "limits", "max", 0), 3);
    // A missing node on the way gives the default without a warning, although this is not an Opt
    // getter.
    EXPECT_EQ(root.getGrandchildInt64("server", "nope", "max", 9), 9);
    EXPECT_TRUE(messages.warnings().empty());
    int count = -1;
    // With true the strings are copies, so each one is freed as well as the array. The array ends
    // with a null entry that the count leaves out.
    char** array = ConfigNode::attributeStringArray(true, &count, s->findAttribute("host"));
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(array[0], "h");
    EXPECT_EQ(array[1], nullptr);
    gen_free_hook(array[0]);
    gen_free_hook(array);
    s->addStringList("l", "x");
    s->appendStringList("l", "y");
    // With false the entries still belong to the node, so only the array itself is freed.
    array = ConfigNode::attributeStringArray(false, &count, s->findAttribute("l"));
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(array[1], "y");
    gen_free_hook(array);
    // An int attribute gives no array, and count is reset to 0 rather than left at 2.
    EXPECT_EQ(ConfigNode::attributeStringArray(false, &count, s->findAttribute("port")), nullptr);
    EXPECT_EQ(count, 0);
}

// Covers clone, which takes flags and the whole subtree, then copyChild with and without
// descendants, and copyAttributes onto a node that already has values.
TEST(ConfigNodeTest, CloneAndCopy) {
    ConfigNode root("r");
    ConfigNode* a = root.addChild("a");
    a->flags |= 0x02;
    a->addInt("x", 1);
    a->addInt("x", 2);
    a->addStringList("l", "p");
    a->addChild("b")->setInt64("v", -3);
    ConfigNode* copy = a->clone();
    EXPECT_STREQ(copy->name, "a");
    EXPECT_EQ(copy->flags, 0x02);
    EXPECT_EQ(copy->attributeCount(), 2u);  // copying sets by name: the two x become one
    EXPECT_EQ(copy->getIntOpt("x", 0), 2);
    EXPECT_EQ(list_texts(copy->getStringListOpt("l")), Texts{"p"});
    EXPECT_EQ(copy->findChild("b")->getInt64Opt("v", 0, false), -3);
    delete copy;
    ConfigNode* shallow = root.copyChild(a, false, "c");
    EXPECT_EQ(shallow->firstChild(false), nullptr);
    // A null name keeps the source's own name, where the call before renamed its copy to c.
    ConfigNode* deep = root.copyChild(a, true, nullptr);
    EXPECT_STREQ(deep->name, "a");
    EXPECT_NE(deep->findChild("b"), nullptr);
    ConfigNode target("t");
    target.setInt("x", 100);
    // With false an attribute already in the target wins: x stays 100 and only l is added.
    target.copyAttributes(a, false);
    EXPECT_EQ(target.getIntOpt("x", 0), 100);
    EXPECT_TRUE(target.hasAttribute("l"));
}

TEST(ConfigNodeTest, FilenameBackslashCheck) {
    MessageRecorder messages;
    ConfigNode n("n");
    // In this literal \t is a tab, the mark of a path whose backslash was not doubled. The getter
    // warns but returns the value unchanged; the forward slash and the real backslash below give
    // no warning.
    n.setString("bad", "C:\temp");
    n.setString("slash", "C:/temp");
    n.setString("back", "C:\\temp");
    EXPECT_STREQ(n.getFilename("bad", nullptr), "C:\temp");
    n.getFilename("slash", nullptr);
    n.getFilenameOpt("back", nullptr);
    EXPECT_EQ(messages.warnings(),
              Texts{"filename attribute \"bad\" appears to not have been backslashed \"C:\temp\""});
}

// The warning prefix is the file, a colon and the node's path, which is empty for the root itself.
TEST(ConfigFileTreeTest, RequiredAttributeNamesTheFile) {
    MessageRecorder messages;
    ConfigFiles files;
    std::string path = files.put("zone.cfg", "server { limits { other = 1 } }\n");
    ConfigFile file("zone", nullptr, false);
    ASSERT_TRUE(file.parseFile(path.c_str()));
    EXPECT_EQ(file.getInt("Port", -1), -1);
    EXPECT_TRUE(file.flags & ConfigNode::kMissingRequired);
    EXPECT_TRUE(file.flags & ConfigNode::kFileRoot);
    ConfigNode* limits = file.findChildPath("server", "limits");
    ASSERT_NE(limits, nullptr);
    EXPECT_EQ(limits->getInt("max", 0), 0);
    Texts warnings;
    // Keeps only the messages about required attributes, so other warnings don't affect the
    // comparison.
    for (const std::string& w : messages.warnings()) {
        if (w.find("missing required") != std::string::npos) warnings.push_back(w);
    }
    EXPECT_EQ(warnings, (Texts{"\"" + path + ":\": is missing required int32 attribute \"Port\"",
                                          "\"" + path + ":server.limits\": is missing required int32 attribute \"max\""}));
    EXPECT_EQ(take(limits->path(false)), "server.limits");
    // The limits pointer is used after the second parse, so parsing again must keep the existing
    // nodes.
    ASSERT_TRUE(file.parseFile(path.c_str()));
    EXPECT_EQ(take(limits->path(true)), "server.limits");  // two files read: no file part
}

// Covers each way of defining a macro, then the lookup, whose second argument decides whether an
// unknown name is reported as an error.
TEST(ConfigFileTreeTest, Macros) {
    MessageRecorder messages;
    ConfigFile file("t", nullptr, false);
    EXPECT_STREQ(file.macroValue("__KORVA_HOST__", false), "linux64");
    // Only the first '=' separates name from value, so A is "1=2". Without any '=', as for B, the
    // value is empty.
    file.defineMacroAssignment("A=1=2");
    file.defineMacroAssignment("B");
    file.defineMacroInt("C", -4);
    ConfigNode n("n");
    n.setString("D", "d");
    n.setInt("E", 5);
    // String attributes pass on their text. The int attribute E becomes defined but empty, which
    // differs from F, where the lookup returns null.
    file.defineMacrosFromNode(&n);
    EXPECT_STREQ(file.macroValue("A", true), "1=2");
    EXPECT_STREQ(file.macroValue("B", true), "");
    EXPECT_STREQ(file.macroValue("C", true), "-4");
    EXPECT_STREQ(file.macroValue("D", true), "d");
    EXPECT_STREQ(file.macroValue("E", true), "");
    EXPECT_EQ(file.macroValue("F", true), nullptr);
    EXPECT_EQ(messages.errors(), Texts{"macro not defined(F) ..."});
    ConfigFile other("o", nullptr, false);
    other.defineMacro("A", "kept");
    // Copying doesn't overwrite: A keeps the value other already had, and D is added.
    other.copyMacros(&file);
    EXPECT_STREQ(other.macroValue("A", false), "kept");
    EXPECT_STREQ(other.macroValue("D", false), "d");
}

}  // namespace
