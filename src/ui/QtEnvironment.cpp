#include "ui/QtEnvironment.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QtGlobal>

#include <unistd.h>

namespace vesk {

void PrepareQtEnvironment(bool RootWebEngine) {
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
                "--disable-gpu --disable-background-networking --disable-component-update "
                "--disable-sync --no-first-run");
    if (RootWebEngine && ::geteuid() == 0 &&
        !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

void UseOffscreenPlatform() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Without a GPU the web engine describes its whole set-up on every start;
    // an operator's tool has no use for that.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
}

} // namespace vesk

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds (the test build) run the web engine too. Chromium frees
// some of its objects with a size other than the allocated one and keeps
// process-lifetime allocations, as do fontconfig, udev and PulseAudio; none of that is
// ours, so those reports are turned off for the libraries concerned. This
// file is linked into every program that prepares Qt.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\n"
           "leak:libfontconfig.so\n"
           "leak:libudev.so\n"
           "leak:libpulse.so\n";
}
#endif
