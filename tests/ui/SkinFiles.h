#pragma once
// Small skin files for the UI tests: solid pictures in any format, and a
// folder read through a configuration container that holds nothing (the
// patcher reads names its container lacks as loose files).
#include "TestSupport.h"
#include "config/LibConfigStream.h"

#include <QBuffer>
#include <QImage>

#include <string>

namespace vesktest {

inline QImage Solid(int W, int H, QColor C) {
    QImage img(W, H, QImage::Format_ARGB32);
    img.fill(C);
    return img;
}

inline std::string Encode(const QImage& Img, const char* Format) {
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    Img.save(&buf, Format, 100);
    return out.toStdString();
}

struct TSkinFolder {
    TempDir Dir;
    vesk::TConfStream Conf;
    TSkinFolder() { Conf.DebugPath = Dir.path() + "/"; }
    void Put(const std::string& Name, const std::string& Bytes) { WriteFile(Dir / Name, Bytes); }
};

} // namespace vesktest
