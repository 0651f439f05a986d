/*
 * Runs JavaScript through a QJSEngine and reports each run's result, thrown error or timeout as a
 * TResult. Scripts are looked up under "Scripts/" in the configuration stream, then in the current
 * folder. Each outermost run is bracketed by Enter and Finish (which calls Leave), so nested runs
 * share one deadline. A watchdog thread, woken through fChanged, interrupts the engine when the
 * deadline passes. TPause stops that clock while the script waits on something outside it. fLock
 * guards all watchdog state shared between the script's thread and the watchdog.
 */
#include "script/ScriptEngine.h"

#include "config/LibConfigStream.h"
#include "platform/Streams.h"

#include <QFile>

namespace vesk {

namespace {

// Calls a function with `this` undefined and tells whether it threw, which a
// plain QJSValue::call does not (a thrown 5 and a returned 5 look alike).
constexpr const char* cCallHelper = R"((function (f, args) {
    try {
        return { thrown: false, value: f.apply(undefined, args) };
    } catch (e) {
        return { thrown: true, value: e };
    }
}))";

} // namespace

// The helper is compiled once, before the watchdog starts, and then reused by every FunctionCall.
TScriptEngine::TScriptEngine(TConfStream* Conf) : fConf(Conf) {
    fCallHelper = fEngine.evaluate(QString::fromLatin1(cCallHelper));
    fWatchdog = std::thread([this] { Watch(); });
}

TScriptEngine::~TScriptEngine() {
    {
        std::lock_guard lock(fLock);
        // Set under the lock so the watchdog cannot miss it between its check of fStop and its
        // wait.
        fStop = true;
    }
    fChanged.notify_all();
    // Joined here because the watchdog uses fLock, fChanged and fEngine, which must outlive it.
    fWatchdog.join();
}

void TScriptEngine::SetTimeLimit(std::chrono::milliseconds Limit) {
    std::lock_guard lock(fLock);
    // Clamped to at least 1 ms; it takes effect at the next outermost Enter, where the deadline is
    // computed.
    fTimeLimit = std::max(Limit, std::chrono::milliseconds(1));
}

std::chrono::milliseconds TScriptEngine::TimeLimit() const {
    std::lock_guard lock(fLock);
    return fTimeLimit;
}

// "main.js" is looked up as "Scripts/main.js". Without fConf a default-constructed TConfStream is
// asked, and the file is only read from the current folder when that lookup fails.
bool TScriptEngine::ReadScript(const QString& Name, QByteArray& Source) {
    const QString path = QStringLiteral("Scripts/") + Name;
    const std::string name = path.toStdString();
    TMemoryStream data;
    bool found = false;
    if (fConf) {
        found = fConf->Get(name, data);
    } else {
        TConfStream looseOnly;
        found = looseOnly.Get(name, data);
    }
    if (found) {
        Source = QByteArray(reinterpret_cast<const char*>(data.Memory()), qsizetype(data.Size()));
        return true;
    }
    // Beside the debug folder's copy, the program's current folder counts.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    Source = file.readAll();
    return true;
}

QJSValue TScriptEngine::Evaluate(const QByteArray& Source, const QString& Path, bool& Thrown) {
    QStringList trace;
    // The bytes are UTF-8 source text.
    QJSValue value = fEngine.evaluate(QString::fromUtf8(Source), Path, 1, &trace);
    // An exception leaves a stack trace (a syntax error too); a run stopped
    // by the watchdog leaves an error value and the engine interrupted.
    Thrown = !trace.isEmpty() || fEngine.isInterrupted();
    return value;
}

// The name property replaces "Error", so the value's text reads "Vesk Patcher: " followed by the
// message.
QJSValue TScriptEngine::NewVeskError(const QString& Message) {
    QJSValue error = fEngine.newErrorObject(QJSValue::GenericError, Message);
    error.setProperty(QStringLiteral("name"), QStringLiteral("Vesk Patcher"));
    return error;
}

// Must follow exactly one Enter. A timeout takes precedence over a thrown value, and the limit is
// shown in seconds: 2500 ms gives "2.5 s".
TScriptEngine::TResult TScriptEngine::Finish(QJSValue Value, bool Thrown) {
    bool interrupted = false;
    Leave(interrupted);
    TResult result;
    result.Value = std::move(Value);
    if (interrupted) {
        result.Ok = false;
        result.Interrupted = true;
        const double seconds = double(TimeLimit().count()) / 1000.0;
        result.Error = QStringLiteral("the script was stopped after running for %1 s").arg(seconds);
    } else if (Thrown) {
        result.Ok = false;
        result.Error = DescribeError(result.Value);
    }
    return result;
}

TScriptEngine::TResult TScriptEngine::LoadScript(const QString& Name) {
    // Entered before reading, so a missing file also returns through Finish and the depth stays
    // balanced.
    Enter();
    QByteArray source;
    if (!ReadScript(Name, source))
        return Finish(NewVeskError(QStringLiteral("Could not load file \"%1\"").arg(Name)), true);
    bool thrown = false;
    QJSValue value = Evaluate(source, QStringLiteral("Scripts/") + Name, thrown);
    return Finish(std::move(value), thrown);
}

TScriptEngine::TResult TScriptEngine::FunctionCall(const QString& Name,
                                                   const QJSValueList& Arguments, bool* Called) {
    const QJSValue function = fEngine.globalObject().property(Name);
    if (Called) *Called = function.isCallable();
    // A missing or non-callable name returns a default TResult without starting the clock; Called
    // lets the caller tell that case apart.
    if (!function.isCallable()) return {};

    QJSValue args = fEngine.newArray(uint(Arguments.size()));
    for (qsizetype i = 0; i < Arguments.size(); ++i)
        args.setProperty(quint32(i), Arguments[i]);
    Enter();
    const QJSValue outcome = fCallHelper.call({function, args});
    // An interrupted call does not yield the helper's object, so its thrown and value properties
    // cannot be read.
    if (fEngine.isInterrupted()) return Finish(outcome, true);
    const bool thrown = outcome.property(QStringLiteral("thrown")).toBool();
    return Finish(outcome.property(QStringLiteral("value")), thrown);
}

// For use from inside a running script: failures are thrown into the engine for the script to
// catch, and the time spent counts against the run already started.
QJSValue TScriptEngine::RequireScript(const QString& Name) {
    QByteArray source;
    if (!ReadScript(Name, source)) {
        fEngine.throwError(NewVeskError(QStringLiteral("Could not load file \"%1\"").arg(Name)));
        return {};
    }
    bool thrown = false;
    QJSValue value = Evaluate(source, QStringLiteral("Scripts/") + Name, thrown);
    if (thrown) {
        fEngine.throwError(value);
        return {};
    }
    return value;
}

QString TScriptEngine::DescribeError(const QJSValue& Error) {
    // Values that are not Error objects, such as a thrown string or number, get only the prefix
    // and their text.
    if (!Error.isError()) return QStringLiteral("uncaught exception: ") + Error.toString();
    QString text = Error.toString();
    QString file = Error.property(QStringLiteral("fileName")).toString();
    if (file.startsWith(QStringLiteral("file:"))) file = file.mid(5);
    const int line = Error.property(QStringLiteral("lineNumber")).toInt();
    if (!Error.property(QStringLiteral("fileName")).isUndefined() && !file.isEmpty()) {
        text += QStringLiteral(" (%1").arg(file);
        if (line > 0) text += QStringLiteral(", line %1").arg(line);
        text += QLatin1Char(')');
    }
    return text;
}

// The watchdog.

void TScriptEngine::Enter() {
    std::lock_guard lock(fLock);
    // Only the outermost entry arms the clock and clears the state left from the previous run;
    // nested entries share its deadline.
    if (fDepth++ == 0) {
        fFired = false;
        fPauses = 0;
        fArmed = true;
        fDeadline = std::chrono::steady_clock::now() + fTimeLimit;
        fChanged.notify_all();
    }
}

void TScriptEngine::Leave(bool& Interrupted) {
    std::lock_guard lock(fLock);
    // Read before the depth drops, so a nested call also reports the interruption.
    Interrupted = fFired;
    if (--fDepth == 0) {
        fArmed = false;
        if (fFired) {
            // The engine's interrupted flag is cleared so the next run can execute.
            fEngine.setInterrupted(false);
            fFired = false;
        }
        fChanged.notify_all();
    }
}

void TScriptEngine::PauseClock() {
    std::lock_guard lock(fLock);
    // The counter also rises when the clock is already disarmed, keeping it balanced with
    // ResumeClock; only the first pause saves the remaining time.
    if (fDepth == 0 || fPauses++ > 0 || !fArmed) return;
    fRemaining = fDeadline - std::chrono::steady_clock::now();
    fArmed = false;
}

void TScriptEngine::ResumeClock() {
    std::lock_guard lock(fLock);
    // Only the last resume re-arms; a run that has already fired stays stopped.
    if (fDepth == 0 || fPauses == 0 || --fPauses > 0 || fFired) return;
    fDeadline = std::chrono::steady_clock::now() + fRemaining;
    fArmed = true;
    fChanged.notify_all();
}

void TScriptEngine::Watch() {
    std::unique_lock lock(fLock);
    while (!fStop) {
        // Waits until the deadline or a notification of a changed deadline; each wakeup, including
        // a spurious one, re-checks the state.
        if (fArmed && !fFired) {
            if (std::chrono::steady_clock::now() >= fDeadline) {
                fFired = true;
                fEngine.setInterrupted(true);
                // fFired is now set, so the next pass sleeps until Leave or the destructor
                // notifies.
                continue;
            }
            fChanged.wait_until(lock, fDeadline);
        } else {
            fChanged.wait(lock);
        }
    }
}

// Pauses nest; the clock restarts only when the last TPause is destroyed.
TScriptEngine::TPause::TPause(TScriptEngine& Engine) : fEngine(Engine) {
    fEngine.PauseClock();
}

TScriptEngine::TPause::~TPause() {
    fEngine.ResumeClock();
}

} // namespace vesk
