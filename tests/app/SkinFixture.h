#pragma once
// Skins for the window's tests: a configuration container with pictures
// made on the spot, and the patcher's main object and window built from it
// in this process, the way the program builds them.
#include "TestSupport.h"

#include "app/MainObject.h"
#include "config/ConfWriter.h"
#include "config/LibConfigStream.h"
#include "platform/Streams.h"
#include "ui/MainThreadBridge.h"
#include "ui/VeskForm.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <unistd.h>

namespace vesktest {

// Encodes a picture as the file format its name's extension says.
inline std::string Encode(const QImage& Picture, const char* Format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    Picture.save(&buffer, Format);
    return bytes.toStdString();
}

inline QImage Solid(int Width, int Height, QColor Color) {
    QImage image(Width, Height, QImage::Format_RGB32);
    image.fill(Color);
    return image;
}

// A picture with a frame of Key around an inner rectangle of Fill.
inline QImage Framed(int Width, int Height, int Frame, QColor Key, QColor Fill) {
    QImage image = Solid(Width, Height, Key);
    QPainter p(&image);
    p.fillRect(Frame, Frame, Width - 2 * Frame, Height - 2 * Frame, Fill);
    return image;
}

struct Skin {
    std::map<std::string, std::string> Files; // container entries

    Skin& Add(const std::string& Name, const std::string& Data) {
        Files[Name] = Data;
        return *this;
    }
    Skin& Picture(const std::string& Name, const QImage& Image, const char* Format) {
        return Add(Name, Encode(Image, Format));
    }
    void Save(const std::string& Path) const {
        vesk::TConfWriter w;
        for (const auto& [name, data] : Files)
            w.AddData(name, data);
        w.SaveToFile(Path);
    }
};

// Runs Condition's checks while Qt's events are processed, for up to
// Seconds; true once it held.
template <class F> bool ProcessUntil(F&& Condition, double Seconds) {
    QElapsedTimer t;
    t.start();
    while (!Condition()) {
        if (t.elapsed() > Seconds * 1000) return Condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        usleep(2000);
    }
    return true;
}

// The main object and window of a skin, in this process. The current folder
// is restored afterwards (the window changes it to the program folder).
struct WindowApp {
    TempDir dir;
    std::string savedDir;
    vesk::TConfStream conf;
    std::unique_ptr<vesk::TMainThreadBridge> bridge;
    std::unique_ptr<vesk::TMainObject> main;
    std::unique_ptr<vesk::TVeskForm> form;

    explicit WindowApp(const Skin& S, bool BuildWindow = true) {
        char buf[4096];
        savedDir = ::getcwd(buf, sizeof buf) ? buf : "/";
        S.Save(dir / "skin.conf");
        EXPECT_TRUE(conf.Load(dir / "skin.conf"));
        bridge = std::make_unique<vesk::TMainThreadBridge>();
        vesk::TEngineHooks hooks;
        hooks.RunOnMainThread = bridge->Handover();
        main = std::make_unique<vesk::TMainObject>(&conf, hooks, dir.path() + "/");
        vesk::TMemoryStream ini;
        EXPECT_TRUE(conf.Get("config.ini", ini));
        ini.SetPosition(0);
        EXPECT_TRUE(main->InitConfig(ini));
        if (BuildWindow) form = std::make_unique<vesk::TVeskForm>(*main);
    }
    ~WindowApp() {
        form.reset();
        main.reset();
        bridge.reset();
        EXPECT_EQ(::chdir(savedDir.c_str()), 0);
    }
};

} // namespace vesktest
