/*
 * Keeps the part counters and mirrors them to the dock: each state change, and each counter change
 * while a total is set, calls Publish. Publish sends the LauncherEntry Update signal with
 * progress-visible and progress on the session bus, skipping sends that would change nothing
 * noticeable. The constructor fixes the application URI and object path and shows the
 * indeterminate state; the destructor hides the bar again.
 */
#include "ui/VeskVirtualProgressbar.h"

#include "ui/UIEvents.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QVariantMap>

#include <cmath>

namespace vesk {

TVeskVirtualProgressbar::TVeskVirtualProgressbar(QString AppUri) : fAppUri(std::move(AppUri)) {
    if (fAppUri.isEmpty()) {
        QString id = QGuiApplication::desktopFileName();
        if (id.isEmpty()) id = QStringLiteral("vesk");
        fAppUri = QStringLiteral("application://") + id + QStringLiteral(".desktop");
    }
    fObjectPath =
        QStringLiteral("/com/canonical/unity/launcherentry/") + QString::number(qHash(fAppUri));
    // Without a session bus there is no dock to tell: only the counters run.
    fTaskBar = QDBusConnection::sessionBus().isConnected();
    if (fTaskBar) SetState(TBPF_INDETERMINATE);
}

TVeskVirtualProgressbar::~TVeskVirtualProgressbar() {
    // The dock would otherwise keep showing the bar of a program that ended.
    if (fTaskBar && fState != TBPF_NOPROGRESS) SetState(TBPF_NOPROGRESS);
}

void TVeskVirtualProgressbar::SetPartsComplete(uint32_t Value) {
    // A repeated value publishes nothing.
    if (Value == fPartsComplete) return;
    fPartsComplete = Value;
    Update();
}

void TVeskVirtualProgressbar::SetTotalParts(uint32_t Value) {
    fTotalParts = Value;
    // A total of 0 hides the bar and any other total shows normal progress; SetState already
    // publishes, so the Publish from Update is then usually skipped as unchanged.
    if (fTaskBar) SetState(Value > 0 ? TBPF_NORMAL : TBPF_NOPROGRESS);
    Update();
}

void TVeskVirtualProgressbar::Update() {
    if (fTotalParts < fPartsComplete) fPartsComplete = fTotalParts;
    // With no total, nothing is published from here.
    if (fTotalParts > 0 && fTaskBar) Publish();
}

void TVeskVirtualProgressbar::EndProgress() {
    if (fTaskBar) SetState(TBPF_NOPROGRESS);
}

void TVeskVirtualProgressbar::SetState(TTaskbarProgressState State) {
    fState = State;
    Publish();
}

void TVeskVirtualProgressbar::Publish() {
    QVariantMap props;
    double progress = 0;
    const bool visible = fState != TBPF_NOPROGRESS;
    // The indeterminate state is sent as visible with progress 0.
    if (fState == TBPF_NORMAL && fTotalParts > 0)
        progress = double(fPartsComplete) / double(fTotalParts);
    // Docks redraw on every signal: small steps are left out.
    if (fPublished && visible == fPublishedVisible &&
        std::abs(progress - fPublishedProgress) < 1e-3)
        return;
    props.insert(QStringLiteral("progress-visible"), visible);
    props.insert(QStringLiteral("progress"), progress);
    QDBusMessage msg =
        QDBusMessage::createSignal(fObjectPath, QString::fromLatin1(cLauncherEntryInterface),
                                   QString::fromLatin1(cLauncherEntrySignal));
    msg << fAppUri << props;
    QDBusConnection::sessionBus().send(msg);
    fPublished = true;
    fPublishedVisible = visible;
    fPublishedProgress = progress;
}

void TVeskVirtualProgressbar::UpdateProgressBar(TUIEventType AnEventType, PTValue AValue) {
    switch (AnEventType) {
    case uePart:
        SetPartsComplete(PayloadCount(AValue));
        break;
    case ueMax:
        SetTotalParts(PayloadCount(AValue));
        break;
    case ueVisible:
        // Only a false flag ends the progress; a true flag changes nothing.
        if (!PayloadFlag(AValue)) EndProgress();
        break;
    default:
        break;
    }
}

void TVeskVirtualProgressbar::HideProgressBar(bool HideProgressBarWhenFinish) {
    if (HideProgressBarWhenFinish) EndProgress();
}

} // namespace vesk
