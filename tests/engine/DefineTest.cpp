// The variable table: parsing .define lines, lookup without regard to case, the 64-entry limit.
#include "PComDefs.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// Each case runs on a fresh table. A null name means the line must store nothing; otherwise the
// value is read back under the upper-cased name. The cases show that space-separated groups are
// joined, text after ';' is dropped, and three lines store nothing: a name without '%', a bare
// ".define" and a commented line.
TEST(DefineTest, DefineParsesNameAndJoinsValueGroups)
{
    struct Case
    {
        const char* line;
        const char* name;
        const char* value; // nullptr: nothing stored
    };
    const Case cases[] = {
        {".define %data 01 02 03", "%DATA", "010203"},
        {".define %a\t01 ; note", "%A", "01"},
        {".define %e ", "%E", ""},
        {".define x 01", nullptr, nullptr},
        {".define", nullptr, nullptr},
        {"; .define %z 01", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        TDefine defines;
        defines.Define(c.line);
        if (c.name == nullptr) {
            EXPECT_EQ(defines.Count(), 0) << c.line;
            continue;
        }
        // The string is pre-filled so the empty-value case proves GetValue overwrites it with ""
        // rather than leaving "untouched".
        std::string value = "untouched";
        EXPECT_EQ(defines.GetValue(c.name, value), 1) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

TEST(DefineTest, NameEndingTheLineStoresWholeRestUnderEmptyName)
{
    TDefine defines;
    // With nothing after the name, the name field comes out empty and the whole "%alone" becomes
    // the value, so one entry is stored rather than none.
    defines.Define(".define %alone");
    ASSERT_EQ(defines.Count(), 1);
    EXPECT_EQ(defines.Name(1), "");
    EXPECT_EQ(defines.Value(1), "%alone");
}

TEST(DefineTest, LookupIgnoresCaseAndRedefinitionReplaces)
{
    TDefine defines;
    // StoreVariable returns a 1-based slot. "%KEY" matches "%Key" whatever the case, so it reuses
    // slot 1, and the stored name takes the latest spelling.
    EXPECT_EQ(defines.StoreVariable("%Key", "01"), 1);
    EXPECT_EQ(defines.StoreVariable("%other", "02"), 2);
    EXPECT_EQ(defines.StoreVariable("%KEY", "03"), 1);
    std::string value = "kept";
    EXPECT_EQ(defines.GetValue("%key", value), 1);
    EXPECT_EQ(value, "03");
    value = "kept";
    // A miss returns 0 and leaves the output string as it was.
    EXPECT_EQ(defines.GetValue("%missing", value), 0);
    EXPECT_EQ(value, "kept");
    EXPECT_EQ(defines.Name(1), "%KEY");
    defines.Clear();
    EXPECT_EQ(defines.FindVariable("%key"), 0);
}

TEST(DefineTest, FullTableDropsNewNamesAndNewValues)
{
    TDefine defines;
    // Fills every one of the MaxVariables slots; each call returns its slot, i + 1.
    for (int i = 0; i < TDefine::MaxVariables; ++i)
        ASSERT_EQ(defines.StoreVariable("%V" + std::to_string(i), "00"), i + 1);
    // Once the table is full, both a new name and an existing one return 0, so "%V0" keeps "00".
    EXPECT_EQ(defines.StoreVariable("%NEW", "01"), 0);
    EXPECT_EQ(defines.StoreVariable("%V0", "01"), 0);
    std::string value;
    defines.GetValue("%v0", value);
    EXPECT_EQ(value, "00");
    EXPECT_EQ(defines.FindVariable("%new"), 0);
}

} // namespace
} // namespace quillon
