// Controls built from config.ini and wired to the UI signals: what each
// section kind builds from its keys, the button states over a run with
// signals delivered through the real plumbing, the user-interface lock, the
// progress and status hooks, and every click action.
#include "UiHarness.h"

#include "patch/MainWorker.h"
#include "platform/CodePage.h"
#include "ui/VeskButton.h"
#include "ui/VeskLabel.h"
#include "ui/VeskNoticeBox.h"
#include "ui/VeskProgressbar.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

using namespace vesk;
using vesktest::TUiHarness;
using vesktest::WaitFor;

namespace {

// Every configuration begins with this main section; the double quotes inside ClientParameter make
// "two words" one argument, which the start test reads back as the lines -1 and two words.
const char* kMain = "[Config:Main]\n"
                    "RootURL='http://127.0.0.1:9/root/'\n"
                    "StatusFile='data/vesk.dat'\n"
                    "ClientEXE='client.sh'\n"
                    "ClientParameter='-1 \"two words\"'\n";

// Hooks are given in mixed case ('start', 'Exit', 'CANCEL', 'progresschange') so that matching
// without regard to case is exercised, and 'Restart' is a hook the binder does not know; the Image
// section is there to show that it builds no control.
const char* kControls = "[Image:Logo]\nDefault='n.png'\n"
                        "[Button:Start]\nDefault='n.png' OnHover='h.png' OnDown='d.png'\n"
                        "Left=10 Top=20 Hook='start'\n"
                        "[Button:Exit]\nDefault='n.png' Left=60 Hook='Exit'\n"
                        "[Button:Cancel]\nDefault='n.png' Left=110 Hook='CANCEL'\n"
                        "[Button:Odd]\nDefault='n.png' Left=160 Hook='Restart'\n"
                        "[Label:Status]\nHook='StatusChange' Text='Starting' Width=200\n"
                        "Left=5 Top=100 Alignment='Right' FontSize=65536 FontColor=$468abe\n"
                        "[Label:Mid]\nAlignment='middle' Text='Auto' Width=50 Height=20\n"
                        "[Label:Grow]\nAutoResize=true Text='Grows with its text' Width=3\n"
                        "[ProgressBar:Bar]\nFrontImage='front.png' BackImage='back.png'\n"
                        "Left=5 Top=150 Hook='ProgressChange'\n"
                        "[ProgressBar:Thin]\nWidth=102 Height=4 Top=170 FrontColorStart=$0000FF\n"
                        "Hook='progresschange'\n";

// Extra goes between the main section and the controls, so Config sections such as [Config:Misc]
// precede every control, while text appended to the result follows them.
std::string Config(const std::string& Extra = "") {
    return std::string(kMain) + Extra + kControls;
}

// Pairs the two button flags so that a whole state can be compared with the defaulted operator==;
// the operator<< below lets gtest print a failed comparison as, for example, "hidden/enabled".
struct TButtonState {
    bool Visible, Enabled;
    bool operator==(const TButtonState&) const = default;
};
std::ostream& operator<<(std::ostream& os, const TButtonState& s) {
    return os << (s.Visible ? "visible" : "hidden") << "/" << (s.Enabled ? "enabled" : "disabled");
}

// isVisibleTo the parent rather than isVisible, so the answer does not depend on whether the
// top-level window has been shown yet.
TButtonState State(TVeskButton* B) {
    return {B->isVisibleTo(B->parentWidget()), B->isEnabled()};
}

} // namespace

TEST(GUIManager, BuildsEachSectionKindFromItsKeys) {
    TUiHarness h;
    ASSERT_TRUE(h.Build(Config()));
    TGUIManager& m = *h.Manager;
    // Image sections build nothing; the rest in the order of the file.
    std::vector<std::string> names;
    // Components() gives the built controls in build order, which is the order of the sections in
    // the file.
    for (QObject* c : m.Components())
        names.push_back(c->objectName().toStdString());
    EXPECT_EQ(names, (std::vector<std::string>{"START", "EXIT", "CANCEL", "ODD", "STATUS", "MID",
                                               "GROW", "BAR", "THIN"}));
    EXPECT_EQ(m.Component("LOGO"), nullptr);
    // gtest evaluates the streamed message only when the check fails, so front() is read only when
    // the list holds at least one entry.
    EXPECT_TRUE(m.Problems().empty()) << m.Problems().front();

    TVeskButton* start = m.Button("START");
    ASSERT_NE(start, nullptr);
    // Left=10 and Top=20 come from the keys; the section has no Width or Height, yet the expected
    // size is 40 by 20.
    EXPECT_EQ(start->geometry(), QRect(10, 20, 40, 20));
    EXPECT_EQ(start->ResourceHover(), "h.png");

    TVeskLabel* status = m.Label("STATUS");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), "Starting");
    EXPECT_EQ(status->geometry(), QRect(5, 100, 200, 13)); // no Height: 13
    EXPECT_EQ(status->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    EXPECT_EQ(status->font().pointSize(), 8); // 65536 keeps 0 in its low bits
    // $468abe is read with its lowest byte as red: 0xBE red, 0x8A green, 0x46 blue.
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(0xBE, 0x8A, 0x46));
    // 'middle' is written in lower case and still maps to horizontal centring.
    EXPECT_EQ(m.Label("MID")->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_EQ(m.Label("MID")->height(), 20);
    EXPECT_GT(m.Label("GROW")->width(), 50); // sized to its text, not to Width=3

    TVeskProgressbar* bar = m.ProgressBar("BAR");
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->UseImage());
    // BAR has no Width key; 300 is the width expected for it, and the fill widths in the progress
    // test are computed against this value.
    EXPECT_EQ(bar->Width(), 300);
    EXPECT_EQ(bar->ImageProgressBack()->pos(), QPoint(5, 150));
    TVeskProgressbar* thin = m.ProgressBar("THIN");
    EXPECT_FALSE(thin->UseImage());
    // $0000FF is kept as the number 0x0000FF here, with no byte swap, unlike FontColor on the
    // label.
    EXPECT_EQ(thin->BarColor(), 0x0000FFu);
    // THIN has no Left key, so x is 0; the 102 by 4 rectangle comes straight from its keys.
    EXPECT_EQ(thin->ClassicProgressBar()->geometry(), QRect(0, 170, 102, 4));

    // Lookups go by the parsed (upper-case) name and the kind.
    EXPECT_EQ(m.Label("START"), nullptr);
    // A name that exists under another kind still yields null, because a lookup matches both the
    // name and the kind.
    EXPECT_EQ(m.NoticeBox("BAR"), nullptr);
}

TEST(GUIManager, BadSectionsAreReportedAndTheRestIsBuilt) {
    TUiHarness h;
    // The content starts with the PNG signature but ends there, so the file exists yet holds no
    // picture that can be decoded.
    h.Skin.Put("broken.png", "\x89PNG\r\n\x1a\n but nothing else");
    // Each section fails in a different way: a missing default image, an undecodable image plus a
    // missing hover image, two labels without a name, and a progress bar with a missing image and
    // zero size; the last label is sound.
    ASSERT_TRUE(h.Build(std::string(kMain) +
                        "[Button:A]\nDefault='gone.png'\n"
                        "[Button:B]\nDefault='broken.png' OnHover='x.bmp'\n"
                        "[Label]\nText='one'\n[Label]\nText='two'\n"
                        "[ProgressBar:P]\nFrontImage='missing.png' Width=0 Height=0\n"
                        "[Label:Ok]\nText='still here'\n"));
    const auto& p = h.Manager->Problems();
    // True when any reported problem contains S.
    auto mentions = [&p](const std::string& S) {
        for (const auto& l : p)
            if (l.find(S) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(mentions("gone.png"));
    EXPECT_TRUE(mentions("broken.png"));
    EXPECT_TRUE(mentions("x.bmp"));
    EXPECT_TRUE(mentions("missing.png"));
    EXPECT_TRUE(mentions("second control without a name"));
    EXPECT_TRUE(mentions("no identifier"));
    ASSERT_NE(h.Manager->Label("OK"), nullptr);
    EXPECT_EQ(h.Manager->Label("OK")->text(), "still here");
    // Six control sections give six components, so every section here, reported or not, still
    // builds its control.
    EXPECT_EQ(h.Manager->Components().size(), 6u);
    // Paints the window once, so the controls whose images failed go through drawing as well.
    h.Window->grab();
}

// Button states over a run, for each way the run can end.
TEST(GUIManager, ButtonStatesFollowTheRunsEnd) {
    // Each case gives the signal that ends the run and the expected state of the three buttons
    // afterwards; the state before the signal is the same for every case and is checked inside the
    // loop.
    struct {
        const char* Name;
        const char* Signal;
        TButtonState Start, Exit, Cancel;
    } cases[] = {
        {"complete", "complete", {true, true}, {true, true}, {false, false}},
        {"failed", "failed", {true, false}, {true, true}, {false, false}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TUiHarness h;
        ASSERT_TRUE(h.Build(Config()));
        TGUIManager& m = *h.Manager;
        EXPECT_EQ(State(m.Button("START")), (TButtonState{false, true}));
        EXPECT_EQ(State(m.Button("EXIT")), (TButtonState{false, true}));
        EXPECT_EQ(State(m.Button("CANCEL")), (TButtonState{true, true}));
        h.Send(c.Signal);
        // Syncing twice also delivers events that handlers queue while the first round runs.
        ASSERT_TRUE(h.Sync());
        ASSERT_TRUE(h.Sync());
        EXPECT_EQ(State(m.Button("START")), c.Start);
        EXPECT_EQ(State(m.Button("EXIT")), c.Exit);
        EXPECT_EQ(State(m.Button("CANCEL")), c.Cancel);
        // A disabled START button shows its disabled picture.
        EXPECT_EQ(m.Button("START")->Showing(),
                  c.Start.Enabled ? TVeskButton::bpNormal : TVeskButton::bpDisabled);
    }
}

TEST(GUIManager, FinishOnConnectionFailureTurnsAFailureIntoCompletion) {
    TUiHarness h;
    std::string cfg = Config();
    // "[Config:Main]\n" is 13 characters plus the newline, 14 in all, so the key is inserted as
    // the first line of the main section.
    cfg.replace(cfg.find("[Config:Main]\n") + 14, 0, "FinishOnConnectionFailure=true\n");
    ASSERT_TRUE(h.Build(cfg));
    std::vector<std::string> order;
    // Each handler records its own name, so order shows which UI events reached listeners and in
    // what order.
    for (const char* n : {"failed", "complete"})
        h.Ctx->GUIEventManager->RegisterEvent(
            n, [&order, n](TUIEventType, PTValue, void*) { order.push_back(n); }, nullptr);
    h.Send("failed");
    h.Send("status"); // already queued: comes before the new "complete"
    ASSERT_TRUE(h.Sync());
    ASSERT_TRUE(h.Sync());
    // "status" is delivered between the two but is not recorded, since only "failed" and
    // "complete" have handlers here.
    EXPECT_EQ(order, (std::vector<std::string>{"failed", "complete"}));
    // START ends visible and enabled, as after a plain completion; a plain failure would leave it
    // disabled.
    EXPECT_EQ(State(h.Manager->Button("START")), (TButtonState{true, true}));
    EXPECT_EQ(State(h.Manager->Button("EXIT")), (TButtonState{true, true}));
}

TEST(GUIManager, CancelButtonLocksTheUserInterface) {
    TUiHarness h;
    ASSERT_TRUE(h.Build(Config()));
    TVeskButton* cancel = h.Manager->Button("CANCEL");
    h.Send("LockUI");
    ASSERT_TRUE(h.Sync());
    EXPECT_TRUE(UILocked());
    EXPECT_FALSE(cancel->isEnabled());
    // While locked, the start action does nothing.
    h.Events->StartClick(h.Manager->Button("START"));
    // Shutdowns counts requests to close the program; it is still 0, so the locked start click
    // neither launched the client nor closed the window.
    EXPECT_EQ(h.Shutdowns, 0);
    h.Send("unlockui"); // names match without regard to case
    ASSERT_TRUE(h.Sync());
    EXPECT_FALSE(UILocked());
    EXPECT_TRUE(cancel->isEnabled());
    // Cancel closes the program like exit.
    h.Events->ExitClick(cancel);
    EXPECT_EQ(h.Shutdowns, 1);
}

TEST(GUIManager, WithoutACancelButtonLockUIStillHoldsTheWindow) {
    TUiHarness h;
    std::string cfg = Config();
    // Removes exactly the text of the CANCEL section, so the skin has no button bound to the
    // cancel hook.
    cfg.replace(cfg.find("[Button:Cancel]"),
                std::string("[Button:Cancel]\nDefault='n.png' Left=110 Hook='CANCEL'\n").size(),
                "");
    ASSERT_TRUE(h.Build(cfg));
    // Whatever buttons the skin has, files being written keep the window.
    for (const char* end : {"UnlockUI", "complete", "failed"}) {
        SCOPED_TRACE(end);
        h.Send("LockUI");
        ASSERT_TRUE(h.Sync());
        EXPECT_TRUE(UILocked());
        h.Events->StartClick(h.Manager->Button("START"));
        EXPECT_EQ(h.Shutdowns, 0);
        // The lock ends with "UnlockUI", and at the latest with the run.
        h.Send(end);
        ASSERT_TRUE(h.Sync());
        EXPECT_FALSE(UILocked());
    }
}

TEST(GUIManager, AFolderHeldByAnotherPatcherIsNoConnectionFailure) {
    TUiHarness h;
    std::string cfg = Config();
    cfg.replace(cfg.find("[Config:Main]\n") + 14, 0, "FinishOnConnectionFailure=true\n");
    ASSERT_TRUE(h.Build(cfg));
    int completes = 0;
    h.Ctx->GUIEventManager->RegisterEvent(
        "complete", [&](TUIEventType, PTValue, void*) { ++completes; }, nullptr);
    // The run found the folder held, as the patching thread reports it.
    h.Ctx->MainWorker->SetFailure(kFolderHeldText);
    h.Send("failed");
    ASSERT_TRUE(h.Sync());
    ASSERT_TRUE(h.Sync());
    // No "complete" follows even with FinishOnConnectionFailure set, and START stays disabled as
    // after any failure.
    EXPECT_EQ(completes, 0);
    EXPECT_EQ(State(h.Manager->Button("START")), (TButtonState{true, false}));
    EXPECT_EQ(State(h.Manager->Button("EXIT")), (TButtonState{true, true}));
}

TEST(GUIManager, ProgressBarsFollowProgressAndHideWhenFinished) {
    for (bool hide : {false, true}) {
        SCOPED_TRACE(hide ? "hidden when finished" : "kept when finished");
        TUiHarness h;
        // The Misc section goes in through Extra, so it sits between the main section and the
        // controls.
        ASSERT_TRUE(h.Build(Config(std::string("[Config:Misc]\nHideProgressBarWhenFinish=") +
                                   (hide ? "true" : "false") + "\n")));
        TVeskProgressbar* bar = h.Manager->ProgressBar("BAR");
        TVeskProgressbar* thin = h.Manager->ProgressBar("THIN");
        auto s = h.Signals();
        s.SendInteger("progress", uePart, 0);
        // 3000000000 exceeds the largest 32-bit signed value, 2147483647, but fits in an unsigned
        // 32-bit one, which is what the u literal below compares against.
        s.SendInteger("progress", ueMax, 3000000000LL); // a file past 2 GiB
        s.SendInteger("progress", uePart, 1000000000LL);
        ASSERT_TRUE(h.Sync());
        EXPECT_EQ(bar->TotalParts(), 3000000000u);
        // 1000000000 of 3000000000 is a third; a third of 300 is 100.
        EXPECT_EQ(bar->FillWidth(), 100); // a third of 300
        // Width=102 minus a one-pixel frame on each side leaves 100; a third of that, 33.3, is
        // truncated to 33.
        EXPECT_EQ(thin->FillWidth(), 33); // a third of the 100 inside the frame
        s.SendFlag("progress", ueEnable, false);
        s.SendFlag("progress", ueVisible, false);
        ASSERT_TRUE(h.Sync());
        // ueEnable false clears the bar's own flag but leaves the image widget enabled, while
        // ueVisible false hides the front image.
        EXPECT_FALSE(bar->Enabled());
        EXPECT_FALSE(bar->ImageProgressFront()->isVisible());
        EXPECT_TRUE(bar->ImageProgressFront()->isEnabled()); // only the bar object
        s.SendFlag("progress", ueVisible, true);
        s.SendText("progress", ueContext, "ignored");
        // Visibility is turned back on before "complete", so after it the bars are hidden only by
        // HideProgressBarWhenFinish, and the ueContext text leaves the fill at 100.
        h.Send("complete");
        ASSERT_TRUE(h.Sync());
        EXPECT_EQ(bar->Visible(), !hide);
        EXPECT_EQ(thin->ClassicProgressBar()->isVisible(), !hide);
        EXPECT_EQ(bar->FillWidth(), 100);
    }
}

TEST(GUIManager, StatusLabelsShowTheStatusText) {
    TUiHarness h;
    ASSERT_TRUE(h.Build(Config()));
    TVeskLabel* status = h.Manager->Label("STATUS");
    TVeskLabel* mid = h.Manager->Label("MID"); // not hooked
    struct {
        const char* Payload;
        const char* Shown;
    } cases[] = {
        {"Downloading 01-base.gpf", "Downloading 01-base.gpf"},
        // UTF-8 bytes that were read one byte per character come back whole.
        {"\xC3\x83\xC2\xA9t\xC3\x83\xC2\xA9", "\xC3\xA9t\xC3\xA9"},
        // A text in the code page stays as it is (its bytes are no UTF-8).
        {"L\xC3\xA4"
         "dt",
         "L\xC3\xA4"
         "dt"},
        // Characters the code page lacks are kept too.
        {"\xE4\xB8\x8B\xE8\xBD\xBD", "\xE4\xB8\x8B\xE8\xBD\xBD"},
        {"", ""},
    };
    // Each payload is sent as the context of "status", and the label must show the expected text
    // after a sync.
    for (auto& c : cases) {
        h.Signals().SendText("status", ueContext, c.Payload);
        ASSERT_TRUE(h.Sync());
        EXPECT_EQ(status->text().toStdString(), c.Shown);
    }
    // Other kinds of "status" leave the text alone.
    h.Signals().SendInteger("status", uePart, 5);
    ASSERT_TRUE(h.Sync());
    // The last case left the text empty, and an integer part on "status" does not change it.
    EXPECT_EQ(status->text().toStdString(), "");
    // MID has no hook, so it keeps the Text from its section.
    EXPECT_EQ(mid->text(), "Auto");
}

TEST(GUIManager, StatusTextDecoding) {
    // The code page is reset first, so the results rest on the default code page rather than on
    // one left behind by another test.
    ResetCodePage();
    EXPECT_EQ(StatusLabelText("\xC3\x83\xC2\xA9"), "\xC3\xA9"); // U+00C3 U+00A9 -> é
    EXPECT_EQ(StatusLabelText("plain"), "plain");
    EXPECT_EQ(StatusLabelText("\xC3\xA9"), "\xC3\xA9");
}

TEST(GUIManager, StartLaunchesTheClientWithItsParametersAndCloses) {
    TUiHarness h;
    ASSERT_TRUE(h.Build(Config()));
    // ClientEXE in kMain names client.sh, so the client is looked up in the skin folder.
    const std::string script = h.Skin.Dir / "client.sh";
    // The script writes each argument on a line of its own to a temporary file and then renames
    // it, so the wait below never reads a half-written file.
    vesktest::WriteFile(script,
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/started.tmp\"\n"
                        "mv \"$(dirname \"$0\")/started.tmp\" \"$(dirname \"$0\")/started.txt\"\n");
    chmod(script.c_str(), 0755);
    // Completing the run first puts START in its finished state before it is clicked.
    h.Send("complete");
    ASSERT_TRUE(h.Sync());
    TVeskButton* start = h.Manager->Button("START");
    h.Events->StartClick(start);
    // The close request is counted at once, while the client runs on its own, hence the wait for
    // its output file.
    EXPECT_EQ(h.Shutdowns, 1);
    ASSERT_TRUE(WaitFor([&] { return vesktest::Exists(h.Skin.Dir / "started.txt"); }));
    EXPECT_EQ(vesktest::ReadFile(h.Skin.Dir / "started.txt"), "-1\ntwo words\n");
}

TEST(GUIManager, AGameThatCannotStartIsExplainedAndTheWindowStays) {
    TUiHarness h;
    h.Skin.Put("data.txt", "not a program");
    h.Skin.Put("game.exe", "MZ not for this system");
    vesktest::WriteFile(h.Skin.Dir / "noexec.sh", "#!/bin/sh\n");
    // Mode 0644 gives the script no execute bit, so it counts as not executable.
    chmod((h.Skin.Dir / "noexec.sh").c_str(), 0644);
    ASSERT_TRUE(h.Build(Config()));
    const std::string dir = h.Skin.Dir.path() + "/";
    // No wine for ".exe" programs on this PATH.
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // PATH holds only the skin folder, so no wine is found for the ".exe" case.
    setenv("PATH", dir.c_str(), 1);
    struct {
        const char* Exe;
        const char* Why;
    } cases[] = {
        {"missing.sh", "Cannot start the game: \"missing.sh\" was not found in the game folder."},
        {"noexec.sh", "Cannot start the game: \"noexec.sh\" is not executable."},
        {"data.txt", "Cannot start the game: \"data.txt\" is not executable."},
        {"game.exe",
         "Cannot start the game: \"game.exe\" is a Windows program and wine is not installed."},
        {"data", "Cannot start the game: \"data\" is no program."},
        {"", "Cannot start the game: no game program is set (ClientEXE)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Exe);
        // ClientEXE is changed through the options before each click, and the click reads the
        // current value.
        h.Ctx->LocalOptions->Main->SetClientEXE(c.Exe);
        QString text, caption;
        // The explaining message box is modal and StartClick blocks in its loop; this zero-delay
        // timer runs inside that loop, waits up to 5000 ms for the box, reads its text and title,
        // and accepts it so that StartClick returns.
        QTimer::singleShot(0, [&] {
            WaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000);
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                text = box->text();
                caption = box->windowTitle();
                box->accept();
            }
        });
        h.Events->StartClick(h.Manager->Button("START"));
        EXPECT_EQ(text.toStdString(), c.Why);
        EXPECT_EQ(caption.toStdString(), "Vesk Patcher");
        // The window stays: a game that cannot start never requests shutdown.
        EXPECT_EQ(h.Shutdowns, 0);
    }
    // The saved PATH is put back, so later tests see the original search path.
    setenv("PATH", savedPath.c_str(), 1);
}

TEST(GUIManager, UnknownHooksLeaveButtonsWithoutAction) {
    TUiHarness h;
    ASSERT_TRUE(h.Build(Config()));
    TVeskButton* odd = h.Manager->Button("ODD");
    // A hook the binder does not know leaves the button with no click callback.
    EXPECT_FALSE(odd->CallbackClick());
    EXPECT_TRUE(odd->isVisibleTo(h.Window.get()));
    h.Send("complete");
    h.Send("failed");
    ASSERT_TRUE(h.Sync());
    // Neither the completion nor the failure handler touches this button, so it stays enabled.
    EXPECT_TRUE(odd->isEnabled());
    // The binder's own lock and the CANCEL button's; none for the odd hook.
    EXPECT_EQ(h.Ctx->GUIEventManager->HandlerCount("LOCKUI"), 2u);
}

// Captures what the desktop would be asked to open.
class TOpened : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> Urls;
public slots:
    // Registered by slot name through setUrlHandler, so it must be a slot; this is why the class
    // needs Q_OBJECT and the moc include at the end.
    void Open(const QUrl& Url) { Urls.push_back(Url); }
};

TEST(GUIManager, CustomButtonModes) {
    TUiHarness h;
    h.Skin.Put("readme.txt", "hello");
    const std::string tool = h.Skin.Dir / "tool.sh";
    vesktest::WriteFile(tool, "#!/bin/sh\ntouch \"$(dirname \"$0\")/tool-ran\"\n");
    chmod(tool.c_str(), 0755);
    // Mode selects the action: 1 opens Action as an address, 2 opens a file or starts a program, 3
    // shows Action as a message, 4 minimises, 5 quits, and 9 and $FFFFFFFF do nothing.
    ASSERT_TRUE(h.Build(
        Config() + "[Button:Web]\nDefault='n.png' Mode=1 Action='http://example.org/news'\n"
                   "[Button:Host]\nDefault='n.png' Mode=1 Action='www.example.org'\n"
                   "[Button:File]\nDefault='n.png' Mode=2 Action='readme.txt'\n"
                   "[Button:Tool]\nDefault='n.png' Mode=2 Action='tool.sh'\n"
                   "[Button:Hello]\nDefault='n.png' Mode=3 Action='Hello'\n"
                   "[Button:Min]\nDefault='n.png' Mode=4\n"
                   "[Button:Quit]\nDefault='n.png' Mode=5\n"
                   "[Button:None]\nDefault='n.png' Mode=9\n"
                   "[Button:Neg]\nDefault='n.png' Mode=$FFFFFFFF Action='http://example.org/'\n"));
    TOpened opened;
    // http and file addresses are routed to opened instead of to the desktop.
    QDesktopServices::setUrlHandler("http", &opened, "Open");
    QDesktopServices::setUrlHandler("file", &opened, "Open");
    auto click = [&](const char* Name) { h.Events->CustomClick(h.Manager->Button(Name)); };

    click("WEB");
    click("HOST");
    click("FILE");
    // A patcher running as root never opens the desktop's handler itself
    // (see shellopen_test for how it opens one as the player).
    const size_t opens = ::geteuid() == 0 ? 0u : 3u;
    ASSERT_EQ(opened.Urls.size(), opens);
    if (opens) {
        EXPECT_EQ(opened.Urls[0], QUrl("http://example.org/news"));
        EXPECT_EQ(opened.Urls[1], QUrl("http://www.example.org"));
        // A Mode 2 file is opened as a local file address inside the skin folder.
        EXPECT_EQ(opened.Urls[2],
                  QUrl::fromLocalFile(QString::fromStdString(h.Skin.Dir / "readme.txt")));
    }
    click("TOOL"); // a program in the program folder is started
    EXPECT_TRUE(WaitFor([&] { return vesktest::Exists(h.Skin.Dir / "tool-ran"); }));

    QString text, caption;
    // The same zero-delay timer trick as in the start test, because the Mode 3 message box is
    // modal.
    QTimer::singleShot(0, [&] {
        WaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000);
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            text = box->text();
            caption = box->windowTitle();
            box->accept();
        }
    });
    click("HELLO");
    EXPECT_EQ(text, "Hello");
    EXPECT_EQ(caption, "Vesk Patcher");

    click("MIN");
    EXPECT_TRUE(h.Window->windowState() & Qt::WindowMinimized);
    // The window is restored so that later clicks act on a normal window.
    h.Window->showNormal();

    click("NONE");
    click("NEG");
    // Neither Mode 9 nor Mode $FFFFFFFF with an address opens anything, so the count is unchanged.
    EXPECT_EQ(opened.Urls.size(), opens);
    EXPECT_EQ(h.Shutdowns, 0);
    click("QUIT");
    EXPECT_EQ(h.Shutdowns, 1);
    // The handlers point at opened, which goes out of scope at the end of the test, so they are
    // removed here.
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("file");
}

TEST(GUIManager, CustomButtonsReplaceTheClientAndChangeNoticeBoxes) {
    TUiHarness h;
    h.Skin.Put("a.html", "<html><body>A</body></html>");
    h.Skin.Put("b.html", "<html><body>B</body></html>");
    const std::string dir = "file://" + h.Skin.Dir.path() + "/";
    // The Switch button carries ChangeBox0 for the notice box BOX0, ChangeNothing for a name with
    // no control, ChangeStatus for a label, and its own ClientEXE and ClientParameter.
    ASSERT_TRUE(h.Build(Config() + "[NoticeBox:Box0]\nURL='" + dir +
                        "a.html' Width=100 Height=50\n"
                        "[Button:Switch]\nDefault='n.png' ChangeBox0='" +
                        dir + "b.html' ChangeNothing='" + dir +
                        "b.html' ChangeStatus='x'\nClientEXE='other.exe' ClientParameter='-x'\n"));
    TVeskNoticeBox* box = h.Manager->NoticeBox("BOX0");
    ASSERT_NE(box, nullptr);
    // NavigationsEnded counts finished loads: 1 is the page from URL, and 2 below is the page from
    // the button.
    ASSERT_TRUE(WaitFor([&] { return box->NavigationsEnded() >= 1; }));
    EXPECT_TRUE(box->url().toString().endsWith("a.html"));
    h.Events->CustomClick(h.Manager->Button("SWITCH"));
    ASSERT_TRUE(WaitFor([&] { return box->NavigationsEnded() >= 2; }));
    EXPECT_TRUE(box->url().toString().endsWith("b.html"));
    EXPECT_EQ(h.Manager->Label("STATUS")->text(), "Starting"); // no notice box: skipped
    // The button's client keys replace the main section's values in the options.
    EXPECT_EQ(h.Ctx->LocalOptions->Main->ClientEXE(), "other.exe");
    EXPECT_EQ(h.Ctx->LocalOptions->Main->ClientParameter(), "-x");
}

TEST(GUIManager, NoticeBoxAddresses) {
    struct {
        const char* Url;
        const char* Address;
    } cases[] = {
        {"http://news.example/", "http://news.example/"},
        {"file:///srv/news.html", "file:///srv/news.html"},
        {"https://news.example/", "http://root/https://news.example/"}, // only two schemes count
        {"HTTP://news.example/", "http://root/HTTP://news.example/"},   // exact case
        {"notice.html", "http://root/notice.html"},
        {"", "http://root/"},
    };
    for (auto& c : cases)
        EXPECT_EQ(NoticeBoxAddress(c.Url, "http://root/"), c.Address) << c.Url;
}

#include "guimanager_test.moc"
