// The registry of UI signal handlers, called directly (the window's thread).
#include "events/UIEventManager.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace vesk;

namespace {
// Each handler logs "tag:event-number", plus ":value" when a value is passed and ":text" when Data
// is given; Data is read as a std::string*, so callers must pass one or null. The lambda captures
// this, so the recorder must outlive every signal sent to that handler.
struct TRecorder {
    std::vector<std::string> Log;
    TUICallBack Handler(const std::string& Tag) {
        return [this, Tag](TUIEventType T, PTValue V, void* Data) {
            std::string entry = Tag + ":" + std::to_string(int(T));
            if (V) entry += ":" + V->GetAsString();
            if (Data) entry += ":" + *static_cast<std::string*>(Data);
            Log.push_back(entry);
        };
    }
};
} // namespace

TEST(UIEventManager, ScriptFirstThenHandlersInRegistrationOrder) {
    TRecorder r;
    TUIEventManager m;
    // The hook receives the signal name in upper case and runs before any handler, as the expected
    // log shows.
    m.SetScriptHook([&](const std::string& name) { r.Log.push_back("OnEvent(" + name + ")"); });
    std::string label = "label1";
    m.RegisterEvent("status", r.Handler("first"), nullptr);
    m.RegisterEvent("STATUS", r.Handler("second"), &label);
    // Names match without regard to case, so this is a second registration of "first" under the
    // same signal, not a new signal.
    m.RegisterEvent("Status", r.Handler("first"), nullptr); // twice: runs twice

    TValue v;
    v.SetAsString("Patching...");
    m.SignalEvent("sTaTuS", ueContext, &v);
    // ueContext prints as 5 through int(T); only "second" was registered with Data, so only its
    // entry ends with the label.
    EXPECT_EQ(r.Log,
              (std::vector<std::string>{"OnEvent(STATUS)", "first:5:Patching...",
                                        "second:5:Patching...:label1", "first:5:Patching..."}));
    EXPECT_EQ(m.HandlerCount("status"), 3u);
}

// Matching ignores case but nothing else: a trailing space or a different word is another signal.
TEST(UIEventManager, NameMatchingTable) {
    struct Case {
        const char* registered;
        const char* sent;
        bool reaches;
    } cases[] =
        {
            {"LockUI", "lockui", true},     {"LockUI", "LOCKUI", true},
            {"progress", "Progress", true}, {"LockUI", "UnlockUI", false},
            {"status", "status ", false}, // no trimming: a different name
        };
    for (const auto& c : cases) {
        TRecorder r;
        TUIEventManager m;
        m.RegisterEvent(c.registered, r.Handler("h"), nullptr);
        m.SignalEvent(c.sent, ueNone, nullptr);
        EXPECT_EQ(r.Log.size(), c.reaches ? 1u : 0u) << c.registered << " / " << c.sent;
    }
}

TEST(UIEventManager, UnknownSignalReachesOnlyTheScriptAndNoScriptStillRunsHandlers) {
    TRecorder r;
    TUIEventManager m;
    m.RegisterEvent("complete", r.Handler("h"), nullptr);
    // With no script hook set, handlers still run; ueNone prints as 0.
    m.SignalEvent("complete", ueNone, nullptr); // no script hook set
    EXPECT_EQ(r.Log, (std::vector<std::string>{"h:0"}));

    r.Log.clear();
    m.SetScriptHook([&](const std::string& name) { r.Log.push_back("OnEvent(" + name + ")"); });
    // A signal without handlers still reaches the script hook, again upper-cased.
    m.SignalEvent("nobody-listens", ueMax, nullptr);
    EXPECT_EQ(r.Log, (std::vector<std::string>{"OnEvent(NOBODY-LISTENS)"}));
}

TEST(UIEventManager, AnErrorEndsTheSignalAtThatHandler) {
    TRecorder r;
    TUIEventManager m;
    m.RegisterEvent("failed", r.Handler("before"), nullptr);
    m.RegisterEvent(
        "failed", [](TUIEventType, PTValue, void*) { throw std::runtime_error("handler broke"); },
        nullptr);
    m.RegisterEvent("failed", r.Handler("after"), nullptr);
    // The exception propagates out of SignalEvent, so "after" never runs.
    EXPECT_THROW(m.SignalEvent("failed", ueNone, nullptr), std::runtime_error);
    EXPECT_EQ(r.Log, (std::vector<std::string>{"before:0"}));

    // An error in the script stops the handlers too.
    r.Log.clear();
    // Because the hook runs first, its exception prevents every handler from running.
    m.SetScriptHook([](const std::string&) { throw std::runtime_error("script broke"); });
    EXPECT_THROW(m.SignalEvent("failed", ueNone, nullptr), std::runtime_error);
    EXPECT_TRUE(r.Log.empty());
}

// During the first signal the handler adds 64 more entries under its own name, and none of them
// run in that signal, which shows the walk covers only the handlers present when it started. In
// the second signal the 64 late handlers run once each, and the original runs again and adds 64
// more, so added reaches 128.
TEST(UIEventManager, HandlerRegisteringDuringDeliveryRunsFromTheNextSignalOn) {
    TRecorder r;
    TUIEventManager m;
    int added = 0;
    m.RegisterEvent(
        "progress",
        [&](TUIEventType, PTValue, void*) {
            // Enough registrations to make the handler list grow under the walk.
            for (int i = 0; i < 64; ++i)
                m.RegisterEvent("progress", r.Handler("late"), nullptr);
            m.RegisterEvent("other", r.Handler("other"), nullptr);
            added += 64;
        },
        nullptr);
    m.SignalEvent("progress", uePart, nullptr);
    EXPECT_TRUE(r.Log.empty());
    EXPECT_EQ(m.HandlerCount("progress"), 65u);
    m.SignalEvent("progress", uePart, nullptr);
    EXPECT_EQ(r.Log.size(), 64u);
    EXPECT_EQ(added, 128);
}
