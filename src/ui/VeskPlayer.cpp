#include "ui/VeskPlayer.h"

#include "config/EmbedOptions.h"
#include "platform/Paths.h"

#include <QAudio>
#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

namespace vesk {

namespace {
// A track that cannot be played is followed by the next pick; after this many
// failures in a row the player closes instead of retrying without end.
constexpr int kMaxFailuresInRow = 3;
} // namespace

TVeskPlayer::TVeskPlayer(const TOptionsBGM& Options, QObject* Owner)
    : QObject(Owner), fOptions(Options) {
    if (fOptions.BGM().empty()) return; // nothing configured: silence
    if (!FileExists(fOptions.BGM())) return;
    try {
        fPlayer = new QMediaPlayer(this);
        fOutput = new QAudioOutput(this);
        fPlayer->setAudioOutput(fOutput);
        // The configured volume is a loudness from 0 to 100, as a player's
        // slider is; the output takes a linear factor.
        fOutput->setVolume(QAudio::convertVolume(
            fOptions.Volume() / 100.0, QAudio::LogarithmicVolumeScale, QAudio::LinearVolumeScale));
        // A track ends by stopping or by failing (or both); the next step is
        // taken once per track, after the player has finished reporting.
        connect(fPlayer, &QMediaPlayer::playbackStateChanged, this,
                [this](QMediaPlayer::PlaybackState S) {
                    if (S == QMediaPlayer::StoppedState) TrackOver();
                });
        connect(fPlayer, &QMediaPlayer::mediaStatusChanged, this,
                [this](QMediaPlayer::MediaStatus S) {
                    if (S == QMediaPlayer::EndOfMedia) fEnded = true;
                });
        connect(fPlayer, &QMediaPlayer::errorOccurred, this,
                [this](QMediaPlayer::Error E, const QString&) {
                    if (E == QMediaPlayer::NoError) return;
                    TrackOver();
                });
    } catch (...) {
        delete fPlayer;
        delete fOutput;
        fPlayer = nullptr;
        fOutput = nullptr;
    }
}

TVeskPlayer::~TVeskPlayer() {
    if (!fPlayer) return;
    fPlayer->disconnect(this);
    fPlayer->stop();
}

void TVeskPlayer::Play() {
    if (!fPlayer || fClosed) return;
    SetTrack(QString::fromStdString(fOptions.BGM()));
}

void TVeskPlayer::SetTrack(const QString& Path) {
    fCurrentTrack = Path;
    fEnded = false;
    ++fTrack;
    fPlayer->setSource(QUrl::fromLocalFile(Path));
    fPlayer->play();
    ++fTracksStarted;
    emit TrackStarted(Path);
}

void TVeskPlayer::TrackOver() {
    const uint64_t track = fTrack;
    QMetaObject::invokeMethod(
        this, [this, track] { NextStep(track); }, Qt::QueuedConnection);
}

void TVeskPlayer::NextStep(uint64_t Track) {
    if (!fPlayer || fClosed || Track != fTrack || fStepped == Track) return;
    fStepped = Track; // a track that both failed and stopped steps once
    if (fEnded) {
        fFailuresInRow = 0;
        ++fTracksEnded;
        emit TrackEnded(fCurrentTrack);
    } else {
        // Failed, or stopped before its end (GStreamer stops some unreadable
        // files without an error).
        ++fFailuresInRow;
    }
    if (!fOptions.Loop() || fFailuresInRow >= kMaxFailuresInRow) {
        Close();
        return;
    }
    SetTrack(QString::fromStdString(fOptions.BGM()));
}

void TVeskPlayer::Close() {
    fClosed = true;
    fPlayer->stop();
    fPlayer->setSource(QUrl());
    emit PlayerClosed();
}

} // namespace vesk
