#pragma once
// The main window as the scripts see it: the global mainWindow with its
// caption and size.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QJSEngine;

namespace vesk {

// Sizes a script may give the window; anything else is refused with a
// RangeError and the window keeps its size.
inline constexpr int cScriptMinWindowSize = 1;
inline constexpr int cScriptMaxWindowSize = 8192;

class TScriptForm : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE setTitle)
    Q_PROPERTY(int width READ width WRITE setWidth)
    Q_PROPERTY(int height READ height WRITE setHeight)
public:
    explicit TScriptForm(QWidget* Form, QObject* Parent = nullptr);

    // Binds this object to the global mainWindow of Engine: writable and
    // configurable, not enumerable. The object stays owned by C++.
    void Publish(QJSEngine& Engine);

    QString title() const;
    void setTitle(const QString& Value);
    int width() const;
    void setWidth(int Value);
    int height() const;
    void setHeight(int Value);

    QWidget* Form() const { return fForm; }

private:
    bool CheckSize(const char* Name, int Value);
    void Resize(int Width, int Height);

    QPointer<QWidget> fForm;
};

} // namespace vesk
