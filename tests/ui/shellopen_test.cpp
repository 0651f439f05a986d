// What a button of mode 1 or 2 opens with the desktop, when the patcher runs
// as root after an elevation: the desktop's opener runs as the player who
// asked for the elevation, with that player's home, or nothing is opened.
#include "QtTestEnv.h"

#include "ui/UIEvents.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace vesk;
using vesktest::Exists;
using vesktest::ReadFile;
using vesktest::TempDir;
using vesktest::WriteFile;

namespace {

bool WaitForFile(const std::string& Path) {
    return vesktest::WaitFor([&] { return Exists(Path); }, 10000);
}

// Sets a variable for the scope, as it was afterwards.
struct ScopedEnv {
    std::string name, old;
    bool had;
    ScopedEnv(const char* Name, const std::string& Value) : name(Name) {
        const char* v = std::getenv(Name);
        had = v != nullptr;
        if (had) old = v;
        if (Value.empty())
            ::unsetenv(Name);
        else
            ::setenv(Name, Value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had)
            ::setenv(name.c_str(), old.c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

TEST(ShellOpenAsRoot, TheDesktopOpensAsTheInvokingPlayerOrNotAtAll) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the case is a patcher running as root";
    const struct passwd* pw = ::getpwuid(65534);
    ASSERT_NE(pw, nullptr) << "no user 65534 in the user database";
    const std::string home = pw->pw_dir;
    TempDir bin, notes, game;
    ::chmod(bin.path().c_str(), 0755);
    ::chmod(notes.path().c_str(), 0777);
    // The desktop's opener: notes who ran it, with which home, for what.
    WriteFile(bin / "xdg-open", "#!/bin/sh\necho \"$(id -u) $HOME $1\" > '" + notes / "part" +
                                    "'\nmv '" + notes / "part" + "' '" + notes / "opened" + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    WriteFile(game / "readme.txt", "read me");
    const std::string gameDir = game.path() + "/";
    ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
    ScopedEnv homeVar("HOME", "/root");
    ScopedEnv sudo("SUDO_UID", "");
    struct Case {
        const char* target;
        std::string opened;
    } cases[] = {
        {"http://127.0.0.1:9/news?a=1", "http://127.0.0.1:9/news?a=1"},
        {"readme.txt", "file://" + game / "readme.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ::unlink((notes / "opened").c_str());
        {
            ScopedEnv pkexec("PKEXEC_UID", "65534");
            EXPECT_TRUE(ShellOpen(c.target, gameDir));
        }
        ASSERT_TRUE(WaitForFile(notes / "opened"));
        EXPECT_EQ(ReadFile(notes / "opened"), "65534 " + home + " " + c.opened + "\n");
        // Root with no player to hand it to opens nothing.
        ::unlink((notes / "opened").c_str());
        EXPECT_FALSE(ShellOpen(c.target, gameDir));
        EXPECT_FALSE(Exists(notes / "opened"));
    }
}

} // namespace
