/*
 * Tests TNBTClass, a tree of typed, named tags: building it, saving it to a gzip file and loading
 * it back, the byte layout of the tag stream, path lookup with GetTag, and how bad input is
 * handled. Tags are created with new and given their parent in the constructor, which attaches
 * them to that parent; the parent's List then holds them. Malformed tag streams and damaged gzip
 * containers must leave an empty tree. A failed save must leave the old file in place. FileName
 * records where an argument-less Save will write.
 */
#include "patch/NBTClass.h"

#include "TestSupport.h"
#include "platform/Paths.h"
#include "storage/Gzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

using namespace vesk;

namespace {

// Compresses plain with the storage library's gzip writer, giving the file form that Load reads,
// so bad tag bytes can be wrapped in a sound container.
std::string Gzip(const std::string& plain) {
    TMemoryStream in(plain), out;
    GzipWriteStream(in, out);
    return out.ToString();
}

// Records a test failure and returns nullptr when t is null or has another type; otherwise it
// returns t downcast to T.
template <class T> T* As(TTag* t, TTagTypes type) {
    EXPECT_NE(t, nullptr);
    if (!t) return nullptr;
    EXPECT_EQ(t->TagType(), type);
    return t->TagType() == type ? static_cast<T*>(t) : nullptr;
}

// A tree with every tag type, nested lists and compounds inside lists.
void BuildSample(TNBTClass& n) {
    auto* root = n.Root();
    // "All" ends up with 13 children, the count CheckSample asserts at its end.
    auto* c = new TTagCompound("All", root);
    // 0xFE is above 127; the check expects the same 254 back after a round trip.
    new TTagByte("b", c, 0xFE);
    new TTagShort("s", c, -2);
    // The int minimum and a long whose eight bytes all differ make any byte-order or truncation
    // mistake show.
    new TTagInt("i", c, std::numeric_limits<int32_t>::min());
    new TTagLong("l", c, 0x0102030405060708LL);
    new TTagFloat("f", c, -1.5f);
    new TTagDouble("d", c, 3.141592653589793);
    auto* ba = new TTagByteArray("ba", c);
    // The array holds a zero byte and a 0xFF byte, so its length must come from the stored count
    // and not from a terminator.
    ba->Data.WriteString(std::string("\0\x01\xFFz", 4));
    // A lone high byte in the string must come back byte for byte.
    new TTagString("str", c, "h\xE9llo");
    new TTagString("empty", c, "");
    auto* ints = new TTagList("ints", c, TAG_Int);
    for (int v : {1, -1, 70000})
        new TTagInt("", ints, v);
    auto* comps = new TTagList("comps", c, TAG_Compound);
    auto* e0 = new TTagCompound("", comps);
    new TTagString("name", e0, "first");
    new TTagCompound("", comps); // an empty compound element
    auto* lists = new TTagList("lists", c, TAG_List);
    auto* inner = new TTagList("", lists, TAG_Double);
    // Negative zero: CheckSample tests its sign bit, because a value comparison cannot tell -0.0
    // from 0.0.
    new TTagDouble("", inner, -0.0);
    new TTagList("", lists, TAG_End); // empty list of no type
    // A list of End type placed directly in the compound, with no elements.
    new TTagList("nothing", c, TAG_End);
    // A second root child outside "All", so the root has exactly two children.
    new TTagInt("top", root, 42);
}

// Run on the built tree and on one reloaded from disk, so a pass shows that save and load kept
// every value, type and list element type.
void CheckSample(TNBTClass& n) {
    EXPECT_EQ(As<TTagByte>(n.GetTag("All:b"), TAG_Byte)->Value, 0xFE);
    EXPECT_EQ(As<TTagShort>(n.GetTag("All:s"), TAG_Short)->Value, -2);
    EXPECT_EQ(As<TTagInt>(n.GetTag("All:i"), TAG_Int)->Value, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(As<TTagLong>(n.GetTag("All:l"), TAG_Long)->Value, 0x0102030405060708LL);
    EXPECT_EQ(As<TTagFloat>(n.GetTag("All:f"), TAG_Float)->Value, -1.5f);
    EXPECT_EQ(As<TTagDouble>(n.GetTag("All:d"), TAG_Double)->Value, 3.141592653589793);
    EXPECT_EQ(As<TTagByteArray>(n.GetTag("All:ba"), TAG_ByteArray)->Data.ToString(),
              std::string("\0\x01\xFFz", 4));
    EXPECT_EQ(As<TTagString>(n.GetTag("All:str"), TAG_String)->Value, "h\xE9llo");
    EXPECT_EQ(As<TTagString>(n.GetTag("All:empty"), TAG_String)->Value, "");
    auto* ints = As<TTagList>(n.GetTag("All:ints"), TAG_List);
    ASSERT_TRUE(ints);
    EXPECT_EQ(ints->TagID, TAG_Int);
    ASSERT_EQ(ints->List.size(), 3u);
    EXPECT_EQ(static_cast<TTagInt&>(*ints->List[2]).Value, 70000);
    auto* comps = As<TTagList>(n.GetTag("All:comps"), TAG_List);
    ASSERT_TRUE(comps);
    ASSERT_EQ(comps->List.size(), 2u);
    // With a source tag, GetTag looks the name up inside that tag instead of from the root.
    EXPECT_EQ(As<TTagString>(n.GetTag("name", comps->List[0].get()), TAG_String)->Value, "first");
    EXPECT_EQ(static_cast<TTagCompound&>(*comps->List[1]).List.size(), 0u);
    auto* lists = As<TTagList>(n.GetTag("All:lists"), TAG_List);
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->List.size(), 2u);
    auto& inner = static_cast<TTagList&>(*lists->List[0]);
    ASSERT_EQ(inner.List.size(), 1u);
    EXPECT_TRUE(std::signbit(static_cast<TTagDouble&>(*inner.List[0]).Value));
    EXPECT_EQ(As<TTagList>(n.GetTag("All:nothing"), TAG_List)->List.size(), 0u);
    EXPECT_EQ(As<TTagInt>(n.GetTag("top"), TAG_Int)->Value, 42);
    EXPECT_EQ(n.Root()->List.size(), 2u);
    // 13 is the number of tags BuildSample adds to "All".
    EXPECT_EQ(static_cast<TTagCompound*>(n.GetTag("All"))->List.size(), 13u);
}

} // namespace

TEST(NBTTest, EveryTagTypeSurvivesSaveAndLoad) {
    vesktest::TempDir dir;
    TNBTClass a;
    BuildSample(a);
    CheckSample(a);
    ASSERT_TRUE(a.Save(dir / "s.dat"));
    TNBTClass b;
    ASSERT_TRUE(b.Load(dir / "s.dat"));
    EXPECT_TRUE(b.Loaded());
    EXPECT_EQ(b.FileName(), dir / "s.dat");
    CheckSample(b);
    // Written again, the tree gives the same bytes: nothing was lost or added.
    EXPECT_EQ(a.WriteTagStream(), b.WriteTagStream());
    // Save with no name goes to the loaded file; no side file stays behind.
    new TTagByte("extra", b.Root(), 1);
    ASSERT_TRUE(b.Save());
    EXPECT_FALSE(vesktest::Exists(dir / "s.dat.new"));
    TNBTClass c;
    ASSERT_TRUE(c.Load(dir / "s.dat"));
    EXPECT_NE(c.GetTag("extra"), nullptr);
}

// The stream is big-endian: the short 0x0102 and the float 1.0 must appear most significant byte
// first.
TEST(NBTTest, BigEndianPayloadLayout) {
    TNBTClass n;
    new TTagShort("s", n.Root(), 0x0102);
    EXPECT_EQ(n.WriteTagStream(), std::string("\x02\x00\x01s\x01\x02\x00", 7));
    TNBTClass m;
    auto* l = new TTagList("L", m.Root(), TAG_Float);
    new TTagFloat("", l, 1.0f);
    EXPECT_EQ(m.WriteTagStream(),
              std::string("\x09\x00\x01L\x05\x00\x00\x00\x01\x3F\x80\x00\x00\x00", 14));
}

// Paths split on ':' or blanks and descend only through compound names; a source tag starts the
// walk there instead of at the root.
TEST(NBTTest, GetTagPaths) {
    TNBTClass n;
    auto* sys = new TTagCompound("Sys", n.Root());
    auto* id = new TTagInt("patch_id", sys, 7);
    auto* deep = new TTagCompound("a", sys);
    auto* leaf = new TTagString("b", deep, "x");
    auto* list = new TTagList("list", sys, TAG_Int);
    new TTagInt("", list, 1);
    struct {
        const char* key;
        TTag* source;
        TTag* expected;
    } cases[] = {
        {"Sys", nullptr, sys},
        {"Sys:patch_id", nullptr, id},
        {"Sys patch_id", nullptr, id}, // blanks separate too
        {"Sys:a:b", nullptr, leaf},
        {"a:b", sys, leaf},
        {"Sys:missing", nullptr, nullptr},
        {"sys", nullptr, nullptr}, // names are case-sensitive
        {"", nullptr, nullptr},
        {"Sys:list:0", nullptr, nullptr}, // list elements have no names
        {"Sys:patch_id:x", nullptr, nullptr},
    };
    // Comparison is by pointer, so a lookup must return the very tag created above, or nullptr.
    for (const auto& c : cases)
        EXPECT_EQ(n.GetTag(c.key, c.source), c.expected) << c.key;
}

// A second "x" in the same compound throws ENBTError and the first keeps its value of 1; Remove
// returns whether a tag of that name was there.
TEST(NBTTest, DuplicateNameInACompoundIsRefused) {
    TNBTClass n;
    new TTagInt("x", n.Root(), 1);
    EXPECT_THROW(new TTagInt("x", n.Root(), 2), ENBTError);
    EXPECT_EQ(static_cast<TTagInt*>(n.GetTag("x"))->Value, 1);
    EXPECT_TRUE(n.Root()->Remove("x"));
    EXPECT_FALSE(n.Root()->Remove("x"));
}

// Every case must make both ReadTagStream and Load fail and empty the tree, so a failed read never
// leaves a partial tree or the old content.
TEST(NBTTest, MalformedTagStreamsGiveAnEmptyTree) {
    // 100000 nested compounds, none closed; even this depth must end in a plain failure.
    const std::string deep = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i)
            s += std::string("\x0A\x00\x00", 3); // unnamed compounds, never closed
        return s;
    }();
    const std::string deepLists = [] {
        // The same depth with lists, each declaring one element that is again a list.
        std::string s = std::string("\x09\x00\x00", 3);
        for (int i = 0; i < 100000; ++i)
            s += std::string("\x09\x00\x00\x00\x01", 5); // list of one list of ...
        return s;
    }();
    const std::string cases[] = {
        std::string("\x0B\x00\x01x", 4), // unknown type 11
        std::string("\x03\x00\x05"
                    "ab",
                    5),                          // name runs past the end
        std::string("\x03\x00\x01x\x00\x00", 6), // Int payload cut short
        std::string("\x08\x00\x01s\x00\x09"
                    "abc",
                    9),                                            // string runs past the end
        std::string("\x07\x00\x01x\xFF\xFF\xFF\xFF", 8),           // byte array of 4 GiB
        std::string("\x09\x00\x01L\x03\xFF\xFF\xFF\xFF", 9),       // list count past the end
        std::string("\x09\x00\x01L\x00\x7F\xFF\xFF\xFF", 9),       // 2^31 End elements
        std::string("\x09\x00\x01L\x0C\x00\x00\x00\x01\x00", 10),  // unknown element type
        std::string("\x01\x00\x01x\x05\x01\x00\x01x\x06\x00", 11), // repeated name
        std::string("\x0A\x00\x01"
                    "c\x01\x00\x01x\x05",
                    9), // compound never closed
        deep,
        deepLists,
    };
    for (const auto& c : cases) {
        TNBTClass n;
        // A tag added before each read shows that a failure clears the tree instead of keeping
        // what was there.
        new TTagInt("before", n.Root(), 1);
        EXPECT_FALSE(n.ReadTagStream(c)) << c.size();
        EXPECT_TRUE(n.Root()->List.empty());
        // Through a file as well: the container is sound, the tags are not.
        vesktest::TempDir dir;
        // The bad bytes are wrapped in a valid gzip container, so Load gets as far as the tag
        // parser.
        vesktest::WriteFile(dir / "st", Gzip(c));
        EXPECT_FALSE(n.Load(dir / "st"));
        EXPECT_FALSE(n.Loaded());
        EXPECT_TRUE(n.Root()->List.empty());
    }
}

// Streams the reader accepts: empty input and a lone End give an empty root, a missing final End
// or bytes after it still read, and an empty list of End type is allowed.
TEST(NBTTest, StreamEdgesThatStillRead) {
    struct {
        std::string data;
        size_t children;
    } cases[] = {
        {"", 0},
        {std::string("\x00", 1), 0},
        {std::string("\x01\x00\x01x\x05", 5), 1},                      // no closing End
        {std::string("\x01\x00\x01x\x05\x00\xFFgarbage", 14), 1},      // bytes after the root's End
        {std::string("\x09\x00\x01L\x00\x00\x00\x00\x00\x00", 10), 1}, // empty list of End
    };
    for (const auto& c : cases) {
        TNBTClass n;
        EXPECT_TRUE(n.ReadTagStream(c.data));
        EXPECT_EQ(n.Root()->List.size(), c.children);
    }
}

TEST(NBTTest, DamagedOrMissingFiles) {
    vesktest::TempDir dir;
    // A valid file holding one Int "x" with value 7, which the cases below damage.
    const std::string good = Gzip(std::string("\x03\x00\x01x\x00\x00\x00\x07\x00", 9));
    std::string badCrc = good;
    // A gzip file ends with a four-byte CRC-32 followed by a four-byte length, so size-8 is the
    // CRC's first byte and size-1 is the length's last byte.
    badCrc[badCrc.size() - 8] ^= 1;
    std::string badLen = good;
    badLen[badLen.size() - 1] ^= 1;
    const std::string cases[] = {
        "",
        "not a gzip file at all",
        good.substr(0, 10),
        good.substr(0, good.size() - 3),
        badCrc,
        badLen,
        std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x00\x1F\x8B", 12), // raw deflate-like
    };
    for (const auto& c : cases) {
        vesktest::WriteFile(dir / "st", c);
        TNBTClass n;
        new TTagInt("before", n.Root(), 1);
        EXPECT_FALSE(n.Load(dir / "st"));
        EXPECT_TRUE(n.Root()->List.empty());
        EXPECT_EQ(n.FileName(), dir / "st"); // the next Save replaces this file
    }
    vesktest::WriteFile(dir / "st", good);
    TNBTClass ok;
    ASSERT_TRUE(ok.Load(dir / "st"));
    EXPECT_EQ(static_cast<TTagInt*>(ok.GetTag("x"))->Value, 7);

    // A missing file leaves the tree alone and forgets the name.
    EXPECT_FALSE(ok.Load(dir / "missing"));
    EXPECT_EQ(ok.FileName(), "");
    EXPECT_NE(ok.GetTag("x"), nullptr);
}

// A save that fails must touch neither the old file nor what stands in the target's place, and
// must leave no temporary behind.
TEST(NBTTest, FailedSaveKeepsTheOldFile) {
    vesktest::TempDir dir;
    TNBTClass n;
    new TTagInt("x", n.Root(), 1);
    ASSERT_TRUE(n.Save(dir / "st"));
    const std::string before = vesktest::ReadFile(dir / "st");
    // A folder in the file's place: the save fails, says why, and leaves
    // neither the folder changed nor a side file behind.
    vesktest::WriteFile(dir / "dirst/blocker", "b");
    static_cast<TTagInt*>(n.GetTag("x"))->Value = 2;
    EXPECT_FALSE(n.Save(dir / "dirst"));
    // SaveError holds the system message for EISDIR, the error for a folder standing where the
    // file should go.
    EXPECT_EQ(n.SaveError(), std::strerror(EISDIR));
    EXPECT_EQ(vesktest::ReadFile(dir / "dirst/blocker"), "b");
    EXPECT_EQ(vesktest::ReadFile(dir / "st"), before);
    auto names = ListDirectory(dir.path());
    std::sort(names.begin(), names.end());
    // Only the two names remain, so any side file from the failed save was removed.
    EXPECT_EQ(names, (std::vector<std::string>{"dirst", "st"}));
    // No folder to write into at all.
    EXPECT_FALSE(n.Save(dir / "no/such/folder/st"));
    EXPECT_FALSE(n.Save("")); // nothing loaded, no name given
}
