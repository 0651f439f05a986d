// The taskbar mirror of the download progress: its counters and states, and
// the com.canonical.Unity.LauncherEntry signals a dock receives, watched on a
// private session bus that this test starts.
#include "QtTestEnv.h"

#include "config/Value.h"
#include "events/UIEventManager.h"
#include "patch/EngineContext.h"
#include "ui/MainThreadBridge.h"
#include "ui/VeskVirtualProgressbar.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace vesk;
using vesktest::WaitFor;

namespace {

// A private session bus: dbus-daemon started for this test program.
class TPrivateBus {
public:
    // Starts dbus-daemon as a child whose standard output is a pipe, and keeps the first line it
    // prints as the bus address. If the pipe, the fork or the exec fails, nothing reaches the
    // pipe, the read below ends at end of file, and the address stays empty. The first test
    // asserts on that.
    TPrivateBus() {
        int out[2];
        if (::pipe(out) != 0) return;
        fPid = ::fork();
        if (fPid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The loop stops at the first newline, or when read returns 0 or -1, for example after a
        // failed exec made the child exit with 127.
        char buf[512];
        std::string line;
        ssize_t n;
        while (line.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0)
            line.append(buf, size_t(n));
        ::close(out[0]);
        // With no newline, find gives npos and substr keeps all that was read, which may be empty.
        fAddress = line.substr(0, line.find('\n'));
    }
    // Only a forked child is signalled; waitpid then reaps it so no defunct process is left at
    // program exit.
    ~TPrivateBus() {
        if (fPid > 0) {
            ::kill(fPid, SIGTERM);
            ::waitpid(fPid, nullptr, 0);
        }
    }
    const std::string& Address() const { return fAddress; }

private:
    // Stays -1 when pipe() fails, so the destructor signals nothing.
    pid_t fPid = -1;
    std::string fAddress;
};

// Started by the first test that needs it; the patcher's side finds it
// through DBUS_SESSION_BUS_ADDRESS, as on a desktop.
TPrivateBus& Bus() {
    // A function-local static, so the daemon starts on the first call and is stopped by the
    // destructor at program exit. Each test calls Bus() through its TDock before it builds a
    // progress bar, so the variable is already set when the bar connects.
    static TPrivateBus bus;
    static bool announced = false;
    if (!announced) {
        // The last argument, 1, replaces any address inherited from the desktop, so the bar's side
        // reaches the private daemon and not the user's session.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
        announced = true;
    }
    return bus;
}

// One received signal, reduced to the application URI and the two properties the tests compare.
struct TUpdate {
    QString AppUri;
    bool Visible;
    double Progress;
};

// A second connection to the bus, as a dock would listen.
class TDock : public QObject {
    Q_OBJECT
public:
    // Grows only when a signal arrives on the connection, so tests wait with WaitFor rather than
    // reading it right after a call.
    std::vector<TUpdate> Updates;
    QDBusConnection Bus;
    explicit TDock(const std::string& Address)
        : Bus(QDBusConnection::connectToBus(QString::fromStdString(Address), "dock")) {
        // An empty service and an empty path match any sender and any object, so only the
        // interface and the member name filter the signals. The slot's (QString, QVariantMap)
        // matches the Update signal's application URI and property map.
        Bus.connect(QString(), QString(), cLauncherEntryInterface, cLauncherEntrySignal, this,
                    SLOT(OnUpdate(QString, QVariantMap)));
    }
    // Releasing the named connection lets the next test's TDock open a fresh connection instead of
    // getting this one back under the same name.
    ~TDock() override { QDBusConnection::disconnectFromBus("dock"); }
    // Waits for the Count-th update (counting from 1).
    bool WaitForUpdates(size_t Count) {
        return WaitFor([&] { return Updates.size() >= Count; }, 10000);
    }
    const TUpdate& Last() const { return Updates.back(); }
public slots:
    void OnUpdate(const QString& AppUri, const QVariantMap& Properties) {
        // A missing key gives an invalid QVariant, which reads as false or 0.0, so an update
        // without "progress-visible" is recorded as hidden.
        Updates.push_back({AppUri, Properties.value("progress-visible").toBool(),
                           Properties.value("progress").toDouble()});
    }
};

// The returned owner is a temporary in each call below, so the value is destroyed at the end of
// that statement, after UpdateProgressBar has returned.
TValuePtr Int(int64_t V) {
    auto p = std::make_unique<TValue>();
    p->fType = vtInteger;
    p->fInteger = V;
    return p;
}
TValuePtr Flag(bool V) {
    auto p = std::make_unique<TValue>();
    p->SetAsBoolean(V);
    return p;
}

} // namespace

TEST(Taskbar, PublishesProgressToTheDock) {
    ASSERT_FALSE(Bus().Address().empty()) << "dbus-daemon did not start";
    TDock dock(Bus().Address());
    ASSERT_TRUE(dock.Bus.isConnected());
    TVeskVirtualProgressbar bar("application://vesk_test.desktop");
    ASSERT_TRUE(bar.Publishing());
    // Working, nothing counted yet.
    EXPECT_EQ(bar.State(), TBPF_INDETERMINATE);
    ASSERT_TRUE(dock.WaitForUpdates(1));
    EXPECT_EQ(dock.Last().AppUri, "application://vesk_test.desktop");
    EXPECT_TRUE(dock.Last().Visible);
    EXPECT_EQ(dock.Last().Progress, 0.0);

    // Part 0, then a total of 500, then part 250: 250 / 500 gives the 0.5 awaited below. Earlier
    // updates may arrive first, so the test waits for the value and not for a count.
    bar.UpdateProgressBar(uePart, Int(0).get());
    bar.UpdateProgressBar(ueMax, Int(500).get());
    bar.UpdateProgressBar(uePart, Int(250).get());
    EXPECT_EQ(bar.State(), TBPF_NORMAL);
    ASSERT_TRUE(dock.WaitForUpdates(2));
    ASSERT_TRUE(WaitFor([&] { return dock.Last().Progress == 0.5; }, 5000));
    // Past the total: shows 500 of 500.
    bar.UpdateProgressBar(uePart, Int(700).get());
    EXPECT_EQ(bar.PartsComplete(), 500u);
    ASSERT_TRUE(WaitFor([&] { return dock.Last().Progress == 1.0; }, 5000));
    EXPECT_TRUE(dock.Last().Visible);

    // Finished, kept: the dock keeps the last value.
    const size_t before = dock.Updates.size();
    // Spin lets any signal arrive; an unchanged count shows that a kept finish sends nothing.
    bar.HideProgressBar(false);
    vesktest::Spin(200);
    EXPECT_EQ(dock.Updates.size(), before);
    EXPECT_EQ(bar.State(), TBPF_NORMAL);
    // Finished, hidden.
    bar.HideProgressBar(true);
    ASSERT_TRUE(WaitFor([&] { return !dock.Last().Visible; }, 5000));
    EXPECT_EQ(bar.State(), TBPF_NOPROGRESS);
}

// A total of 0 hides the bar. After that, parts, visibility and context events change neither the
// dock nor the count; a part of 60 is lowered to the total of 0.
TEST(Taskbar, ATotalOfZeroSwitchesTheBarOff) {
    TDock dock(Bus().Address());
    TVeskVirtualProgressbar bar("application://vesk_zero.desktop");
    bar.UpdateProgressBar(ueMax, Int(100).get());
    bar.UpdateProgressBar(uePart, Int(40).get());
    // Checks for emptiness first, because Last() calls back(), which is undefined on an empty
    // vector.
    ASSERT_TRUE(WaitFor([&] { return !dock.Updates.empty() && dock.Last().Progress == 0.4; }));
    bar.UpdateProgressBar(ueMax, Int(0).get());
    ASSERT_TRUE(WaitFor([&] { return !dock.Last().Visible; }));
    EXPECT_EQ(bar.State(), TBPF_NOPROGRESS);
    const size_t before = dock.Updates.size();
    bar.UpdateProgressBar(uePart, Int(60).get()); // changes nothing visible
    bar.UpdateProgressBar(ueVisible, Flag(false).get());
    bar.UpdateProgressBar(ueContext, nullptr);
    vesktest::Spin(200);
    EXPECT_EQ(dock.Updates.size(), before);
    EXPECT_EQ(bar.PartsComplete(), 0u); // lowered to the total
}

// Progress goes through the engine's event manager and the main-thread bridge instead of direct
// calls, so the bar changes later than the sends. The test therefore waits on the bar's state.
TEST(Taskbar, FollowsProgressSignalsThroughThePlumbing) {
    TDock dock(Bus().Address());
    TMainThreadBridge bridge;
    TEngineHooks hooks;
    hooks.RunOnMainThread = bridge.Handover();
    TEngineContext ctx(nullptr, hooks, "/tmp/");
    TVeskVirtualProgressbar bar("application://vesk_plumbing.desktop");
    // As the main object registers its two handlers.
    ctx.GUIEventManager->RegisterEvent(
        "progress", [&bar](TUIEventType T, PTValue V, void*) { bar.UpdateProgressBar(T, V); },
        &bar);
    ctx.GUIEventManager->RegisterEvent(
        "complete", [&bar](TUIEventType, PTValue, void*) { bar.HideProgressBar(true); }, &bar);
    auto s = ctx.Signals();
    // Parts 0, a total of 4000, then 1000 to 4000 in steps of 1000, so the first step is 1000 /
    // 4000 = 0.25, and "complete" hides the bar.
    s.SendInteger("progress", uePart, 0);
    s.SendInteger("progress", ueMax, 4000);
    for (int i = 1; i <= 4; ++i)
        s.SendInteger("progress", uePart, i * 1000);
    s.Send("complete");
    ASSERT_TRUE(WaitFor([&] { return bar.State() == TBPF_NOPROGRESS; }));
    EXPECT_EQ(bar.PartsComplete(), 4000u);
    ASSERT_TRUE(WaitFor([&] { return !dock.Updates.empty() && !dock.Last().Visible; }));
    bool sawQuarter = false;
    // All updates are searched because later ones replace the quarter as Last().
    for (auto& u : dock.Updates)
        sawQuarter |= u.Visible && u.Progress == 0.25;
    EXPECT_TRUE(sawQuarter);
}

// Runs this same test program again with a bus address that leads nowhere, to check the bar
// without a session bus.
TEST(Taskbar, WithoutASessionBusOnlyTheCountersRun) {
    // In a child process whose session bus address leads nowhere.
    char self[4096];
    // readlink writes no terminating zero, so at most size - 1 bytes are read and the zero is
    // added at self[n].
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    auto r = vesktest::Run(
        {self, "--gtest_filter=TaskbarChild.*"}, "",
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "VESK_TASKBAR_CHILD=1"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // A skipped child prints "0 tests", so requiring "1 test" proves the child test really ran.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(TaskbarChild, CountsWithoutPublishing) {
    // Skipped in normal runs; only the parent test sets this variable.
    if (!std::getenv("VESK_TASKBAR_CHILD")) GTEST_SKIP() << "run by WithoutASessionBus";
    TVeskVirtualProgressbar bar("application://vesk_nobus.desktop");
    EXPECT_FALSE(bar.Publishing());
    EXPECT_EQ(bar.State(), TBPF_NOPROGRESS);
    // Without a bus the counters still clamp: 30 parts against a total of 10 reads back as 10.
    bar.SetTotalParts(10);
    bar.SetPartsComplete(30);
    EXPECT_EQ(bar.PartsComplete(), 10u);
    EXPECT_EQ(bar.TotalParts(), 10u);
    bar.EndProgress();
}

#include "taskbar_test.moc"
