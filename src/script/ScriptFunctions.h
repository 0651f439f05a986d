#pragma once
// The functions the program puts into the scripts' global scope: alert and
// require. The engine has no native functions of its own here, so each is a
// small script function that hands its arguments to this object.
#include <QJSValue>
#include <QObject>
#include <QString>

#include <functional>

namespace vesk {

class TScriptEngine;

class TScriptFunctions : public QObject {
    Q_OBJECT
public:
    // Shows alert's text and returns once the player closed it.
    using TAlertHook = std::function<void(const QString& Text)>;

    // Defines alert and require in Engine's global scope. Without a hook,
    // alert shows a message box captioned "Vesk Patcher".
    explicit TScriptFunctions(TScriptEngine& Engine, TAlertHook Alert = {});
    ~TScriptFunctions() override;

    // The bodies behind the script functions.
    Q_INVOKABLE void NativeAlert(const QString& Text);
    Q_INVOKABLE QJSValue NativeRequire(const QJSValue& File);
    Q_INVOKABLE void TooFewArguments();

private:
    TScriptEngine& fBESEN;
    TAlertHook fAlert;
};

} // namespace vesk
