#pragma once
// What Qt needs to be told before the QApplication exists, for the window
// and for the tools that draw a skin without one.
namespace vesk {

// The web engine's Chromium flags (no GPU, no background traffic: a notice
// box only shows one page) and shared OpenGL contexts. With RootWebEngine,
// a process running as root also turns the engine's sandbox off (Chromium
// refuses to start as root otherwise): the tools that render an operator's
// own pages do; the patcher does not, and shows no web content as root.
// Values the user has set already are kept.
void PrepareQtEnvironment(bool RootWebEngine = true);

// Draws offscreen (no display needed, whatever QT_QPA_PLATFORM says), for
// the tools that render a skin to a file.
void UseOffscreenPlatform();

} // namespace vesk
