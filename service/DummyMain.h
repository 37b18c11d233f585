// The service program's debug window: a form with the start, stop, quit and allocate buttons
// and the labels that the service's lines go to (it subscribes to them). In service mode it
// exists but is never shown. In window mode it has a view on screen (the Qt form of
// service/qt/DummyMainForm), or, without a display, it is a console: its lines go to standard
// output and its buttons are the commands "start", "stop", "quit" and "allocate" read from
// standard input.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/RemoteServiceMain.h"

namespace kw {

class TFDummyMain;

// What shows the window on screen; the window keeps it up to date.
class TDummyMainView {
 public:
  virtual ~TDummyMainView() = default;
  virtual void SetCaption(std::u16string_view caption) = 0;
  virtual void SetButtons(bool start, bool stop, bool quit) = 0;
  virtual void SetLabel(TDebugLabel label, std::u16string_view text) = 0;
  virtual void Show() = 0;
  virtual void Close() = 0;
  // The application's default exception display.
  virtual void ShowError(std::u16string_view caption, std::u16string_view text) = 0;
};
// Makes the view of a window; its buttons call the window's handlers.
using TDummyMainViewMaker = std::function<std::unique_ptr<TDummyMainView>(TFDummyMain& window)>;

class TFDummyMain {
 public:
  enum class TDisplay { Hidden, Window, Console };

  // Hidden, or Console, which writes to out (Window here has nothing on screen).
  explicit TFDummyMain(TDisplay display, std::FILE* out = stdout);
  // Window mode with the view that makeView makes.
  explicit TFDummyMain(const TDummyMainViewMaker& makeView);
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
  TDummyMainView* View() const;  // or nullptr

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  void Init(TDisplay display, std::FILE* out, const TDummyMainViewMaker& makeView);
  void SetButtons(bool start, bool stop, bool quit);
  void ShowException(const std::exception& e);
};

// The debug window, once created.
extern std::atomic<TFDummyMain*> FDummyMain;

// True when a Qt form can be shown: DISPLAY or WAYLAND_DISPLAY set, or QT_QPA_PLATFORM chosen.
bool DisplayAvailable();

}  // namespace kw
