// Background music on Qt's media player (GStreamer, no sound device here):
// silence when nothing is configured or the file is missing, one pass or a
// loop over the picks, and a list of unplayable files that ends in silence
// instead of retrying without end.
#include "QtTestEnv.h"

#include "config/EmbedOptions.h"
#include "ui/VeskPlayer.h"

#include <QAudio>
#include <QAudioOutput>
#include <QMediaPlayer>

#include <cmath>
#include <cstring>
#include <set>

using namespace vesk;
using vesktest::TempDir;
using vesktest::WaitFor;

namespace {

// A mono 16-bit PCM WAV file of a sine tone.
std::string Wav(double Seconds, int Rate = 8000) {
    // Truncates toward zero, so Wav(0.3) at the default 8000 Hz gives 2400 samples, which is 4800
    // data bytes at two bytes each.
    const uint32_t samples = uint32_t(Seconds * Rate);
    std::string d;
    // Both helpers append the raw bytes of the value in the machine's byte order, four or two at a
    // time.
    auto u32 = [&d](uint32_t v) { d.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&d](uint16_t v) { d.append(reinterpret_cast<const char*>(&v), 2); };
    d += "RIFF";
    // The RIFF size counts everything after this field: 4 bytes of "WAVE", 24 for the fmt chunk
    // and 8 for the data chunk header make 36, plus the samples. For 0.3 s this is 36 + 4800 =
    // 4836.
    u32(36 + samples * 2);
    d += "WAVEfmt ";
    // The fmt chunk body is 16 bytes. It holds format 1 (PCM), one channel, the sample rate, then
    // the byte rate, which is Rate * 2 because each mono sample takes two bytes.
    u32(16);
    u16(1);
    u16(1);
    u32(uint32_t(Rate));
    u32(uint32_t(Rate) * 2);
    // Block align is 2 bytes per frame, and each sample is 16 bits, which fits the mono 16-bit
    // layout above.
    u16(2);
    u16(16);
    d += "data";
    u32(samples * 2);
    // Each sample is a sine of amplitude 8000, inside the int16 range, stepping 0.3 radians per
    // sample. Casting through int16_t keeps the two's-complement bits of negative values.
    for (uint32_t i = 0; i < samples; ++i)
        u16(uint16_t(int16_t(8000 * std::sin(i * 0.3))));
    return d;
}

// Holds a temporary app folder and BGM options rooted at it, with a trailing slash. Add writes the
// bytes under that folder and lists only the bare name, so the player's track path becomes App /
// Name.
struct TMusic {
    TempDir App;
    TOptionsBGM Options{App.path() + "/"};
    void Add(const std::string& Name, const std::string& Bytes) {
        vesktest::WriteFile(App / Name, Bytes);
        Options.AddBGMFile(Name);
    }
};

} // namespace

// A media player is built only when a listed file exists on disk. Without one, Play does nothing
// and counts no start.
TEST(Player, SilentWithoutMusic) {
    TMusic m;
    TVeskPlayer none(m.Options);
    EXPECT_FALSE(none.HasPlayer());
    none.Play();
    EXPECT_EQ(none.TracksStarted(), 0);

    // This edits the options after the first player was made. The second player sees the listed
    // name, but since the file does not exist it still gets no media player.
    m.Options.AddBGMFile("missing.wav"); // listed, but not on disk
    TVeskPlayer missing(m.Options);
    EXPECT_FALSE(missing.HasPlayer());
    missing.Play();
    EXPECT_EQ(missing.TracksStarted(), 0);
}

TEST(Player, SinglePassClosesAfterTheTrack) {
    TMusic m;
    m.Add("theme.wav", Wav(0.3));
    m.Options.fLoop = false;
    m.Options.fVolume = 50;
    TVeskPlayer p(m.Options);
    ASSERT_TRUE(p.HasPlayer());
    // A volume of 50 is taken as one half on a logarithmic scale and converted to Qt's linear
    // output volume, matched to within 1e-6.
    EXPECT_NEAR(
        p.Player()->audioOutput()->volume(),
        QAudio::convertVolume(0.5, QAudio::LogarithmicVolumeScale, QAudio::LinearVolumeScale),
        1e-6);
    p.Play();
    EXPECT_EQ(p.CurrentTrack().toStdString(), m.App / "theme.wav");
    // Closed becomes true once the single pass has ended. The 15 s limit leaves room for a slow
    // media back end with a 0.3 s track.
    ASSERT_TRUE(WaitFor([&] { return p.Closed(); }, 15000));
    EXPECT_EQ(p.TracksEnded(), 1);
    EXPECT_EQ(p.TracksStarted(), 1);
    // Spin runs the event loop for 600 ms, so a late restart would show up as a second start.
    vesktest::Spin(600); // and stays silent
    EXPECT_EQ(p.TracksStarted(), 1);
    EXPECT_EQ(p.Player()->playbackState(), QMediaPlayer::StoppedState);
}

TEST(Player, LoopPlaysTheFileAgainAfterEachEnd) {
    TMusic m;
    m.Add("theme.wav", Wav(0.25));
    m.Options.fLoop = true;
    TVeskPlayer p(m.Options);
    ASSERT_TRUE(p.HasPlayer());
    std::vector<QString> started;
    // Records, in order, each path the player reports starting. The connection is made before Play
    // so the first start is caught too.
    QObject::connect(&p, &TVeskPlayer::TrackStarted,
                     [&](const QString& S) { started.push_back(S); });
    p.Play();
    // Three ends of a 0.25 s track come well within 20 s. A looping player must not close in
    // between.
    ASSERT_TRUE(WaitFor([&] { return p.TracksEnded() >= 3; }, 20000));
    EXPECT_FALSE(p.Closed());
    for (const QString& s : started)
        EXPECT_EQ(s.toStdString(), m.App / "theme.wav");
    EXPECT_GE(started.size(), 4u); // the first Play and one pick after each end
}

TEST(Player, LoopOverAFolderPicksAmongItsTracks) {
    TempDir app;
    vesktest::WriteFile(app / "music/a.wav", Wav(0.15));
    vesktest::WriteFile(app / "music/b.wav", Wav(0.15));
    vesktest::WriteFile(app / "music/notes.txt", "not music");
    TOptionsBGM options(app.path() + "/");
    options.fDirectory = "music";
    options.fLoop = true;
    // Scanning keeps only the two .wav files; notes.txt is left out, as the size check of 2 shows.
    options.ScanBGMDirectory();
    ASSERT_EQ(options.BGMList().size(), 2u);
    // Fixes the seed of std::rand, so any picks drawn from it repeat from run to run.
    std::srand(7);
    TVeskPlayer p(options);
    ASSERT_TRUE(p.HasPlayer());
    std::set<std::string> played;
    QObject::connect(&p, &TVeskPlayer::TrackStarted,
                     [&](const QString& S) { played.insert(S.toStdString()); });
    p.Play();
    // Six ends give several picks. Every path recorded must be one of the two folder tracks.
    ASSERT_TRUE(WaitFor([&] { return p.TracksEnded() >= 6; }, 30000));
    for (const auto& s : played)
        EXPECT_TRUE(s == app / "music/a.wav" || s == app / "music/b.wav") << s;
}

TEST(Player, UnplayableTracksEndInSilence) {
    TMusic m;
    m.Add("broken.wav", "RIFF this is no sound at all, just text pretending");
    m.Options.fLoop = true;
    TVeskPlayer p(m.Options);
    ASSERT_TRUE(p.HasPlayer()); // the file exists, so a player is made
    p.Play();
    // The text file never decodes, so no track ends normally. The player closes instead of
    // starting the file over.
    ASSERT_TRUE(WaitFor([&] { return p.Closed(); }, 15000));
    EXPECT_EQ(p.TracksEnded(), 0);
    // There are at most four attempts before closing, and no further start during half a second of
    // event processing.
    EXPECT_LE(p.TracksStarted(), 4);
    const int started = p.TracksStarted();
    vesktest::Spin(500);
    EXPECT_EQ(p.TracksStarted(), started);
}
