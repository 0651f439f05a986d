#include "script/ScriptFunctions.h"

#include "script/MessageBox.h"
#include "script/ScriptEngine.h"

#include <QJSEngine>

namespace vesk {

namespace {

// alert joins the text of every argument without separator (undefined,
// null, true, numbers and objects as the engine writes them); require with
// no argument at all is an error, whatever the argument would be.
constexpr const char* cDefinitions = R"((function (host, global) {
    global.alert = function alert(text) {
        var joined = "";
        for (var i = 0; i < arguments.length; i++)
            joined += String(arguments[i]);
        host.NativeAlert(joined);
    };
    global.require = function require(file) {
        if (arguments.length < 1)
            host.TooFewArguments();
        return host.NativeRequire(file);
    };
}))";

} // namespace

TScriptFunctions::TScriptFunctions(TScriptEngine& Engine, TAlertHook Alert)
    : fBESEN(Engine), fAlert(std::move(Alert)) {
    QJSEngine& engine = fBESEN.Engine();
    // The object stays ours: the engine must never collect it.
    QJSEngine::setObjectOwnership(this, QJSEngine::CppOwnership);
    const QJSValue define = engine.evaluate(QString::fromLatin1(cDefinitions));
    define.call({engine.newQObject(this), engine.globalObject()});
}

TScriptFunctions::~TScriptFunctions() = default;

void TScriptFunctions::NativeAlert(const QString& Text) {
    // The player may take his time: that is no runaway script.
    TScriptEngine::TPause pause(fBESEN);
    if (fAlert)
        fAlert(Text);
    else
        ShowMessageBox(Text);
}

QJSValue TScriptFunctions::NativeRequire(const QJSValue& File) {
    return fBESEN.RequireScript(File.toString());
}

void TScriptFunctions::TooFewArguments() {
    fBESEN.Engine().throwError(fBESEN.NewVeskError(QStringLiteral("Too few arguments")));
}

} // namespace vesk
