/*
 * Keeps the debug window's state (caption, label texts, three button flags) apart from how it is
 * shown: a change is stored first and then passed to the view, if there is one. The start, stop
 * and quit handlers test their own flag, so console commands obey the same rules as buttons on
 * screen. Debug lines come in through the subscription that Init makes and the destructor drops.
 * Console input travels from the reader thread through the main loop to ExecuteCommand, which
 * calls the same handlers.
 */
#include "service/DummyMain.h"

#include <iostream>
#include <thread>
#include <vector>

#include "foundation/QvAnsiStrings.h"
#include "foundation/RtlBase.h"
#include "platform/system/Process.h"
#include "platform/text/Strings.h"
#include "platform/threads/MainLoop.h"
#include "service/RemoteServiceConfig.h"

namespace kw {

std::atomic<TFDummyMain*> FDummyMain{nullptr};

namespace {

constexpr int kLabels = 8;  // Label1 .. Label7, ConfigLabel

const char* LabelName(int label) {
  static const char* names[kLabels] = {"Label1", "Label2", "Label3", "Label4",
                                       "Label5", "Label6", "Label7", "ConfigLabel"};
  // Labels count from 1: 8 gives names[7], "ConfigLabel", while 0 or 9 gives the plain "Label".
  return label >= 1 && label <= kLabels ? names[label - 1] : "Label";
}

// What "Allocate Memory" reserves stays reserved until the program ends.
std::vector<std::unique_ptr<TAnsiStringList>>& KeptLists() {
  // The vector itself is never deleted, so no static destructor frees its entries at exit.
  static auto* lists = new std::vector<std::unique_ptr<TAnsiStringList>>;
  return *lists;
}
std::vector<std::unique_ptr<char[]>>& KeptBlocks() {
  static auto* blocks = new std::vector<std::unique_ptr<char[]>>;
  return *blocks;
}

}  // namespace

bool DisplayAvailable() {
  return !plat::GetEnvironment("DISPLAY").empty() || !plat::GetEnvironment("WAYLAND_DISPLAY").empty() ||
         !plat::GetEnvironment("QT_QPA_PLATFORM").empty();
}

struct TFDummyMain::Impl {
  TDisplay display;
  std::FILE* out;
  std::u16string caption = u"Remote Service";
  std::u16string labels[kLabels];
  bool button1 = true, quit = false, button2 = true;
  bool closed = false;
  std::unique_ptr<TDummyMainView> view;  // window mode only
  uint64_t subscription = 0;

  void Print(const std::string& line) const {
    // Handlers print without checking the mode; outside console mode the line is dropped here.
    if (display != TDisplay::Console || !out) return;
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }
};

TFDummyMain::TFDummyMain(TDisplay display, std::FILE* out) : impl_(std::make_unique<Impl>()) {
  Init(display, out, {});
}

TFDummyMain::TFDummyMain(const TDummyMainViewMaker& makeView) : impl_(std::make_unique<Impl>()) {
  Init(TDisplay::Window, stdout, makeView);
}

void TFDummyMain::Init(TDisplay display, std::FILE* out, const TDummyMainViewMaker& makeView) {
  impl_->display = display;
  impl_->out = out;
  for (int i = 0; i < kLabels; ++i) impl_->labels[i] = plat::W(LabelName(i + 1));
  // The view is made before the buttons and caption are set, so that both calls below reach it.
  // While makeView runs, View() is still null.
  if (makeView) impl_->view = makeView(*this);
  SetButtons(true, false, true);
  FormCreate();
  TFDummyMain* none = nullptr;
  // Only the first window registers; a second one leaves the pointer as it is.
  FDummyMain.compare_exchange_strong(none, this);
  // The callback holds a bare this, and comes last so that the labels and view exist before a line
  // arrives.
  impl_->subscription =
      SubscribeDebugLines([this](TDebugLabel label, std::u16string_view text) { SetLabelCaption(label, text); });
}

TFDummyMain::~TFDummyMain() {
  // Must come before impl_ is destroyed, because the callback writes to it.
  UnsubscribeDebugLines(impl_->subscription);
  TFDummyMain* self = this;
  FDummyMain.compare_exchange_strong(self, nullptr);
}

void TFDummyMain::SetButtons(bool start, bool stop, bool quit) {
  Impl& m = *impl_;
  m.button1 = start;
  // The field quit is the stop button's flag, which QuitClick tests; the parameter quit goes to
  // button2.
  m.quit = stop;
  m.button2 = quit;
  if (m.view) m.view->SetButtons(start, stop, quit);
}

void TFDummyMain::ShowException(const std::exception& e) {
  const std::u16string text = ExceptionMessage(e);
  if (impl_->view) impl_->view->ShowError(impl_->caption, text);
  std::fprintf(stderr, "%s\n", plat::U8(text).c_str());
  std::fflush(stderr);
}

void TFDummyMain::FormCreate() {
  // Appends to the caption, so a second call would add the suffix again; Init already makes the
  // one call needed.
  impl_->caption += u" 6.00";
  if (impl_->view) impl_->view->SetCaption(impl_->caption);
}

void TFDummyMain::FormShow() {
  if (impl_->view) impl_->view->Show();
  impl_->Print(plat::U8(impl_->caption) + ": commands start, stop, quit, allocate");
  try {
    LoadRemoteServiceOptions(u"");
  } catch (const std::exception& e) {
    ShowException(e);
  }
}

void TFDummyMain::Button1Click() {
  if (!impl_->button1) {
    impl_->Print("Start Action is disabled");
    return;
  }
  SetButtons(false, impl_->quit, impl_->button2);
  // Stays false when there is no service object, which then counts as a failed start.
  bool started = false;
  try {
    if (TKestrowan_RemoteService* service = Kestrowan_RemoteService.load()) service->ServiceStart(started);
  } catch (const std::exception& e) {
    ShowException(e);
  }
  // Success gives start off, stop on, quit off; failure gives the reverse. Quit is thus refused
  // while the work runs.
  SetButtons(!started, started, !started);
  impl_->Print(started ? "Started" : "Not started");
}

void TFDummyMain::QuitClick() {
  if (!impl_->quit) {
    impl_->Print("Stop Action is disabled");
    return;
  }
  SetButtons(impl_->button1, false, impl_->button2);
  bool stopped = false;
  try {
    if (TKestrowan_RemoteService* service = Kestrowan_RemoteService.load()) service->ServiceStop(stopped);
  } catch (const std::exception& e) {
    ShowException(e);
  }
  // A failed stop turns the stop button on again and leaves start and quit off, so that stopping
  // can be retried.
  SetButtons(stopped, !stopped, stopped);
  impl_->Print(stopped ? "Stopped" : "Not stopped");
}

void TFDummyMain::Button2Click() {
  if (!impl_->button2) {
    impl_->Print("Quit is disabled while the work runs");
    return;
  }
  // Set before closing, so that the end-of-input call in StartConsoleInput finds it and does
  // nothing more.
  impl_->closed = true;
  if (impl_->view)
    impl_->view->Close();
  else
    plat::MainLoop::Main().Quit(0);
}

void TFDummyMain::Button3Click() {
  auto list = std::make_unique<TAnsiStringList>();
  KeptLists().push_back(std::move(list));
  KeptBlocks().push_back(std::make_unique<char[]>(1000000));
  impl_->Print("Allocated 1000000 bytes");
}

// Trims a trailing carriage return and blanks at both ends, so " stop \r" matches "stop"; case
// matters. True means only that the command was known or empty: a command whose button is disabled
// also returns true.
bool TFDummyMain::ExecuteCommand(std::string_view command) {
  while (!command.empty() && (command.back() == '\r' || command.back() == ' ')) command.remove_suffix(1);
  while (!command.empty() && command.front() == ' ') command.remove_prefix(1);
  if (command == "start") {
    Button1Click();
  } else if (command == "stop") {
    QuitClick();
  } else if (command == "quit") {
    Button2Click();
  } else if (command == "allocate") {
    Button3Click();
  } else if (command.empty()) {
    return true;
  } else {
    impl_->Print("Unknown command: " + std::string(command) + " (start, stop, quit, allocate)");
    return false;
  }
  return true;
}

void TFDummyMain::StartConsoleInput() {
  // The reader may block in its read until the process ends: it only ever posts to the
  // process's main loop, which lives as long as the process.
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // The line is captured by copy, since the reader overwrites its own with the next read.
      plat::MainLoop::Main().PostCall([line] {
        // The window is looked up when the call runs, so a line that arrives after its destruction
        // is ignored.
        if (TFDummyMain* form = FDummyMain.load()) form->ExecuteCommand(line);
      });
    }
    plat::MainLoop::Main().PostCall([] {
      TFDummyMain* form = FDummyMain.load();
      if (!form || form->Closed()) return;
      // Stopping comes first because Button2Click refuses to quit until a successful stop has
      // turned its flag on.
      if (form->QuitEnabled()) form->QuitClick();
      form->Button2Click();
    });
  }).detach();
}

void TFDummyMain::SetLabelCaption(TDebugLabel label, std::u16string_view text) {
  // Label values start at 1, so 8 becomes index 7; a value outside 1 to 8 is ignored.
  const int i = static_cast<int>(label) - 1;
  if (i < 0 || i >= kLabels) return;
  impl_->labels[i] = std::u16string(text);
  if (impl_->view) impl_->view->SetLabel(label, text);
  impl_->Print(std::string(LabelName(i + 1)) + ": " + plat::U8(text));
}

std::u16string TFDummyMain::LabelCaption(TDebugLabel label) const {
  const int i = static_cast<int>(label) - 1;
  return i >= 0 && i < kLabels ? impl_->labels[i] : std::u16string();
}

std::u16string TFDummyMain::Caption() const { return impl_->caption; }
bool TFDummyMain::Button1Enabled() const { return impl_->button1; }
bool TFDummyMain::QuitEnabled() const { return impl_->quit; }
bool TFDummyMain::Button2Enabled() const { return impl_->button2; }
bool TFDummyMain::Closed() const { return impl_->closed; }
TFDummyMain::TDisplay TFDummyMain::Display() const { return impl_->display; }
TDummyMainView* TFDummyMain::View() const { return impl_->view.get(); }

}  // namespace kw
