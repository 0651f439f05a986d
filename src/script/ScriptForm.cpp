/*
 * Exposes a window widget to scripts as the global mainWindow, whose title, width and height
 * properties read and write it. Publish binds the name; fForm becomes null when the widget is
 * destroyed, after which reads give an empty title or 0 and writes do nothing beyond the size
 * check.
 */
#include "script/ScriptForm.h"

#include <QJSEngine>
#include <QWidget>

namespace vesk {

TScriptForm::TScriptForm(QWidget* Form, QObject* Parent) : QObject(Parent), fForm(Form) {}

void TScriptForm::Publish(QJSEngine& Engine) {
    // Ownership is set before wrapping so the engine's collector never deletes this object, which
    // C++ still holds.
    QJSEngine::setObjectOwnership(this, QJSEngine::CppOwnership);
    QJSValue descriptor = Engine.newObject();
    descriptor.setProperty(QStringLiteral("value"), Engine.newQObject(this));
    descriptor.setProperty(QStringLiteral("writable"), true);
    descriptor.setProperty(QStringLiteral("configurable"), true);
    descriptor.setProperty(QStringLiteral("enumerable"), false);
    // Object.defineProperty is used instead of setProperty on the global object, since only a
    // descriptor can make the binding non-enumerable.
    const QJSValue object = Engine.globalObject().property(QStringLiteral("Object"));
    object.property(QStringLiteral("defineProperty"))
        .callWithInstance(object,
                          {Engine.globalObject(), QStringLiteral("mainWindow"), descriptor});
}

QString TScriptForm::title() const {
    return fForm ? fForm->windowTitle() : QString();
}

void TScriptForm::setTitle(const QString& Value) {
    if (fForm) fForm->setWindowTitle(Value);
}

int TScriptForm::width() const {
    return fForm ? fForm->width() : 0;
}

void TScriptForm::setWidth(int Value) {
    // The range is checked before fForm, so an out-of-range width still raises a RangeError after
    // the window is gone.
    if (CheckSize("width", Value) && fForm) Resize(Value, fForm->height());
}

int TScriptForm::height() const {
    return fForm ? fForm->height() : 0;
}

void TScriptForm::setHeight(int Value) {
    if (CheckSize("height", Value) && fForm) Resize(fForm->width(), Value);
}

bool TScriptForm::CheckSize(const char* Name, int Value) {
    // With no engine attached to this object, a bad size is refused silently.
    if (Value >= cScriptMinWindowSize && Value <= cScriptMaxWindowSize) return true;
    // A window of no pixels cannot be shown, and a huge one would take
    // gigabytes of memory to draw: the script hears why.
    if (QJSEngine* engine = qjsEngine(this))
        engine->throwError(QJSValue::RangeError,
                           QStringLiteral("mainWindow.%1 must be between %2 and %3, not %4")
                               .arg(QLatin1String(Name))
                               .arg(cScriptMinWindowSize)
                               .arg(cScriptMaxWindowSize)
                               .arg(Value));
    return false;
}

void TScriptForm::Resize(int Width, int Height) {
    // A window of fixed size keeps being fixed, at the new size.
    if (fForm->minimumSize() == fForm->maximumSize())
        fForm->setFixedSize(Width, Height);
    else
        fForm->resize(Width, Height);
}

} // namespace vesk
