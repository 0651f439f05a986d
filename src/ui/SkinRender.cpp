/*
 * Renders a skin to an image and checks it, without patching anything. RenderSkin builds an engine
 * context with no event thread, loads the configuration and decodes the background. It lets
 * TGUIManager build the controls on a frameless widget, then feeds status and progress signals
 * through Deliver so the window shows the chosen state. It waits for notice boxes to load, grabs
 * the window, cuts out a bitmap's key colour and draws placeholders for boxes that stayed hidden.
 * CheckSkin reads the same configuration into report lines, problems and warnings, decoding each
 * picture the controls would load.
 */
#include "ui/SkinRender.h"

#include "config/ConfigSchema.h"
#include "config/EmbedOptions.h"
#include "config/LanguageComponent.h"
#include "config/ModularEngine.h"
#include "events/ThreadQueueList.h"
#include "events/UIEventManager.h"
#include "patch/EngineContext.h"
#include "patch/ModulePatch.h"
#include "platform/CodePage.h"
#include "ui/GUIManager.h"
#include "ui/SkinPicture.h"
#include "ui/UIEvents.h"
#include "ui/VeskNoticeBox.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QWidget>

#include <cstdio>

namespace vesk {

namespace {

// Indexed by TSkinState: a name's position is the value SkinStateFromName returns, so the order
// must follow the enum.
const char* kStateNames[] = {"idle", "patching", "complete", "failed"};

// Runs the event loop for Ms milliseconds, each round capped at 10 ms, so timers and paints keep
// being handled.
void Spin(int Ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < Ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Hands one signal to its handlers here, then everything the handlers
// queued (the finish-on-failure "complete"), as the delivery thread would.
void Deliver(TEngineContext& Ctx, const std::string& Name, TUIEventType Type = ueNone,
             TValuePtr Value = {}) {
    // Value only has to live for this call, because the handlers run before Deliver returns.
    Ctx.GUIEventManager->SignalEvent(Name, Type, Value.get());
    // Drains the queue completely, including items queued by the items just run.
    while (std::unique_ptr<TQueueEvent> item = Ctx.EventList->Pop())
        item->Execute();
}

TValuePtr Text(const std::string& S) {
    auto v = std::make_unique<TValue>();
    v->SetAsString(S);
    return v;
}

TValuePtr Number(int32_t N) {
    auto v = std::make_unique<TValue>();
    v->SetAsInteger(N);
    return v;
}

void ShowProgress(TEngineContext& Ctx, int Percent) {
    // Sends three signals: part 0, max 100, then the clamped percent, so 150 shows as 100.
    Deliver(Ctx, cSignalProgress, uePart, Number(0));
    Deliver(Ctx, cSignalProgress, ueMax, Number(100));
    Deliver(Ctx, cSignalProgress, uePart, Number(std::clamp(Percent, 0, 100)));
}

void ApplyState(TEngineContext& Ctx, const TSkinRenderOptions& O) {
    const TLanguage& lang = *Ctx.Language;
    switch (O.State) {
    case ssIdle:
        // A Progress below 0 means none was asked for. Idle and failed then leave the bar alone,
        // while patching falls back to 50 and complete to 100.
        if (O.Progress >= 0) ShowProgress(Ctx, O.Progress);
        break;
    case ssPatching:
        Deliver(Ctx, cSignalStatus, ueContext,
                Text(FormatStatusText(lang.LangGettingFile(), "data.gpf")));
        ShowProgress(Ctx, O.Progress < 0 ? 50 : O.Progress);
        break;
    case ssComplete:
        ShowProgress(Ctx, O.Progress < 0 ? 100 : O.Progress);
        Deliver(Ctx, cSignalStatus, ueContext, Text(lang.LangPatchingComplete()));
        // The completion signal goes last, after the bar and the status text are set.
        Deliver(Ctx, cSignalComplete);
        break;
    case ssFailed:
        if (O.Progress >= 0) ShowProgress(Ctx, O.Progress);
        Deliver(Ctx, cSignalStatus, ueContext, Text(lang.LangFailedToCommunicate()));
        // Any 'complete' that the failure handlers queue is run by Deliver's drain.
        Deliver(Ctx, cSignalFailed);
        break;
    }
}

// Marks where a notice box would show its page, for the operator.
void DrawPlaceholder(QImage& Image, const QRect& Area, const QString& Caption) {
    if (Area.width() <= 0 || Area.height() <= 0) return;
    QPainter p(&Image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(Area, QColor(128, 128, 128, 80));
    QPen pen(QColor(255, 255, 255, 200));
    pen.setStyle(Qt::DashLine);
    p.setPen(pen);
    // Shrunk by one pixel so the outline stays inside Area.
    p.drawRect(Area.adjusted(0, 0, -1, -1));
    QFont f = p.font();
    // The pixel size is an eighth of the height, held within 9 to 13: an area 200 pixels high
    // gives 13, and one 60 pixels high gives 9.
    f.setPixelSize(std::clamp(Area.height() / 8, 9, 13));
    p.setFont(f);
    p.setPen(QColor(255, 255, 255, 230));
    const QRect inner = Area.adjusted(6, 4, -6, -4);
    p.drawText(inner, Qt::AlignCenter | Qt::TextWordWrap,
               QFontMetrics(f).elidedText(Caption, Qt::ElideMiddle, inner.width() * 3));
}

std::string Hex6(int32_t V) {
    char buf[16];
    // Keeps the low 24 bits: 0xFF8000 gives '$FF8000' and -1 gives '$FFFFFF'.
    std::snprintf(buf, sizeof buf, "$%06X", static_cast<unsigned>(V) & 0xFFFFFFu);
    return buf;
}

// Reads the schema's Left and Top keys, giving for example 'at 10,20'.
std::string At(const TValueList& V, const TSectionSchema& Schema) {
    return "at " + std::to_string(ReadInteger(V, Schema, "Left")) + "," +
           std::to_string(ReadInteger(V, Schema, "Top"));
}

} // namespace

bool SkinStateFromName(const std::string& Name, TSkinState& Out) {
    // An unknown name leaves Out untouched and returns false.
    for (uint8_t i = 0; i < 4; ++i)
        if (Name == kStateNames[i]) {
            Out = static_cast<TSkinState>(i);
            return true;
        }
    return false;
}

TSkinRenderResult RenderSkin(TConfStream& Conf, TStream& ConfigIni, const std::string& AppFolder,
                             const TSkinRenderOptions& Options) {
    TSkinRenderResult r;
    TEngineHooks hooks;
    hooks.StartEventThread = false; // signals are handed over right here
    TEngineContext ctx(&Conf, hooks, AppFolder);
    // The stream is rewound so it reads from its start even if it was read before. A parse error
    // returns with Error set and no image.
    ConfigIni.SetPosition(0);
    if (!ctx.ConfigParser->LoadFromStream(ConfigIni)) {
        r.Error = ctx.ConfigParser->ErrorText();
        return r;
    }
    // The options only: no status file is opened and no patching thread made.
    ctx.LocalOptions = std::make_unique<TEmbedOptions>(*ctx.ConfigParser, AppFolder);

    // The window's background, as the window decodes it.
    const std::string background = ctx.LocalOptions->Window->Background();
    QByteArray bytes;
    // A background missing from the container stops the render with Error set. One that fails to
    // decode only adds a Problem, and the window renders without it.
    if (!ReadSkinFile(&Conf, AnsiToUtf8(background), bytes)) {
        r.Error = "Can not load background image. ('" + AnsiToUtf8(background) +
                  "' is not in the container)";
        return r;
    }
    const TPictureFormat format = PictureFormatFor(background, pkBackground);
    const QImage picture = DecodeSkinPicture(bytes, format);
    // pfNone, an extension the window does not show, adds no problem and leaves the picture null.
    if (format != pfNone && picture.isNull())
        r.Problems.push_back("background '" + AnsiToUtf8(background) + "' cannot be decoded");

    QWidget window;
    window.setWindowFlag(Qt::FramelessWindowHint);
    window.setWindowTitle(QString::fromStdString(ctx.LocalOptions->Misc->Title()));
    // Owned by window through its parent. It keeps its default size when there is no picture.
    auto* bg = new QLabel(&window);
    if (!picture.isNull()) {
        bg->setPixmap(QPixmap::fromImage(picture));
        bg->resize(picture.size());
    }

    // events and manager are declared after ctx and window, so they are destroyed first, while the
    // context and widgets they were given still exist.
    TUIEvents events(ctx);
    events.SetShutdown([] {}); // nothing is clicked here
    TGUIManager manager(*ctx.ConfigParser, &window, events);
    // Problems found while building the controls follow the background's problem.
    r.Problems.insert(r.Problems.end(), manager.Problems().begin(), manager.Problems().end());
    ApplyState(ctx, Options);

    // The window is as large as its content (the background and any control
    // reaching beyond it).
    QRect content = bg->geometry();
    // Hidden notice boxes still count, so the placeholder drawn for them later fits inside the
    // window.
    for (QObject* o : window.children())
        if (auto* w = qobject_cast<QWidget*>(o);
            w && (!w->isHidden() || qobject_cast<TVeskNoticeBox*>(w)))
            content = content.united(w->geometry());
    // QRect's right and bottom are inclusive: a background 400 pixels wide at x 0 has right 399,
    // which gives width 400. Both sides are at least 1.
    window.resize(std::max(1, content.right() + 1), std::max(1, content.bottom() + 1));
    window.show();

    // Notice boxes get a few seconds for their pages.
    std::vector<TVeskNoticeBox*> boxes;
    for (QObject* o : manager.Components())
        if (auto* b = qobject_cast<TVeskNoticeBox*>(o)) boxes.push_back(b);
    QElapsedTimer t;
    t.start();
    auto settled = [&boxes] {
        for (TVeskNoticeBox* b : boxes)
            if (b->NavigationsEnded() == 0) return false;
        return true;
    };
    // Waits until every box has ended at least one navigation or NoticeTimeoutMs has passed. With
    // no boxes, settled is true at once.
    while (!settled() && t.elapsed() < Options.NoticeTimeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    bool anyShown = false;
    for (TVeskNoticeBox* b : boxes)
        anyShown |= b->isVisible();
    // If any box is visible, its page gets 700 ms more to paint; otherwise 50 ms lets the window
    // itself paint.
    Spin(anyShown ? 700 : 50); // the page's first frames

    // Converted to ARGB32 so the cut-out and the placeholders below can write alpha.
    r.Image = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // A bitmap background shapes the window: its corner colour is see-through.
    if (format == pfBMP && !picture.isNull()) {
        // The bitmap's top-left colour with alpha forced to 255, so the comparison ignores alpha.
        // Every pixel of that colour within the area both images cover becomes 0, which is fully
        // transparent.
        const QRgb key = picture.pixel(0, 0) | 0xFF000000u;
        for (int y = 0; y < std::min(r.Image.height(), picture.height()); ++y)
            for (int x = 0; x < std::min(r.Image.width(), picture.width()); ++x)
                if ((picture.pixel(x, y) | 0xFF000000u) == key) r.Image.setPixel(x, y, 0);
    }
    for (TVeskNoticeBox* b : boxes) {
        const std::string name = b->Name();
        const QString address = b->url().toString();
        if (b->isVisible()) {
            r.NoticeBoxes.push_back(name + ": shown (" + address.toStdString() + ")");
            continue;
        }
        // NavigationFailed separates a load error from a timeout. The timeout is shown in whole
        // seconds, so 2500 ms reads as '2 s'.
        const std::string why =
            b->NavigationFailed()
                ? "the page failed to load"
                : "no answer within " + std::to_string(Options.NoticeTimeoutMs / 1000) + " s";
        r.NoticeBoxes.push_back(name + ": placeholder (" + address.toStdString() + ": " + why +
                                ")");
        DrawPlaceholder(r.Image, b->geometry(),
                        QString::fromStdString(name + "\n" + address.toStdString() + "\n" + why));
    }
    window.hide();
    return r;
}

TSkinCheckResult CheckSkin(TConfStream& Conf, TStream& ConfigIni) {
    TSkinCheckResult r;
    // A bare parser and options are enough here; no engine context or widgets are made.
    TModularEngine parser;
    ConfigIni.SetPosition(0);
    if (!parser.LoadFromStream(ConfigIni)) {
        r.Error = parser.ErrorText();
        return r;
    }
    TEmbedOptions options(parser, "/");
    auto where = [](const TSection& S, const std::string& Key) {
        return " (" + S.SectionType + ":" + S.Name() + " " + Key + ")";
    };
    // One picture line, and a problem line when it will not show.
    auto picture = [&](const TSection& S, const std::string& Key, const std::string& Path,
                       TPictureKinds Kind) {
        // An empty key value means no picture and adds no line.
        if (Path.empty()) return;
        TPictureResult p = LoadSkinPicture(&Conf, Path, Kind);
        std::string line = std::string("  ") + Key + " '" + Path + "' ";
        // A missing entry and an undecodable one go to Missing with different prefixes. A decoded
        // picture reports its size, such as 80x24.
        if (!p.Found) {
            line += "missing";
            r.Missing.push_back("missing: picture '" + Path + "'" + where(S, Key));
        } else if (p.Image.isNull()) {
            line += "unreadable";
            r.Missing.push_back("unreadable: " + p.Problem + where(S, Key));
        } else {
            line += std::to_string(p.Image.width()) + "x" + std::to_string(p.Image.height());
        }
        r.Lines.push_back(line);
    };
    auto hook = [](const TValueList& V, const TSectionSchema& Schema) {
        const std::string h = ReadText(V, Schema, "Hook");
        return h.empty() ? std::string() : ", hook " + h;
    };

    const std::string background = AnsiToUtf8(options.Window->Background());
    {
        TPictureResult p = LoadSkinPicture(&Conf, background, pkBackground);
        std::string line = "Window background '" + background + "' ";
        // A missing background is flagged as stopping the patcher; RenderSkin also returns early
        // in this case.
        if (!p.Found) {
            line += "missing";
            r.Missing.push_back("missing: picture '" + background +
                                "' (Config:WINDOW BACKGROUND): the patcher will not start");
        } else if (p.Image.isNull()) {
            // pfNone marks an extension the window does not show, as distinct from bytes that fail
            // to decode.
            line += p.Format == pfNone ? "not shown" : "unreadable";
            r.Missing.push_back("unreadable: " + p.Problem + " (Config:WINDOW BACKGROUND)");
        } else {
            line += std::to_string(p.Image.width()) + "x" + std::to_string(p.Image.height());
        }
        r.Lines.push_back(line);
    }

    // Notice box names are gathered first, so a button may name a box defined after it.
    std::vector<std::string> boxes;
    for (int i = 0; i < parser.Count(); ++i)
        if (parser.GetItem(i)->ModuleType == mtuiNoticeBox)
            boxes.push_back(parser.GetItem(i)->Name());

    for (int i = 0; i < parser.Count(); ++i) {
        const TSection& s = *parser.GetItem(i);
        const TValueList& v = s.Values;
        const TSectionSchema* control = ControlSection(s.ModuleType);
        // Sections without a control schema are skipped.
        if (!control) continue;
        const TSectionSchema& schema = *control;
        const std::string head = std::string(schema.Name) + " " + s.Name();
        switch (s.ModuleType) {
        case mtuiButton: {
            std::string line = head + " " + At(v, schema) + hook(v, schema);
            // Mode is listed only when no Hook is set, and Action only for modes 1 to 3.
            if (ReadText(v, schema, "Hook").empty()) {
                const int mode = ReadInteger(v, schema, "Mode");
                line += ", mode " + std::to_string(mode);
                if (mode >= 1 && mode <= 3) line += " '" + ReadText(v, schema, "Action") + "'";
            }
            r.Lines.push_back(line);
            for (const TKeyRule& k : schema.Keys)
                if (k.Kind == vkButtonPicture)
                    picture(s, std::string(k.Key), ReadText(v, schema, k.Key), pkButton);
            // A key that starts with the schema's prefix links the button to a notice box. The
            // rest of the key, with its original case, is compared exactly against the gathered
            // names.
            for (PTValue k : v) {
                if (!HasKeyPrefix(schema, UpperAZ(k->fKey))) continue;
                const std::string target = k->fKey.substr(schema.KeyPrefix.size());
                r.Lines.push_back("  " + k->fKey + " -> " + target + " '" + k->GetAsString() + "'");
                if (std::find(boxes.begin(), boxes.end(), target) == boxes.end())
                    r.Warnings.push_back("warning: " + k->fKey + " names no notice box" +
                                         where(s, k->fKey));
            }
            break;
        }
        case mtuiProgressBar: {
            // With no FrontImage the bar is a colour bar, reported by size and start colour.
            // TrimControl is applied to FrontImage only.
            const std::string front(TrimControl(ReadText(v, schema, "FrontImage")));
            if (front.empty()) {
                r.Lines.push_back(
                    head + " " + At(v, schema) + " size " +
                    std::to_string(ReadInteger(v, schema, "Width")) + "x" +
                    std::to_string(ReadInteger(v, schema, "Height")) + ", colour bar " +
                    Hex6(ReadInteger(v, schema, "FrontColorStart")) + hook(v, schema));
            } else {
                r.Lines.push_back(head + " " + At(v, schema) + ", pictures" + hook(v, schema));
                picture(s, "FrontImage", front, pkProgressBar);
                picture(s, "BackImage", ReadText(v, schema, "BackImage"), pkProgressBar);
            }
            break;
        }
        case mtuiLabel: {
            const std::string family = ReadText(v, schema, "FontName");
            // Only the low 16 bits hold the point size, so 0x0001000A gives 10, and 0 falls back
            // to the schema's default.
            int points = ReadInteger(v, schema, "FontSize") & 0xFFFF;
            if (points == 0) points = KeyOf(schema, "FontSize").Default;
            const int height = ReadInteger(v, schema, "Height");
            r.Lines.push_back(head + " " + At(v, schema) + " size " +
                              std::to_string(ReadInteger(v, schema, "Width")) + "x" +
                              std::to_string(height) + ", font '" +
                              (family.empty() ? std::string("default") : family) + "' " +
                              std::to_string(points) + " pt" + hook(v, schema));
            // The family is looked up by its exact name. An empty name means the default font and
            // is not checked.
            if (!family.empty() && !QFontDatabase::hasFamily(QString::fromStdString(family)))
                r.Missing.push_back("missing: font '" + family + "' is not installed" +
                                    where(s, "FontName"));
            break;
        }
        case mtuiNoticeBox:
            r.Lines.push_back(
                head + " " + At(v, schema) + " size " +
                std::to_string(ReadInteger(v, schema, "Width")) + "x" +
                std::to_string(ReadInteger(v, schema, "Height")) + ", page '" +
                NoticeBoxAddress(ReadText(v, schema, "URL"), options.Main->RootUrl()) + "'");
            break;
        case mtuiImage:
            // Image sections are listed, but no control is built for them.
            r.Lines.push_back(head + ": builds nothing");
            break;
        default:
            break;
        }
    }
    return r;
}

} // namespace vesk
