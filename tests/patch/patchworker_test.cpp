// The apply thread on its own: the end of its work decided from its final
// state, failures after a file was applied, and a number that cannot be
// recorded.
#include "patch/PatchWorker.h"

#include "GameFixture.h"
#include "TestSupport.h"

#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace vesk;
using namespace vesktest;

namespace {

struct Worker {
    TempDir game, downloads;
    std::mutex lock;
    std::vector<uint32_t> recorded;
    std::vector<std::string> statuses;
    TPatchWorkerHost host;
    std::unique_ptr<TPatchWorker> w;

    Worker() {
        host.SetPatchID = [this](uint32_t ID, std::string&) {
            std::lock_guard lk(lock);
            recorded.push_back(ID);
            return true;
        };
        host.SavingText = "Saving";
    }
    void Make() {
        w = std::make_unique<TPatchWorker>(host, [this](const std::string& S) {
            std::lock_guard lk(lock);
            statuses.push_back(S);
        });
        w->StorageManager().SetGameDir(game.path());
    }
    // A folder patch writing Name, as a download waiting to be applied.
    std::string Good(const std::string& Name) {
        const std::string path = downloads / (Name + ".tmp");
        MakeVeskPatch(path, 0x30, {{Name, "content of " + Name}}, {}, true);
        return path;
    }
    std::string Bad() {
        const std::string path = downloads / "bad.tmp";
        WriteFile(path, "no archive of any kind");
        return path;
    }
    std::vector<uint32_t> Recorded() {
        std::lock_guard lk(lock);
        return recorded;
    }
};

// The worker is held between taking its last file off the queue and applying
// it, a file that will fail. Nothing may conclude "all done" meanwhile: the
// end is decided once the worker has stopped, from its final error.
TEST(PatchWorker, TheEndIsDecidedOnlyAfterTheLastFileFailed) {
    Worker t;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    t.host.BeforeApply = [&](const TPatchQueueItem& Item) {
        if (Item.PatchID != 2) return;
        entered.set_value();
        released.wait();
    };
    t.Make();
    t.w->Start();
    t.w->Add(t.Good("a.txt"), 1);
    t.w->Add(t.Bad(), 2);
    entered.get_future().wait();
    // The queue is empty and the worker busy, and both are seen together.
    EXPECT_EQ(t.w->Count(), 0u);
    EXPECT_FALSE(t.w->Idle());
    auto end = std::async(std::launch::async, [&] { return t.w->Finish(); });
    EXPECT_EQ(end.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(end.get(), seInvalidFile);
    EXPECT_EQ(t.Recorded(), std::vector<uint32_t>{1});
    // Named as the list names it, or by its number: never by the download.
    EXPECT_EQ(t.w->ErrorText(), "patch 2 is an invalid file");
    // The next run fetches it again: the failed download is not kept.
    EXPECT_FALSE(Exists(t.downloads / "bad.tmp"));
}

TEST(PatchWorker, EveryFileAppliedEndsWithoutError) {
    Worker t;
    t.Make();
    t.w->Start();
    for (uint32_t i = 1; i <= 5; ++i)
        t.w->Add(t.Good("f" + std::to_string(i)), i);
    EXPECT_EQ(t.w->Finish(), seSuccess);
    EXPECT_EQ(t.Recorded(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ReadFile(t.game / "f5"), "content of f5");
    EXPECT_TRUE(ListDirectory(t.downloads.path()).empty());
}

// After a file was applied, recording its number may fail (the status file
// cannot be written) or raise. Neither may end the process or pass for a
// success: the worker stops with the reason, and applies nothing more.
TEST(PatchWorker, FailuresAfterAFileWasApplied) {
    struct Case {
        const char* what;
        std::function<bool(uint32_t, std::string&)> record;
        TStorageError error;
        const char* text;
    } cases[] = {
        {"not stored",
         [](uint32_t, std::string& E) {
             E = "Cannot save the status file st.dat: No space left on device";
             return false;
         },
         seWriteFailed, "Cannot save the status file st.dat: No space left on device"},
        {"raised",
         [](uint32_t, std::string&) -> bool { throw std::runtime_error("store exploded"); },
         seInternalError, "Cannot record patch 1: store exploded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Worker t;
        t.host.SetPatchID = c.record;
        t.Make();
        t.w->Start();
        t.w->Add(t.Good("a.txt"), 1);
        t.w->Add(t.Good("b.txt"), 2);
        EXPECT_EQ(t.w->Finish(), c.error);
        EXPECT_EQ(t.w->ErrorText(), c.text);
        EXPECT_EQ(ReadFile(t.game / "a.txt"), "content of a.txt"); // applied stays applied
        EXPECT_FALSE(Exists(t.game / "b.txt"));
        EXPECT_FALSE(Exists(t.downloads / "a.txt.tmp"));
        EXPECT_TRUE(Exists(t.downloads / "b.txt.tmp"));
    }
}

} // namespace

namespace {

// A queued download that is gone by the time it is applied (another patcher
// swept it, say) used to give "Unknown Error" and let the worker go on: the
// later numbers were recorded over a patch never applied.
TEST(PatchWorker, AVanishedDownloadStopsTheWork) {
    Worker t;
    t.Make();
    t.w->Start();
    t.w->Add(t.Good("one"), 1, "one.vsk");
    t.w->Add(t.downloads / "vanished.tmp", 2, "two.vsk");
    t.w->Add(t.Good("three"), 3, "three.vsk");
    EXPECT_EQ(t.w->Finish(), seFileNotFound);
    EXPECT_EQ(t.Recorded(), std::vector<uint32_t>{1});
    EXPECT_FALSE(Exists(t.game / "three"));
    EXPECT_EQ(t.w->ErrorText(), "two.vsk not found!");
    // The owner drops what was queued behind the failure.
    EXPECT_EQ(t.w->DiscardQueued(), 1u);
    EXPECT_FALSE(Exists(t.downloads / "three.tmp"));
}

// Cancelled while a patch is applied: the worker stops between two of its
// entries, records nothing for it, takes up nothing more and drops its
// download. An archive target keeps its last saved table; a folder keeps
// the entries already replaced, each whole.
TEST(PatchWorker, CancelStopsBetweenTwoEntriesOfThePatch) {
    for (const bool toFolder : {true, false}) {
        SCOPED_TRACE(toFolder ? "folder" : "archive");
        Worker t;
        std::atomic<bool> cancelled{false};
        t.host.Cancelled = [&] { return cancelled.load(); };
        t.host.BeforeApply = [&](const TPatchQueueItem& Item) {
            if (Item.PatchID == 2) cancelled = true;
        };
        t.Make();
        MakeGRF(t.game / "data.grf", {{"data\\old.txt", "old"}});
        t.w->StorageManager().SetDefaultGRF("data.grf");
        FileMap many;
        for (int i = 0; i < 50; ++i)
            many["f" + std::to_string(100 + i)] = std::string(1000, char('a' + i % 26));
        const std::string two = t.downloads / "two.tmp";
        MakeVeskPatch(two, 0x30, many, {}, toFolder);
        t.w->Start();
        t.w->Add(t.Good("a.txt"), 1, "one.vsk");
        t.w->Add(two, 2, "two.vsk");
        t.w->Add(t.Good("c.txt"), 3, "three.vsk");
        EXPECT_EQ(t.w->Finish(), seSuccess);
        EXPECT_TRUE(t.w->StoppedOnCancel());
        EXPECT_EQ(t.w->ErrorText(), "");
        EXPECT_EQ(t.Recorded(), std::vector<uint32_t>{1});
        EXPECT_EQ(ReadFile(t.game / "a.txt"), "content of a.txt");
        EXPECT_FALSE(Exists(t.game / "c.txt"));
        size_t written = 0;
        for (const auto& [name, data] : many)
            if (Exists(t.game / name)) {
                EXPECT_EQ(ReadFile(t.game / name), data) << name;
                ++written;
            }
        if (toFolder) {
            EXPECT_EQ(written, 1u); // the entry handed on when the request came
        } else {
            EXPECT_EQ(written, 0u);
            EXPECT_EQ(ReadGRF(t.game / "data.grf"), (FileMap{{"data\\old.txt", "old"}}));
        }
        EXPECT_FALSE(Exists(two));
        EXPECT_TRUE(Exists(t.downloads / "c.txt.tmp"));
        EXPECT_EQ(t.w->DiscardQueued(), 1u);
        EXPECT_FALSE(Exists(t.downloads / "c.txt.tmp"));
    }
}

} // namespace
