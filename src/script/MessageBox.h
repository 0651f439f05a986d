#pragma once
// Message boxes for the player, with one OK button, captioned with the
// skin's Title once the configuration gave one ("Vesk Patcher" before and
// without). Without a window system, or when the environment variable
// VESK_MESSAGE_BOXES is "stderr" (automated runs that must never wait for a
// click), the text goes to standard error as "Vesk Patcher: TEXT" instead.
#include <QString>

#include <cstdint>

class QWidget;

namespace vesk {

inline constexpr const char* cMessageCaption = "Vesk Patcher";

enum TMessageIcon : uint8_t { miNone, miInformation, miWarning, miError };

// The caption of every box from now on; an empty one restores the default.
void SetMessageCaption(const QString& Caption);
QString MessageCaption();

// True when boxes appear on screen, false when texts go to standard error.
bool MessageBoxesOnScreen();

// Shows the box and returns once it was closed. The event loop keeps running
// meanwhile; a box without Owner blocks no other window.
void ShowMessageBox(const QString& Text, TMessageIcon Icon = miNone, QWidget* Owner = nullptr);

// Shows the box without waiting for it to be closed. Returns the box (it
// deletes itself once closed; null when the text went to standard error).
QWidget* ShowMessageBoxLater(const QString& Text, TMessageIcon Icon = miNone);

} // namespace vesk
