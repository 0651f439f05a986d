#pragma once
// Builds the window's controls from the configuration's Button, Label,
// ProgressBar and NoticeBox sections, in file order, and keeps them by
// section name. The controls belong to the window.
#include <QObject>
#include <QPointer>

#include <map>
#include <string>
#include <vector>

class QWidget;

namespace vesk {

class TModularEngine;
class TSection;
class TUIEvents;
class TVeskButton;
class TVeskLabel;
class TVeskNoticeBox;
class TVeskProgressbar;

class TGUIManager {
public:
    // Builds every control at once on Parent. Pictures come from the
    // context's container; hooks are wired through Events, which must
    // outlive the manager.
    TGUIManager(const TModularEngine& Parser, QWidget* Parent, TUIEvents& Events);
    // Frees the registry only: the controls stay with the window.
    ~TGUIManager();
    TGUIManager(const TGUIManager&) = delete;
    TGUIManager& operator=(const TGUIManager&) = delete;

    TVeskButton* MakeButton(TSection* ASection);
    TVeskProgressbar* MakeProgressBar(TSection* ASection);
    TVeskLabel* MakeLabel(TSection* ASection);
    TVeskNoticeBox* MakeNoticeBox(TSection* ASection);

    // The control made for a section name (upper-case, as parsed); null when
    // there is none or it has gone with the window.
    QObject* Component(const std::string& Name) const;
    TVeskButton* Button(const std::string& Name) const;
    TVeskLabel* Label(const std::string& Name) const;
    TVeskProgressbar* ProgressBar(const std::string& Name) const;
    TVeskNoticeBox* NoticeBox(const std::string& Name) const;
    // The first button hooked to START (null when the skin has none).
    TVeskButton* StartButton() const;
    // Every control made, in the order of the sections.
    std::vector<QObject*> Components() const;

    // What went wrong while building (a picture missing or undecodable, a
    // name that is no identifier or used twice, a notice box left out), one
    // line each; the controls concerned are built as far as they can be.
    const std::vector<std::string>& Problems() const { return fProblems; }

    QWidget* Parent() const { return fParent; }

private:
    void Add(TSection* ASection, QObject* Control);
    void NoteProblem(const std::string& Text);

    QPointer<QWidget> fParent;
    TUIEvents& fEvents;
    std::map<std::string, QPointer<QObject>> fComponentList;
    std::vector<QPointer<QObject>> fOrder;
    std::vector<std::string> fProblems;
};

// The address a NoticeBox URL value stands for: kept when it begins with
// "http://" or "file://" (exact case), otherwise RootURL in front of it.
std::string NoticeBoxAddress(const std::string& Url, const std::string& RootURL);

} // namespace vesk
