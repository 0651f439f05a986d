#pragma once
// The operator's scripts: one ECMAScript engine whose global scope all
// scripts share. Scripts are read from the configuration container under
// "Scripts/" (with its fallbacks to the debug folder and the disk).
//
// A call from the program into the scripts (running a file, calling a global
// function) that runs longer than the time limit is stopped by a watchdog
// thread and fails like a script error, so a script that loops for ever
// cannot freeze the window for good. Time spent waiting for the player (a
// message box from alert) does not count.
#include <QJSEngine>
#include <QJSValue>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vesk {

class TConfStream;

inline constexpr std::chrono::milliseconds cDefaultScriptTimeLimit{5000};

class TScriptEngine {
public:
    // The outcome of a call into the scripts.
    struct TResult {
        bool Ok = true;
        QJSValue Value;           // the completion value or result; the error value on failure
        QString Error;            // on failure: what happened and where, for a message
        bool Interrupted = false; // stopped by the time limit
    };

    // Conf (not owned, may be null: loose files only) must outlive the
    // engine. A QCoreApplication must exist.
    explicit TScriptEngine(TConfStream* Conf);
    ~TScriptEngine();
    TScriptEngine(const TScriptEngine&) = delete;
    TScriptEngine& operator=(const TScriptEngine&) = delete;

    QJSEngine& Engine() { return fEngine; }

    // Runs "Scripts/" + Name in the global scope and returns its completion
    // value. A file found neither in the container nor on disk fails with
    // the error "Vesk Patcher" / Could not load file "NAME".
    TResult LoadScript(const QString& Name);

    // Calls the global function Name with `this` undefined. When the global
    // is missing or not callable nothing happens: Called (if given) is set
    // to false and the result is Ok with an undefined value.
    TResult FunctionCall(const QString& Name, const QJSValueList& Arguments,
                         bool* Called = nullptr);

    // For require(): runs a file from inside a running script. A failure is
    // raised in the calling script (as its own exception), so the caller's
    // try/catch sees it; the value returned then is undefined.
    QJSValue RequireScript(const QString& Name);

    // The error raised for a file that cannot be found, and for require()
    // without an argument: an Error named "Vesk Patcher".
    QJSValue NewVeskError(const QString& Message);

    // How long one call from the program may run (at least 1 ms).
    void SetTimeLimit(std::chrono::milliseconds Limit);
    std::chrono::milliseconds TimeLimit() const;

    // While one exists the running call's clock stands still (a message box
    // waits for the player).
    class TPause {
    public:
        explicit TPause(TScriptEngine& Engine);
        ~TPause();
        TPause(const TPause&) = delete;
        TPause& operator=(const TPause&) = delete;

    private:
        TScriptEngine& fEngine;
    };

    // A readable text for an error value: "NAME: MESSAGE (FILE, line N)".
    static QString DescribeError(const QJSValue& Error);

private:
    // Reads Scripts/Name; false when neither the container nor the disk has it.
    bool ReadScript(const QString& Name, QByteArray& Source);
    // Evaluates Source as file Path; Thrown tells an exception from a value.
    QJSValue Evaluate(const QByteArray& Source, const QString& Path, bool& Thrown);
    TResult Finish(QJSValue Value, bool Thrown);

    // The watchdog's view of the calls from the program.
    void Enter();
    void Leave(bool& Interrupted);
    void PauseClock();
    void ResumeClock();
    void Watch();

    TConfStream* fConf;
    QJSEngine fEngine;
    QJSValue fCallHelper; // calls a function and tells a throw from a result

    mutable std::mutex fLock;
    std::condition_variable fChanged;
    std::chrono::milliseconds fTimeLimit = cDefaultScriptTimeLimit;
    int fDepth = 0;  // nested calls from the program
    int fPauses = 0; // nested pauses
    bool fArmed = false;
    bool fFired = false;
    bool fStop = false;
    std::chrono::steady_clock::time_point fDeadline;
    std::chrono::steady_clock::duration fRemaining{};
    std::thread fWatchdog;
};

} // namespace vesk
