// The user's language and decimal separator come from the system, not
// from locale variables; CTest starts this program with LC_ALL=fr_FR.UTF-8,
// from which Wine makes the user's locale.
#include "platform/UserLanguage.h"

#include <gtest/gtest.h>
#include <windows.h>

using namespace vesk;

TEST(UserLanguageWindows, TheSystemsLanguageAndSeparator) {
    EXPECT_EQ(UserDefaultLangID(), GetUserDefaultUILanguage());
    EXPECT_EQ(UserDefaultLangID(), 1036) << "Wine maps LC_ALL=fr_FR to French (France)";
    EXPECT_EQ(UserDecimalSeparator(), ",");
    SetUserLangIDOverride(1041);
    EXPECT_EQ(UserDefaultLangID(), 1041);
    SetUserLangIDOverride(std::nullopt);
    EXPECT_EQ(UserDefaultLangID(), GetUserDefaultUILanguage());
}
