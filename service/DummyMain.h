// The service program's debug window: a form with the start, stop, quit and allocate buttons
// and the labels that the service's lines go to. In service mode it exists but is never
// shown. In window mode it is a Qt form, or, without a display, a console: its lines go to
// standard output and its buttons are the commands "start", "stop", "quit" and "allocate" read
// from standard input.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "service/RemoteServiceMain.h"

class QWidget;

namespace kw {

class TFDummyMain {
 public:
  enum class TDisplay { Hidden, Window, Console };

  // Window needs the Qt application object; Console writes to out.
  explicit TFDummyMain(TDisplay display, std::FILE* out = stdout);
  ~TFDummyMain();
  TFDummyMain(const TFDummyMain&) = delete;
  TFDummyMain& operator=(const TFDummyMain&) = delete;

  // Handlers.
  void FormCreate();
  void FormShow();
  void Button1Click();  // "Start Action"
  void QuitClick();     // "Stop Action"
  void Button2Click();  // "Quit"
  void Button3Click();  // "Allocate Memory"

  // Console: one command line ("start", "stop", "quit", "allocate"); false for an unknown one.
  bool ExecuteCommand(std::string_view command);
  // Console: reads commands from standard input on a thread of its own and hands each to the
  // main loop; the end of the input stops the work and quits.
  void StartConsoleInput();

  // Main thread only.
  void SetLabelCaption(TDebugLabel label, std::u16string_view text);
  std::u16string LabelCaption(TDebugLabel label) const;
  std::u16string Caption() const;
  bool Button1Enabled() const;
  bool QuitEnabled() const;
  bool Button2Enabled() const;
  bool Closed() const;
  TDisplay Display() const;
  QWidget* Widget() const;  // the Qt form, or nullptr

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  void SetButtons(bool start, bool stop, bool quit);
  void ShowException(const std::exception& e);
};

// The debug window, once created.
extern std::atomic<TFDummyMain*> FDummyMain;

// True when a Qt form can be shown: DISPLAY or WAYLAND_DISPLAY set, or QT_QPA_PLATFORM chosen.
bool DisplayAvailable();

}  // namespace kw
