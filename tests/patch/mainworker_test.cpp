#include "patch/MainWorker.h"

#include "EngineSupport.h"
#include "RunControl.h"
#include "TestSupport.h"
#include "events/MainThreadLoop.h"
#include "events/ThreadQueueList.h"
#include "events/UIEventManager.h"
#include "patch/Database.h"
#include "patch/FTPClientComponent.h"
#include "patch/FileClientComponent.h"
#include "patch/HTTPClientComponent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace vesk;
using vesktest::Sig;
using vesktest::Signal;

namespace {

// Modules of a scripted run: each records that it ran and returns the result
// (or raises) that the test asks of its position.
struct Script {
    std::vector<int> Results; // TModuleRunResult, or -1 to raise an error
    std::vector<int> Ran;
    std::vector<int> Destroyed;
};
Script* gScript = nullptr;

template <int Pos> class TScriptedModule : public TModule {
public:
    using TModule::TModule;
    ~TScriptedModule() override { gScript->Destroyed.push_back(Pos); }
    TModuleRunResult Run() override {
        gScript->Ran.push_back(Pos);
        fWorker.SetStatus("module " + std::to_string(Pos));
        const int r = gScript->Results[Pos - 1];
        if (r < 0) throw std::runtime_error("module " + std::to_string(Pos) + " broke");
        return TModuleRunResult(r);
    }
};

const std::vector<TModuleClass> kFive = {
    &NewModule<TScriptedModule<1>>, &NewModule<TScriptedModule<2>>, &NewModule<TScriptedModule<3>>,
    &NewModule<TScriptedModule<4>>, &NewModule<TScriptedModule<5>>};

std::string StatusStream(const std::vector<Signal>& s) {
    std::string out;
    for (const auto& x : s)
        out += x.Name == "status" ? "[" + x.Text + "]" : x.Name + ";";
    return out;
}

} // namespace

TEST(MainWorkerTest, SequenceOutcomes) {
    struct Case {
        std::vector<int> results;
        std::vector<int> ran;
        std::string signals; // statuses in brackets, other signals by name
        bool flashed;
        TModuleRunResult last;
        bool escaped = false;
    } cases[] = {
        {{0, 0, 0, 0, 0},
         {1, 2, 3, 4, 5},
         "[module 1][module 2][module 3][module 4][module 5][Patching complete]complete;",
         true,
         mrrSuccess},
        // The server's Force_Start: only the first module runs, same report.
        {{2, 0, 0, 0, 0}, {1}, "[module 1][Patching complete]complete;", true, mrrBreak},
        // A failure keeps the failing module's status and reports "failed".
        {{0, 0, 1, 0, 0}, {1, 2, 3}, "[module 1][module 2][module 3]failed;", true, mrrError},
        // The process is going away: nothing is reported, the window flashes.
        {{0, 3, 0, 0, 0}, {1, 2}, "[module 1][module 2]", true, mrrEmergBreak},
        // An escaped error ends the run as failed, its text as the status:
        // the window is unlocked and told, or it would wait for ever.
        {{0, -1, 0, 0, 0},
         {1, 2},
         "[module 1][module 2][module 2 broke]UnlockUI;failed;",
         true,
         mrrError,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(StatusStream({}) + std::to_string(c.ran.size()));
        vesktest::TempDir dir;
        Script script{c.results, {}, {}};
        gScript = &script;
        std::atomic<int> flashes{0};
        std::atomic<int> queuedAtFlash{-1};
        TEngineContext* ctxp = nullptr;
        TEngineHooks hooks = vesktest::TestEngine::NoDelivery();
        hooks.FlashWindow = [&] {
            ++flashes;
            queuedAtFlash = ctxp->EventList->Count();
        };
        vesktest::TestEngine e(dir.path(), vesktest::ConfigIni("", "", "st.dat"), hooks);
        ctxp = &e.Ctx;
        ASSERT_TRUE(e.Configured);
        TMainWorker w(e.Ctx, kFive);
        w.Start();
        w.WaitFor();
        EXPECT_TRUE(w.Finished());
        EXPECT_EQ(script.Ran, c.ran);
        // Every module the run created is gone when the run ends.
        EXPECT_EQ(script.Destroyed.size(), c.ran.size());
        const auto signals = vesktest::TakeSignals(*e.Ctx.EventList);
        EXPECT_EQ(StatusStream(signals), c.signals);
        EXPECT_EQ(flashes.load(), c.flashed ? 1 : 0);
        if (c.flashed) { // the report is queued before the window flashes
            EXPECT_EQ(queuedAtFlash.load(), int(signals.size()));
        }
        EXPECT_EQ(w.LastResult(), c.last);
        EXPECT_EQ(w.EscapedError(), c.escaped ? "module 2 broke" : "");
        EXPECT_EQ(w.Failure(), c.escaped ? "module 2 broke" : "");
    }
    gScript = nullptr;
}

TEST(MainWorkerTest, StatusWritesAndSignalPayloads) {
    vesktest::TempDir dir;
    vesktest::TestEngine e(dir.path(), vesktest::ConfigIni("", "", "st.dat"));
    TMainWorker& w = *e.Ctx.MainWorker;
    EXPECT_EQ(w.Status(), "");
    w.SetStatus("one");
    w.SetStatus("two");
    EXPECT_EQ(w.Status(), "two");
    EXPECT_EQ(w.LastStatus(), "one");
    auto v = std::make_unique<TValue>();
    v->SetAsInteger(1234);
    w.SignalUI("progress", ueMax, std::move(v));
    w.SignalUI("LockUI", ueNone);
    EXPECT_EQ(vesktest::TakeSignals(*e.Ctx.EventList),
              (std::vector<Signal>{Sig("status", ueContext, "one"), Sig("status", ueContext, "two"),
                                   Sig("progress", ueMax, "1234"), Sig("LockUI", ueNone)}));
}

TEST(MainWorkerTest, ConcurrentSignalsAndStatusesStayWholeAndOrdered) {
    vesktest::TempDir dir;
    vesktest::TestEngine e(dir.path(), vesktest::ConfigIni("", "", "st.dat"));
    TMainWorker& w = *e.Ctx.MainWorker;
    constexpr int kEach = 2000;
    auto writer = [&](const std::string& who) {
        for (int i = 0; i < kEach; ++i) {
            w.SetStatus(who + std::to_string(i));
            auto v = std::make_unique<TValue>();
            v->SetAsInteger(i);
            w.SignalUI("progress-" + who, uePart, std::move(v));
        }
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    const auto s = vesktest::TakeSignals(*e.Ctx.EventList);
    ASSERT_EQ(s.size(), size_t(4 * kEach));
    int next[2][2] = {{0, 0}, {0, 0}}; // [writer][status, progress]
    std::string lastStatus;
    for (const auto& x : s) {
        const bool status = x.Name == "status";
        const std::string who = status ? x.Text.substr(0, 1) : x.Name.substr(9);
        const int n = std::stoi(status ? x.Text.substr(1) : x.Text);
        int& expected = next[who == "b"][status ? 0 : 1];
        EXPECT_EQ(n, expected) << x; // each thread's signals in its own order
        expected = n + 1;
        if (status) lastStatus = x.Text;
    }
    // The last status queued is the status the worker holds.
    EXPECT_EQ(w.Status(), lastStatus);
}

TEST(MainWorkerTest, StoredPatchNumber) {
    struct {
        TDbValue stored;
        uint32_t expected;
    } cases[] = {
        {TDbValue(), 0},
        {TDbValue::UInt32(7), 7},
        {TDbValue::UInt32(4294967295u), 4294967295u},
        {TDbValue::Ansi("12"), 12},
        {TDbValue::Ansi("4294967295"), 4294967295u},
        {TDbValue::Ansi("4294967296"), 0},
        {TDbValue::Ansi("twelve"), 0},
        {TDbValue::Ansi(" 12"), 0},
        {TDbValue::Ansi(""), 0},
    };
    for (const auto& c : cases) {
        vesktest::TempDir dir;
        {
            TDatabase db(dir / "st.dat");
            db.SetSysVariable("patch_id", c.stored);
            if (c.stored.IsEmpty())
                db.SetSysVariable("other", TDbValue::UInt32(5)); // a file without patch_id
        }
        vesktest::TestEngine e(dir.path(), vesktest::ConfigIni("", "", "st.dat"));
        EXPECT_EQ(e.Ctx.MainWorker->PatchID(), c.expected) << c.stored.ToText();
    }
}

TEST(MainWorkerTest, SetPatchIDWritesTheStatusFileAtOnce) {
    vesktest::TempDir dir;
    vesktest::TestEngine e(dir.path(), vesktest::ConfigIni("", "", "st.dat"));
    EXPECT_FALSE(vesktest::Exists(dir / "st.dat"));
    e.Ctx.MainWorker->SetPatchID(4000000000u);
    EXPECT_EQ(e.Ctx.MainWorker->PatchID(), 4000000000u);
    auto r = vesktest::RunTool({"status", "show", dir / "st.dat"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "patch_id=4000000000");
    // A later worker on the same file starts from it.
    TMainWorker again(e.Ctx, {});
    EXPECT_EQ(again.PatchID(), 4000000000u);
}

TEST(MainWorkerTest, CreateConnectionByScheme) {
    enum Kind { None, Http, Ftp, File };
    struct {
        const char* url;
        Kind kind;
    } cases[] = {
        {"http://127.0.0.1/", Http},
        {"ftp://127.0.0.1/", Ftp},
        {"file://C:/game/", File},
        {"file:///tmp/", File},
        {"HTTP://127.0.0.1/", None},
        {"Ftp://127.0.0.1/", None},
        {"https://127.0.0.1/", Http},
        {"Https://127.0.0.1/", None},
        {"file:/tmp/", None},
        {"http:/x", None},
        {"", None},
        {"gopher://x/", None},
    };
    for (const auto& c : cases) {
        auto conn = TMainWorker::CreateConnection(std::string(c.url));
        Kind got = !conn                                             ? None
                   : dynamic_cast<THTTPClientComponent*>(conn.get()) ? Http
                   : dynamic_cast<TFTPClientComponent*>(conn.get())  ? Ftp
                   : dynamic_cast<TFileClientComponent*>(conn.get()) ? File
                                                                     : None;
        EXPECT_EQ(got, c.kind) << c.url;
    }
    EXPECT_NE(dynamic_cast<TFTPClientComponent*>(TMainWorker::CreateConnection(nmFTP).get()),
              nullptr);
}

TEST(MainWorkerTest, ShutDownRunsOnTheMainThreadAndWaits) {
    vesktest::TempDir dir;
    TMainThreadLoop loop;
    std::atomic<bool> onMain{false}, ran{false};
    TEngineHooks hooks = vesktest::TestEngine::NoDelivery();
    hooks.Shutdown = [&] {
        loop.Invoke([&] {
            onMain = loop.IsMainThread();
            ran = true;
        });
    };
    vesktest::TestEngine e(dir.path(), vesktest::ConfigIni("", "", "st.dat"), hooks);
    std::atomic<bool> returned{false}, sawRan{false};
    std::thread t([&] {
        e.Ctx.MainWorker->ShutDown();
        sawRan = ran.load();
        returned = true;
        loop.Stop();
    });
    loop.Run();
    t.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(sawRan); // ShutDown returned only after the work had run
    EXPECT_TRUE(onMain);
}

TEST(MainWorkerTest, DestroyingWaitsForTheRun) {
    vesktest::TempDir dir;
    struct Slow : TModule {
        using TModule::TModule;
        TModuleRunResult Run() override {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            fWorker.SetStatus("slow done");
            return mrrSuccess;
        }
    };
    vesktest::TestEngine e(dir.path(), vesktest::ConfigIni("", "", "st.dat"));
    auto w = std::make_unique<TMainWorker>(e.Ctx, std::vector<TModuleClass>{&NewModule<Slow>});
    w->Start();
    w->Start(); // a worker runs once
    w.reset();
    EXPECT_EQ(StatusStream(vesktest::TakeSignals(*e.Ctx.EventList)),
              "[slow done][Patching complete]complete;");
    // A worker that never started goes without waiting for anything.
    TMainWorker idle(e.Ctx, {&NewModule<Slow>});
    EXPECT_FALSE(idle.Started());
}

namespace {
// A module that holds its run until the test lets it go.
std::atomic<bool> gHeld{false}, gRelease{false};
struct THolding : TModule {
    using TModule::TModule;
    TModuleRunResult Run() override {
        gHeld = true;
        while (!gRelease)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fWorker.SetStatus("first done");
        return mrrSuccess;
    }
};
std::atomic<int> gSecondRan{0};
struct TCounting : TModule {
    using TModule::TModule;
    TModuleRunResult Run() override {
        ++gSecondRan;
        return mrrSuccess;
    }
};
} // namespace

// One run per game folder: a second worker on a held folder runs no module
// (it would sweep the first one's queued downloads as leftovers) and ends
// as failed, saying why.
TEST(MainWorkerTest, ASecondRunOnAHeldFolderChangesNothingAndFails) {
    vesktest::TempDir dir;
    vesktest::TestEngine a(dir.path(), vesktest::ConfigIni("", "", "st.dat"));
    vesktest::TestEngine b(dir.path(), vesktest::ConfigIni("", "", "st.dat"));
    gHeld = gRelease = false;
    gSecondRan = 0;
    TMainWorker first(a.Ctx, {&NewModule<THolding>});
    TMainWorker second(b.Ctx, {&NewModule<TCounting>});
    first.Start();
    ASSERT_TRUE(vesktest::WaitUntil([] { return gHeld.load(); }, 10));
    EXPECT_TRUE(first.HoldsGameLock());
    second.Start();
    second.WaitFor();
    EXPECT_EQ(gSecondRan, 0);
    EXPECT_EQ(second.LastResult(), mrrError);
    EXPECT_EQ(second.Status(), kFolderHeldText);
    EXPECT_EQ(StatusStream(vesktest::TakeSignals(*b.Ctx.EventList)),
              std::string("[") + kFolderHeldText + "]failed;");
    gRelease = true;
    first.WaitFor();
    EXPECT_EQ(first.LastResult(), mrrSuccess);
    EXPECT_FALSE(first.HoldsGameLock());
    // Once the first run has ended the folder is free again.
    TMainWorker third(b.Ctx, {&NewModule<TCounting>});
    third.Start();
    third.WaitFor();
    EXPECT_EQ(gSecondRan, 1);
}

// Cancelled while a module runs (the window has gone): no later module
// runs, nothing more is reported, no attention is asked for, and the folder
// is free for the next patcher once the run has ended.
TEST(MainWorkerTest, CancelEndsTheSequenceWithoutAReportAndFreesTheFolder) {
    vesktest::TempDir dir;
    std::atomic<int> flashes{0};
    TEngineHooks hooks = vesktest::TestEngine::NoDelivery();
    hooks.FlashWindow = [&] { ++flashes; };
    vesktest::TestEngine a(dir.path(), vesktest::ConfigIni("", "", "st.dat"), hooks);
    vesktest::TestEngine b(dir.path(), vesktest::ConfigIni("", "", "st.dat"));
    gHeld = gRelease = false;
    gSecondRan = 0;
    TMainWorker w(a.Ctx, {&NewModule<THolding>, &NewModule<TCounting>});
    w.Start();
    ASSERT_TRUE(vesktest::WaitUntil([] { return gHeld.load(); }, 10));
    EXPECT_FALSE(w.Cancelled());
    w.Cancel();
    gRelease = true;
    w.WaitFor();
    EXPECT_TRUE(w.Cancelled());
    EXPECT_EQ(gSecondRan, 0);
    EXPECT_EQ(w.LastResult(), mrrEmergBreak);
    EXPECT_EQ(StatusStream(vesktest::TakeSignals(*a.Ctx.EventList)), "[first done]");
    EXPECT_EQ(flashes.load(), 0);
    EXPECT_FALSE(w.HoldsGameLock());
    TMainWorker next(b.Ctx, {&NewModule<TCounting>});
    next.Start();
    next.WaitFor();
    EXPECT_EQ(gSecondRan, 1);
    EXPECT_EQ(next.LastResult(), mrrSuccess);
}

namespace {
std::unique_ptr<TMainWorker>* gOwner = nullptr;
struct TDestroysItsWorker : TModule {
    using TModule::TModule;
    TModuleRunResult Run() override {
        gOwner->reset();
        return mrrSuccess;
    }
};
} // namespace

// Destroyed from inside its own run, the worker cannot wait for its thread
// and must not let it go on writing into freed memory: it ends the process
// with a message rather than letting the thread loose.
TEST(MainWorkerDeathTest, DestroyedFromItsOwnRunEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            vesktest::TempDir dir;
            vesktest::TestEngine e(dir.path(), vesktest::ConfigIni("", "", "st.dat"));
            auto w = std::make_unique<TMainWorker>(
                e.Ctx, std::vector<TModuleClass>{&NewModule<TDestroysItsWorker>});
            gOwner = &w;
            w->Start();
            std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        "destroyed from inside its own run");
}
