#include "script/MessageBox.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vesk {

namespace {

// Set on the window's thread, where every box is made.
QString gCaption;

QMessageBox::Icon BoxIcon(TMessageIcon Icon) {
    switch (Icon) {
    case miInformation:
        return QMessageBox::Information;
    case miWarning:
        return QMessageBox::Warning;
    case miError:
        return QMessageBox::Critical;
    case miNone:
        break;
    }
    return QMessageBox::NoIcon;
}

void PrintMessage(const QString& Text) {
    std::fprintf(stderr, "%s: %s\n", cMessageCaption, Text.toUtf8().constData());
    std::fflush(stderr);
}

QMessageBox* NewBox(const QString& Text, TMessageIcon Icon, QWidget* Owner) {
    auto* box = new QMessageBox(BoxIcon(Icon), MessageCaption(), Text, QMessageBox::Ok, Owner);
    box->setObjectName(QStringLiteral("VeskMessageBox"));
    return box;
}

} // namespace

void SetMessageCaption(const QString& Caption) {
    gCaption = Caption;
}

QString MessageCaption() {
    return gCaption.isEmpty() ? QString::fromLatin1(cMessageCaption) : gCaption;
}

bool MessageBoxesOnScreen() {
    const char* mode = std::getenv("VESK_MESSAGE_BOXES");
    if (mode && std::strcmp(mode, "stderr") == 0) return false;
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

void ShowMessageBox(const QString& Text, TMessageIcon Icon, QWidget* Owner) {
    if (!MessageBoxesOnScreen()) {
        PrintMessage(Text);
        return;
    }
    QMessageBox* box = NewBox(Text, Icon, Owner);
    // A box without an owner blocks no other window: the main window can
    // still be moved and asked to close while it waits, as the player expects
    // from a message of a program that goes on running.
    box->setWindowModality(Owner ? Qt::WindowModal : Qt::NonModal);
    QEventLoop wait;
    QObject::connect(box, &QMessageBox::finished, &wait, &QEventLoop::quit);
    box->show();
    wait.exec();
    delete box;
}

QWidget* ShowMessageBoxLater(const QString& Text, TMessageIcon Icon) {
    if (!MessageBoxesOnScreen()) {
        PrintMessage(Text);
        return nullptr;
    }
    QMessageBox* box = NewBox(Text, Icon, nullptr);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
    return box;
}

} // namespace vesk
