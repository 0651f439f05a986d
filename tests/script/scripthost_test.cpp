// The script host: alert's text, require's lookup and errors, the shared
// global scope, calls of global functions, mainWindow, and the watchdog that
// stops a script that never returns.
#include "TestSupport.h"

#include "app/MainObject.h"
#include "config/ConfWriter.h"
#include "config/LibConfigStream.h"
#include "platform/Streams.h"
#include "script/ScriptEngine.h"
#include "script/ScriptForm.h"
#include "script/ScriptFunctions.h"

#include <QWidget>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <unistd.h>

using namespace vesk;
using vesktest::TempDir;
using vesktest::WriteFile;

namespace {

using Scripts = std::map<std::string, std::string>;

// A container with the given scripts (names below "Scripts/").
struct Host {
    // Members are destroyed in reverse order, so functions, then engine, go before the conf they
    // depend on.
    TempDir dir;
    TConfStream conf;
    std::unique_ptr<TScriptEngine> engine;
    std::unique_ptr<TScriptFunctions> functions;
    QStringList alerts;

    // Packs each script under "Scripts/" into a container file, loads it, then builds the engine
    // on it; functions come last since they need the engine, and alert's text is collected in
    // alerts.
    explicit Host(const Scripts& Files) {
        TConfWriter w;
        for (const auto& [name, text] : Files)
            w.AddData("Scripts/" + name, text);
        w.SaveToFile(dir / "c.conf");
        EXPECT_TRUE(conf.Load(dir / "c.conf"));
        engine = std::make_unique<TScriptEngine>(&conf);
        functions = std::make_unique<TScriptFunctions>(
            *engine, [this](const QString& Text) { alerts << Text; });
    }
    // __eval.js is not in the container, so LoadScript reads it from disk relative to the current
    // folder; tests call it inside an InFolder.
    TScriptEngine::TResult Eval(const QString& Source) {
        // Through a file, as the program runs scripts.
        WriteFile(dir / "Scripts/__eval.js", Source.toStdString());
        return engine->LoadScript(QStringLiteral("__eval.js"));
    }
};

// Runs in the host's folder, so loose files are found relative to it.
struct InFolder {
    std::string saved;
    // If the current folder cannot be read, "/" is restored afterwards instead.
    explicit InFolder(const std::string& Dir) {
        char buf[4096];
        saved = ::getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(::chdir(Dir.c_str()), 0);
    }
    ~InFolder() { EXPECT_EQ(::chdir(saved.c_str()), 0); }
};

// alert converts every argument as the engine converts values to strings and joins them with no
// separator: -0 shows as "0", 1e21 as "1e+21", and an object's own toString is used.
TEST(Alert, JoinsTheTextOfEveryArgument) {
    Host h(Scripts{});
    InFolder in(h.dir.path());
    struct Case {
        const char* call;
        const char* shown;
    } cases[] = {
        {"alert(1, 'a', true, null)", "1atruenull"},
        {"alert()", ""},
        {"alert(undefined, false, 0.5, -0, 1e21)", "undefinedfalse0.501e+21"},
        {"alert({}, [1, 2], {toString: function () { return 'me'; }})", "[object Object]1,2me"},
        {"alert('é', '\\u4e2d')", "é\u4e2d"},
    };
    for (const auto& c : cases) {
        h.alerts.clear();
        const auto r = h.Eval(QString::fromUtf8(c.call));
        EXPECT_TRUE(r.Ok) << c.call << ": " << r.Error.toStdString();
        // alert itself returns undefined, which is the script's completion value here.
        EXPECT_TRUE(r.Value.isUndefined()) << c.call;
        ASSERT_EQ(h.alerts.size(), 1) << c.call;
        EXPECT_EQ(h.alerts[0].toStdString(), c.shown) << c.call;
    }
    // Both functions declare exactly one parameter.
    EXPECT_EQ(h.Eval("alert.length").Value.toInt(), 1);
    EXPECT_EQ(h.Eval("require.length").Value.toInt(), 1);
}

TEST(Require, LoadsFromTheContainerTheDebugFolderAndTheDisk) {
    // The first run sets fromContainer to 1 and each later run adds 1, so its value counts how
    // many times the file ran.
    Host h(Scripts{{"lib/x.js", "var fromContainer = (typeof fromContainer === 'number') ? "
                                "fromContainer + 1 : 1; 'x done';"}});
    InFolder in(h.dir.path());
    // lib/x.js is Scripts/lib/x.js; its completion value is require's result;
    // a file required twice runs twice; its globals are everyone's.
    auto r = h.Eval("var first = require('lib/x.js'); require('lib/x.js'); first");
    ASSERT_TRUE(r.Ok) << r.Error.toStdString();
    EXPECT_EQ(r.Value.toString().toStdString(), "x done");
    EXPECT_EQ(h.Eval("fromContainer").Value.toInt(), 2);

    // A name the container lacks is read from the disk, relative to the
    // current folder; the debug folder comes first.
    WriteFile(h.dir / "Scripts/disk.js", "'from disk'");
    EXPECT_EQ(h.Eval("require('disk.js')").Value.toString().toStdString(), "from disk");
    WriteFile(h.dir / "Tools/Scripts/disk.js", "'from debug folder'");
    // With DebugPath set, Tools/Scripts/disk.js is found before Scripts/disk.js; clearing it
    // afterwards keeps later lookups on the plain disk path.
    h.conf.DebugPath = h.dir / "Tools/";
    EXPECT_EQ(h.Eval("require('disk.js')").Value.toString().toStdString(), "from debug folder");
    h.conf.DebugPath.clear();

    // A name that is no string is converted as the engine converts values.
    WriteFile(h.dir / "Scripts/42", "'forty-two'");
    // The number 42 becomes the name "42".
    EXPECT_EQ(h.Eval("require(42)").Value.toString().toStdString(), "forty-two");
}

// Each catch clause's expression is the script's completion value, so the caught error's fields
// come back as the result with Ok still true.
TEST(Require, ErrorsReachTheCallingScript) {
    Host h(Scripts{{"bad.js", "var x = ;"}, {"throws.js", "throw new TypeError('inside');"}});
    InFolder in(h.dir.path());
    struct Case {
        const char* source;
        const char* result; // the value of the catch clause's expression
    } cases[] = {
        {"try { require('missing.js'); } catch (e) { e.name + '|' + e.message }",
         "Vesk Patcher|Could not load file \"missing.js\""},
        {"try { require(); } catch (e) { e.name + '|' + e.message }",
         "Vesk Patcher|Too few arguments"},
        {"try { require(undefined); 'loaded'; } catch (e) { e.message }",
         "Could not load file \"undefined\""},
        {"try { require('bad.js'); } catch (e) { e.name }", "SyntaxError"},
        {"try { require('throws.js'); } catch (e) { e.name + '|' + e.message }",
         "TypeError|inside"},
    };
    // The host's own errors carry their own name; a syntax error comes back as SyntaxError, and a
    // thrown error keeps its type and message.
    for (const auto& c : cases) {
        const auto r = h.Eval(QString::fromUtf8(c.source));
        ASSERT_TRUE(r.Ok) << c.source << ": " << r.Error.toStdString();
        EXPECT_EQ(r.Value.toString().toStdString(), c.result) << c.source;
    }
}

// A failed load is a result, not an exception: Ok false, Interrupted false, and Error naming what
// happened and, for a thrown error, the file and line.
TEST(LoadScript, FailuresAreResultsWithWhereAndWhat) {
    Host h(Scripts{{"syntax.js", "\n\nvar x = ;"},
                   {"throws.js", "var a = 1;\nnull.x;"},
                   {"number.js", "throw 42;"},
                   {"ok.js", "var shared = 'yes'; function helper() { return shared; } 7 * 6"}});
    InFolder in(h.dir.path());
    auto r = h.engine->LoadScript("ok.js");
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Value.toInt(), 42);
    // Top-level var and function declarations are globals of every script.
    EXPECT_EQ(h.Eval("helper()").Value.toString().toStdString(), "yes");

    struct Case {
        const char* name;
        const char* error;
    } cases[] = {
        {"missing.js", "Vesk Patcher: Could not load file \"missing.js\""},
        {"syntax.js", "SyntaxError"},
        {"throws.js", "TypeError: Cannot read property 'x' of null (Scripts/throws.js, line 2)"},
        {"number.js", "uncaught exception: 42"},
    };
    for (const auto& c : cases) {
        r = h.engine->LoadScript(c.name);
        EXPECT_FALSE(r.Ok) << c.name;
        EXPECT_FALSE(r.Interrupted) << c.name;
        EXPECT_NE(r.Error.toStdString().find(c.error), std::string::npos)
            << c.name << ": " << r.Error.toStdString();
    }
    EXPECT_NE(h.engine->LoadScript("syntax.js").Error.toStdString().find("line 3"),
              std::string::npos);
}

// FunctionCall reports through called whether a function ran; a global that is no function, or no
// global at all, is skipped with Ok still true.
TEST(FunctionCall, CallsCallableGlobalsOnly) {
    Host h(Scripts{});
    InFolder in(h.dir.path());
    ASSERT_TRUE(h.Eval("var seen = []; function OnEvent(name) { seen.push(name); return 'r'; }"
                       "var NotAFunction = 5;"
                       "function Thrower() { throw new RangeError('no'); }"
                       "function ThrowsNumber() { throw 5; }"
                       "function ReturnsFive() { return 5; }"
                       "function WhatIsThis() { 'use strict'; return typeof this; }")
                    .Ok);
    bool called = false;
    auto r = h.engine->FunctionCall("OnEvent", {QJSValue("COMPLETE")}, &called);
    EXPECT_TRUE(called);
    EXPECT_TRUE(r.Ok);
    EXPECT_EQ(r.Value.toString().toStdString(), "r");
    EXPECT_EQ(h.Eval("seen.join()").Value.toString().toStdString(), "COMPLETE");
    // "use strict" keeps this undefined, so the function is called with no this object.
    EXPECT_EQ(h.engine->FunctionCall("WhatIsThis", {}).Value.toString().toStdString(), "undefined");

    for (const char* name : {"NotAFunction", "Nothing"}) {
        r = h.engine->FunctionCall(name, {}, &called);
        EXPECT_FALSE(called) << name;
        EXPECT_TRUE(r.Ok) << name;
    }
    // A thrown value and a returned one are told apart.
    r = h.engine->FunctionCall("Thrower", {});
    EXPECT_FALSE(r.Ok);
    EXPECT_NE(r.Error.toStdString().find("RangeError: no"), std::string::npos);
    // A thrown number fails the call just as a thrown error does, while a returned number
    // succeeds.
    EXPECT_FALSE(h.engine->FunctionCall("ThrowsNumber", {}).Ok);
    EXPECT_TRUE(h.engine->FunctionCall("ReturnsFive", {}).Ok);
}

// Each runaway case must end with Interrupted set, the limit named in the error, and a duration at
// least the limit but well below 20 s; the engine must then run the next call normally.
TEST(Watchdog, StopsARunawayCallAndTheEngineWorksAfterwards) {
    Host h(Scripts{{"forever.js", "for (;;) {}"}, {"lib/spin.js", "while (true) {}"}});
    InFolder in(h.dir.path());
    // 300 ms, shown in the error text as "0.3 s".
    h.engine->SetTimeLimit(std::chrono::milliseconds(300));
    ASSERT_TRUE(h.Eval("function Spin() { for (;;) {} }"
                       "function SpinCatching() { for (;;) { try { for (;;) {} } catch (e) {} } }"
                       "function SpinInRequire() { require('lib/spin.js'); }")
                    .Ok);
    struct Case {
        const char* what;
        std::function<TScriptEngine::TResult()> run;
    } cases[] = {
        {"file", [&] { return h.engine->LoadScript("forever.js"); }},
        {"function", [&] { return h.engine->FunctionCall("Spin", {}); }},
        {"function that catches", [&] { return h.engine->FunctionCall("SpinCatching", {}); }},
        {"required file", [&] { return h.engine->FunctionCall("SpinInRequire", {}); }},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const auto r = c.run();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(r.Ok) << c.what;
        EXPECT_TRUE(r.Interrupted) << c.what;
        EXPECT_NE(r.Error.toStdString().find("stopped after running for 0.3 s"), std::string::npos)
            << r.Error.toStdString();
        EXPECT_GE(took, std::chrono::milliseconds(300)) << c.what;
        EXPECT_LT(took, std::chrono::seconds(20)) << c.what;
        // The next call runs normally.
        const auto next = h.Eval("1 + 1");
        EXPECT_TRUE(next.Ok) << c.what << ": " << next.Error.toStdString();
        EXPECT_EQ(next.Value.toInt(), 2);
    }
}

// Each alert sleeps 900 ms, so the script spends about 1800 ms in alert against a 400 ms limit and
// still succeeds, because time in alert is not counted.
TEST(Watchdog, TimeSpentInAlertDoesNotCount) {
    Host h(Scripts{});
    InFolder in(h.dir.path());
    h.engine->SetTimeLimit(std::chrono::milliseconds(400));
    // The player reads the box for a while: far beyond the limit.
    h.functions = std::make_unique<TScriptFunctions>(*h.engine, [](const QString&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
    });
    const auto r = h.Eval("alert('read me'); alert('and me'); 'done'");
    EXPECT_TRUE(r.Ok) << r.Error.toStdString();
    EXPECT_EQ(r.Value.toString().toStdString(), "done");
}

// Publish makes mainWindow a global of the engine that reads and writes the widget's title and
// size.
TEST(MainWindowObject, ReadsAndWritesTheWindow) {
    Host h(Scripts{});
    InFolder in(h.dir.path());
    QWidget window;
    window.setWindowTitle("Patcher");
    window.setFixedSize(300, 200);
    TScriptForm form(&window);
    form.Publish(h.engine->Engine());

    auto r = h.Eval("mainWindow.title + ' ' + mainWindow.width + 'x' + mainWindow.height");
    EXPECT_EQ(r.Value.toString().toStdString(), "Patcher 300x200");
    ASSERT_TRUE(h.Eval("mainWindow.title = 'COMPLETE'; mainWindow.width = 420;"
                       "mainWindow.height = 64;")
                    .Ok);
    EXPECT_EQ(window.windowTitle().toStdString(), "COMPLETE");
    EXPECT_EQ(window.size(), QSize(420, 64));
    // Not enumerable, but writable and configurable.
    EXPECT_EQ(h.Eval("Object.keys(this).indexOf('mainWindow')").Value.toInt(), -1);
    const auto d = h.Eval("var d = Object.getOwnPropertyDescriptor(this, 'mainWindow');"
                          "d.writable + ',' + d.configurable + ',' + d.enumerable");
    EXPECT_EQ(d.Value.toString().toStdString(), "true,true,false");

    // Sizes no window can have are refused with a RangeError; the window
    // keeps its size.
    struct Bad {
        const char* source;
        const char* error;
    } bad[] = {
        {"mainWindow.width = 0", "RangeError: mainWindow.width must be between 1 and 8192, not 0"},
        {"mainWindow.height = 100000", "RangeError: mainWindow.height must be between 1 and 8192"},
        {"mainWindow.width = -5", "RangeError: mainWindow.width"},
        {"mainWindow.height = 'tall'", "Cannot assign QString to int"},
    };
    for (const auto& b : bad) {
        r = h.Eval(b.source);
        EXPECT_FALSE(r.Ok) << b.source;
        EXPECT_NE(r.Error.toStdString().find(b.error), std::string::npos)
            << b.source << ": " << r.Error.toStdString();
        EXPECT_EQ(window.size(), QSize(420, 64)) << b.source;
    }
}

// Runs the full main object without a window: StartEventThread is off, the script is loaded before
// InitConfig, and OnEvent is then called by hand for two signals.
TEST(MainWindowObject, WithoutAWindowItsSettersDoNothing) {
    // The patcher without a display builds no window; a script written for
    // the window still runs its OnEvent on every signal.
    TempDir dir;
    TConfWriter w;
    w.AddData("config.ini", "[Config:Main]\nStatusFile='status.dat'\n"
                            "[Config:Misc]\nTitle='Headless Patcher'\n");
    w.AddData("Scripts/main.js",
              "var seen = [];\n"
              "function OnEvent(name) {\n"
              "    mainWindow.title = name;\n"
              "    mainWindow.width = mainWindow.width + 10;\n"
              "    seen.push(name + ':' + mainWindow.title + ':' + mainWindow.height);\n"
              "}\n");
    w.SaveToFile(dir / "c.conf");
    TConfStream conf;
    ASSERT_TRUE(conf.Load(dir / "c.conf"));
    InFolder in(dir.path());
    TEngineHooks hooks;
    hooks.StartEventThread = false;
    TMainObject main(&conf, hooks, dir.path() + "/");
    ASSERT_TRUE(main.LoadScript(QStringLiteral("main.js")).Ok);
    TMemoryStream ini;
    ASSERT_TRUE(conf.Get("config.ini", ini));
    // Rewinds the stream Get filled, so InitConfig reads the configuration from its start.
    ini.SetPosition(0);
    ASSERT_TRUE(main.InitConfig(ini));
    for (const char* name : {"STATUS", "COMPLETE"}) {
        const auto r = main.FunctionCall(QStringLiteral("OnEvent"), {QJSValue(QString(name))});
        EXPECT_TRUE(r.Ok) << name << ": " << r.Error.toStdString();
    }
    // Evaluated on the engine directly, bypassing the main object.
    const auto seen = main.Script->Engine().evaluate(QStringLiteral("seen.join(',')"));
    // Each entry shows an empty title and a height of 0: without a window the setters store
    // nothing and the getters give empty values.
    EXPECT_EQ(seen.toString().toStdString(), "STATUS::0,COMPLETE::0");
    // Setting mainWindow without a window does not turn the script's events off.
    EXPECT_FALSE(main.ScriptEventsDisabled());
}

} // namespace
