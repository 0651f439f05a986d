/*
 * Builds Qt controls on a parent widget from configuration sections and keeps a registry of them.
 * The constructor walks the parser's sections in order, sends each control type to its Make
 * method, and prints the collected problems to stderr. Each Make method reads values through that
 * control's schema, sets the control up, hands it to the events object for wiring, and registers
 * it through Add. Registry entries are QPointers, so lookups give null once the window has
 * destroyed a control. Problems are collected rather than thrown, so a faulty section still yields
 * a control where it can.
 */
#include "ui/GUIManager.h"

#include "config/ConfigSchema.h"
#include "config/EmbedOptions.h"
#include "config/ModularEngine.h"
#include "patch/EngineContext.h"
#include "platform/CodePage.h"
#include "ui/UIEvents.h"
#include "ui/VeskButton.h"
#include "ui/VeskLabel.h"
#include "ui/VeskNoticeBox.h"
#include "ui/VeskProgressbar.h"

#include <QFont>
#include <QPalette>
#include <QWidget>

#include <cstdio>

namespace vesk {

namespace {

// Colours are stored with red in the low byte: 0x00FF8000 gives red 0x00, green 0x80 and blue
// 0xFF.
QColor FromBGR(int32_t C) {
    const auto u = static_cast<uint32_t>(C);
    return QColor(int(u & 0xFF), int((u >> 8) & 0xFF), int((u >> 16) & 0xFF));
}

// Only ASCII letters, digits and underscore are allowed, with no leading digit: "_1" passes, while
// "1a" and "" fail.
bool IsIdentifier(const std::string& S) {
    if (S.empty() || (S[0] >= '0' && S[0] <= '9')) return false;
    for (char c : S)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

std::string Describe(const TSection& S) {
    return S.SectionType + ":" + S.Name();
}

} // namespace

std::string NoticeBoxAddress(const std::string& Url, const std::string& RootURL) {
    if (Url.rfind("http://", 0) == 0 || Url.rfind("file://", 0) == 0) return Url;
    return RootURL + Url;
}

TGUIManager::TGUIManager(const TModularEngine& Parser, QWidget* Parent, TUIEvents& Events)
    : fParent(Parent), fEvents(Events) {
    // The manager is registered before any control is built, so wiring done during building can
    // reach it.
    fEvents.SetInterfaceManager(this);
    for (int i = 0; i < Parser.Count(); ++i) {
        TSection* s = Parser.GetItem(i);
        switch (s->ModuleType) {
        case mtuiButton:
            MakeButton(s);
            break;
        case mtuiProgressBar:
            MakeProgressBar(s);
            break;
        case mtuiLabel:
            MakeLabel(s);
            break;
        case mtuiNoticeBox:
            MakeNoticeBox(s);
            break;
        default:
            break; // Image sections and the rest make nothing
        }
    }
    for (const std::string& p : fProblems)
        std::fprintf(stderr, "vesk: %s\n", p.c_str());
}

TGUIManager::~TGUIManager() {
    // It clears only its own registration, so a manager registered later is not unhooked.
    if (fEvents.InterfaceManager() == this) fEvents.SetInterfaceManager(nullptr);
}

void TGUIManager::NoteProblem(const std::string& Text) {
    fProblems.push_back(Text);
}

void TGUIManager::Add(TSection* ASection, QObject* Control) {
    const std::string& name = ASection->Name();
    // Every control enters the order list, duplicates too, so Components and StartButton see them.
    // Only the first control of a name can be found by name.
    fOrder.emplace_back(Control);
    if (fComponentList.count(name)) {
        NoteProblem(Describe(*ASection) + ": a second control without a name is not registered");
        return;
    }
    fComponentList.emplace(name, Control);
}

TVeskButton* TGUIManager::MakeButton(TSection* ASection) {
    const TValueList& v = ASection->Values;
    const TSectionSchema& schema = *ControlSection(mtuiButton);
    auto* b = new TVeskButton(fParent, fEvents.Context().ConfStream);
    b->SetName(ASection->Name());
    struct TPictureKey {
        const char* Key;
        void (TVeskButton::*Set)(const std::string&);
        const std::string& (TVeskButton::*Got)() const;
        TVeskButton::TButtonPicture Which;
    };
    static const TPictureKey pictures[] = {
        {"DEFAULT", &TVeskButton::SetResourceNormal, &TVeskButton::ResourceNormal,
         TVeskButton::bpNormal},
        {"ONHOVER", &TVeskButton::SetResourceHover, &TVeskButton::ResourceHover,
         TVeskButton::bpHover},
        {"ONDOWN", &TVeskButton::SetResourceDown, &TVeskButton::ResourceDown, TVeskButton::bpDown},
    };
    for (const TPictureKey& k : pictures) {
        const std::string path = ReadText(v, schema, k.Key);
        if (path.empty()) continue;
        (b->*k.Set)(path);
        // A getter that differs from the path just set is taken to mean the setter refused it. A
        // kept path with a null picture is taken to mean it could not be decoded. Empty values are
        // skipped.
        if ((b->*k.Got)() != path)
            NoteProblem(Describe(*ASection) + ": '" + path + "' is missing from the container");
        else if (b->Picture(k.Which).isNull())
            NoteProblem(Describe(*ASection) + ": '" + path + "' is no JPEG or PNG picture");
    }
    b->move(ReadInteger(v, schema, "Left"), ReadInteger(v, schema, "Top"));
    b->Data = ASection;
    b->show();
    fEvents.ParseButton(b);
    b->Init();
    Add(ASection, b);
    return b;
}

TVeskProgressbar* TGUIManager::MakeProgressBar(TSection* ASection) {
    const TValueList& v = ASection->Values;
    const TSectionSchema& schema = *ControlSection(mtuiProgressBar);
    const std::string front(TrimControl(ReadText(v, schema, "FrontImage")));
    // Whether the bar is built for a front picture is fixed here by whether the trimmed FrontImage
    // is non-empty.
    auto* bar = new TVeskProgressbar(fParent, !front.empty(), fEvents.Context().ConfStream);
    bar->SetName(ASection->Name());
    if (!IsIdentifier(ASection->Name()))
        NoteProblem(Describe(*ASection) + ": the name is no identifier");
    bar->Data = ASection;
    bar->SetWidth(ReadInteger(v, schema, "Width"));
    bar->SetHeight(ReadInteger(v, schema, "Height"));
    bar->SetLeft(ReadInteger(v, schema, "Left"));
    bar->SetTop(ReadInteger(v, schema, "Top"));
    // Colours are passed as their bit pattern, so a negative integer keeps the same bits.
    bar->SetBarColor(static_cast<uint32_t>(ReadInteger(v, schema, "FrontColorStart")));
    bar->SetBarColorStop(static_cast<uint32_t>(ReadInteger(v, schema, "FrontColorEnd")));
    bar->SetBackColor(static_cast<uint32_t>(ReadInteger(v, schema, "BackColorStart")));
    bar->SetBackColorStop(static_cast<uint32_t>(ReadInteger(v, schema, "BackColorEnd")));
    bar->SetBackImage(ReadText(v, schema, "BackImage"));
    if (!bar->LastError().empty()) NoteProblem(bar->LastError());
    // LastError persists, so comparing it before and after reports only an error new from the
    // front picture, not the back-image error again.
    const std::string before = bar->LastError();
    bar->SetBarImage(front);
    if (bar->LastError() != before) NoteProblem(bar->LastError());
    fEvents.ParseProgressBar(bar);
    Add(ASection, bar);
    return bar;
}

TVeskLabel* TGUIManager::MakeLabel(TSection* ASection) {
    const TValueList& v = ASection->Values;
    const TSectionSchema& schema = *ControlSection(mtuiLabel);
    auto* l = new TVeskLabel(fParent);
    l->setObjectName(QString::fromStdString(ASection->Name()));
    if (!IsIdentifier(ASection->Name()))
        NoteProblem(Describe(*ASection) + ": the name is no identifier");
    // Unlike the other controls, a label is registered before it is set up.
    Add(ASection, l);
    l->Data = ASection;
    l->SetAutoResize(ReadBool(v, schema, "AutoResize"));
    const int height = ReadInteger(v, schema, "Height"); // 0 high is the default height
    // Negative sizes are clamped to 0.
    l->resize(std::max(0, ReadInteger(v, schema, "Width")), std::max(0, height));
    l->move(ReadInteger(v, schema, "Left"), ReadInteger(v, schema, "Top"));
    const std::string align = LowerAZ(ReadText(v, schema, "Alignment"));
    // Any alignment other than "left" or "right", empty included, is centred.
    Qt::Alignment h = Qt::AlignHCenter;
    if (align == "left") h = Qt::AlignLeft;
    if (align == "right") h = Qt::AlignRight;
    l->setAlignment(h | Qt::AlignTop);
    QFont font = l->font();
    const std::string family = ReadText(v, schema, "FontName");
    if (!family.empty()) font.setFamily(QString::fromStdString(family));
    // Only the low 16 bits count; 0 means the default size. Absurd sizes are
    // capped so that a typo cannot make the label render megapixel glyphs.
    int points = ReadInteger(v, schema, "FontSize") & 0xFFFF;
    // After the mask, 65548 (0x1000C) becomes 12, and 70000 becomes 4464, which the cap then
    // lowers to 1000.
    if (points == 0) points = KeyOf(schema, "FontSize").Default;
    font.setPointSize(std::min(points, 1000));
    l->setFont(font);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, FromBGR(ReadInteger(v, schema, "FontColor")));
    l->setPalette(pal);
    l->SetCaption(QString::fromStdString(ReadText(v, schema, "Text")));
    fEvents.ParseLabel(l);
    l->show();
    return l;
}

TVeskNoticeBox* TGUIManager::MakeNoticeBox(TSection* ASection) {
    const TValueList& v = ASection->Values;
    const TSectionSchema& schema = *ControlSection(mtuiNoticeBox);
    const TEmbedOptions* o = fEvents.Context().LocalOptions.get();
    const std::string address =
        NoticeBoxAddress(ReadText(v, schema, "URL"), o ? o->Main->RootUrl() : std::string());
    try {
        auto* box = new TVeskNoticeBox(fParent);
        box->SetName(ASection->Name());
        box->setObjectName(QString::fromStdString(ASection->Name()));
        box->Navigate(QString::fromStdString(address));
        box->resize(std::max(0, ReadInteger(v, schema, "Width")),
                    std::max(0, ReadInteger(v, schema, "Height")));
        box->move(ReadInteger(v, schema, "Left"), ReadInteger(v, schema, "Top"));
        Add(ASection, box);
        return box;
    } catch (const std::exception& e) {
        NoteProblem(Describe(*ASection) + ": left out: " + e.what());
        return nullptr;
    }
}

QObject* TGUIManager::Component(const std::string& Name) const {
    auto it = fComponentList.find(Name);
    // data() is null once the window has destroyed the control.
    return it == fComponentList.end() ? nullptr : it->second.data();
}

TVeskButton* TGUIManager::Button(const std::string& Name) const {
    // qobject_cast gives null for a control of another type, so asking Button for a label's name
    // returns null.
    return qobject_cast<TVeskButton*>(Component(Name));
}
TVeskLabel* TGUIManager::Label(const std::string& Name) const {
    return qobject_cast<TVeskLabel*>(Component(Name));
}
TVeskProgressbar* TGUIManager::ProgressBar(const std::string& Name) const {
    return qobject_cast<TVeskProgressbar*>(Component(Name));
}
TVeskNoticeBox* TGUIManager::NoticeBox(const std::string& Name) const {
    return qobject_cast<TVeskNoticeBox*>(Component(Name));
}

TVeskButton* TGUIManager::StartButton() const {
    // The Hook value is read from the section on each call, and upper-cased first, so "start"
    // matches too. Controls that share a name still count here.
    for (const auto& p : fOrder) {
        auto* b = qobject_cast<TVeskButton*>(p.data());
        if (b && b->Data &&
            UpperAZ(ReadText(b->Data->Values, *ControlSection(mtuiButton), "Hook")) == "START")
            return b;
    }
    return nullptr;
}

std::vector<QObject*> TGUIManager::Components() const {
    std::vector<QObject*> out;
    // Destroyed controls are skipped, so the list can shrink as the window removes controls.
    for (const auto& p : fOrder)
        if (p) out.push_back(p.data());
    return out;
}

} // namespace vesk
