#pragma once
// What Qt needs to be told before the QApplication exists, for the window
// and for the tools that draw a skin without one.
namespace vesk {

// The web engine's Chromium flags (no GPU, no background traffic: a notice
// box only shows one page), its sandbox off when running as root (Chromium
// refuses to start otherwise) and shared OpenGL contexts. Values the user
// has set already are kept.
void PrepareQtEnvironment();

// Draws offscreen (no display needed, whatever QT_QPA_PLATFORM says), for
// the tools that render a skin to a file.
void UseOffscreenPlatform();

} // namespace vesk
