// GRF archives written by other tools: old layouts with enciphered names and
// entries must give exactly the content of the compressed-layout copy.
#include "TestSupport.h"
#include "platform/Paths.h"
#include "platform/ZlibUtil.h"
#include "storage/StorageGRF.h"

#include <gtest/gtest.h>
#include <map>

using namespace vesk;

namespace {

// Extracts every listed entry into a map keyed by name, checking that each extraction succeeds and
// yields exactly the entry's recorded RealSize bytes; a repeated name would keep only the last
// content.
std::map<std::string, std::string> ExtractEverything(TStorageGRF& grf) {
    std::map<std::string, std::string> out;
    for (auto en = grf.Files().GetEnumerator(); en.MoveNext();) {
        std::string s;
        EXPECT_TRUE(grf.ExtractToString(en.Current(), s)) << en.Current()->Name;
        EXPECT_EQ(s.size(), TStorageGRF::Entry(en.Current())->RealSize) << en.Current()->Name;
        out[en.Current()->Name] = s;
    }
    return out;
}

// The nine names the reference archive must list; the last literal is split so that the "1" after
// the final hex escape is not read as another hex digit.
const char* const kNames[] = {"data\\0_Tex1.bmp",
                              "data\\11001.txt",
                              "data\\balls.wav",
                              "data\\idnum2itemdesctable.txt",
                              "data\\idnum2itemdisplaynametable.txt",
                              "data\\loading00.jpg",
                              "data\\monstertalktable.xml",
                              "data\\resnametable.txt",
                              "data\\t2_\xB9\xE8\xB0\xE6"
                              "1-1.bmp"};

} // namespace

// The version 0x200 archive is read first and serves as the expected content for both older
// layouts.
TEST(GrfFixtures, OldLayoutsExtractLikeCompressedLayout) {
    vesktest::TempDir dir;
    TStorageGRF ref;
    ASSERT_TRUE(ref.Open(CopyFixture(dir, "thirdparty/grf-csharp/test200.grf")));
    EXPECT_EQ(ref.Version(), 0x200u);
    const auto expected = ExtractEverything(ref);
    // Asserted rather than expected, so the per-name checks below run only against a complete
    // reference.
    ASSERT_EQ(expected.size(), 9u);
    for (const char* n : kNames)
        EXPECT_TRUE(expected.count(n)) << n;

    for (const char* f :
         {"thirdparty/grf-csharp/test102.grf", "thirdparty/grf-csharp/test103.grf"}) {
        SCOPED_TRACE(f);
        TStorageGRF old;
        ASSERT_TRUE(old.Open(CopyFixture(dir, f)));
        EXPECT_LT(old.Version(), 0x200u);
        EXPECT_TRUE(old.KeyAreaAscending());
        EXPECT_EQ(old.FileCount(), 9u);
        const auto got = ExtractEverything(old);
        // Equal counts plus every expected name being found means the old archive lists exactly
        // the same names.
        ASSERT_EQ(got.size(), expected.size());
        for (const auto& [name, content] : expected) {
            auto it = got.find(name);
            ASSERT_NE(it, got.end()) << name;
            EXPECT_TRUE(it->second == content) << name;
        }
        // The walk hands over the stored form, deciphered.
        int walked = 0;
        old.ExtractAll(
            [&](const char* Name, uint32_t Size, TVeskFileFlag Flag, bool Raw, TStream& Data) {
                EXPECT_EQ(Flag, ftAdd);
                EXPECT_TRUE(Raw);
                EXPECT_EQ(Data.Position(), 0);
                TMemoryStream plain;
                // Inflating the stored bytes must give back exactly Size bytes, matching what
                // normal extraction gave for that name.
                EXPECT_NO_THROW(InflateStream(Data, -1, plain));
                EXPECT_EQ(plain.Size(), static_cast<int64_t>(Size));
                EXPECT_TRUE(plain.ToString() == expected.at(Name)) << Name;
                ++walked;
                return true;
            });
        // Nine callbacks means the walk visited each of the nine entries.
        EXPECT_EQ(walked, 9);
    }
}
