#pragma once
// Background music: plays a random track of the [Config:BGM] list at the
// configured volume, picking again after each track while Loop holds, or
// closing after one track. Silence when nothing is configured, the first
// pick is missing, or no media backend can be made.
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

class QAudioOutput;
class QMediaPlayer;

namespace vesk {

class TOptionsBGM;

class TVeskPlayer : public QObject {
    Q_OBJECT
public:
    // Options must outlive the player.
    explicit TVeskPlayer(const TOptionsBGM& Options, QObject* Owner = nullptr);
    // Stops the music.
    ~TVeskPlayer() override;

    // Starts a freshly picked track; nothing without a player.
    void Play();

    // False when the player stays silent for good.
    bool HasPlayer() const { return fPlayer != nullptr; }
    // The media player (null without one) and the track it was last given.
    QMediaPlayer* Player() const { return fPlayer; }
    QString CurrentTrack() const { return fCurrentTrack; }
    // Tracks handed to the media player so far, and tracks that played to
    // their end.
    int TracksStarted() const { return fTracksStarted; }
    int TracksEnded() const { return fTracksEnded; }
    bool Closed() const { return fClosed; }

signals:
    void TrackStarted(const QString& Path);
    void TrackEnded(const QString& Path);
    // The player closed (a single pass ended, or tracks kept failing).
    void PlayerClosed();

private:
    void SetTrack(const QString& Path);
    // The current track stopped or failed: the next step follows from the
    // event loop, once per track.
    void TrackOver();
    void NextStep(uint64_t Track);
    void Close();

    const TOptionsBGM& fOptions;
    QMediaPlayer* fPlayer = nullptr;
    QAudioOutput* fOutput = nullptr;
    QString fCurrentTrack;
    int fTracksStarted = 0;
    int fTracksEnded = 0;
    int fFailuresInRow = 0;
    uint64_t fTrack = 0;   // tracks set so far; numbers the current one
    uint64_t fStepped = 0; // the last track whose end was dealt with
    bool fEnded = false;   // the current track played to its end
    bool fClosed = false;
};

} // namespace vesk
