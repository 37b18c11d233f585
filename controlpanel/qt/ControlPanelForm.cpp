/*
 * Builds the control panel's window in code and runs it from two timers, the buttons and the pipe
 * client's callbacks. Timer1 looks at the service each second, sets the labels and buttons from
 * its state and connects the pipe while it runs; pipe messages fill StatusRecord and the status
 * group. Apply copies the controls into the shared options, saves them and starts an update that
 * UpdateTimer steps to its end. The handlers connected here go through Guarded, so an exception
 * ends in a message box and does not pass through Qt's event loop.
 */
#include "controlpanel/qt/ControlPanelForm.h"

#include <QApplication>
#include <QDate>
#include <QDateTime>
#include <QEvent>
#include <QLocale>
#include <QTime>

#include <QShowEvent>
#include <QTabBar>

#include <algorithm>
#include <chrono>

#include "controlpanel/RemoteServiceConfig.h"
#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvUtils.h"
#include "foundation/UserIO.h"
#include "platform/system/Spawn.h"
#include "platform/threads/MainLoop.h"
#include "platform/system/SystemInfo.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

constexpr const char16_t* kCaption = u"Kestrowan Remote Service Control Panel";
constexpr const char* kKickMessage = "Test Message";
// "/INSTALL" installs at the first activation only, once per process: a refused install's
// message box must not bring it back at the next activation.
bool gInstallOnActivationDone = false;

QString Q(std::u16string_view s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }
std::u16string U(const QString& s) { return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), s.size()); }
// Milliseconds of a monotonic clock, for timing the service update; setting the system time during
// the wait cannot shorten or stretch it. The value has meaning only as a difference.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

QLabel* MakeLabel(QWidget* parent, const QString& text, QRect r, bool wrap = false) {
  auto* l = new QLabel(text, parent);
  l->setGeometry(r);
  l->setWordWrap(wrap);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return l;
}
QPushButton* MakeButton(QWidget* parent, const QString& text, QRect r, bool enabled = true) {
  auto* b = new QPushButton(text, parent);
  b->setGeometry(r);
  b->setEnabled(enabled);
  return b;
}
tQvLabeledEdit* MakeNumber(QWidget* parent, const QString& caption, const QString& text, QRect r) {
  auto* e = new tQvLabeledEdit(parent);
  e->setGeometry(r);
  e->setText(text);
  e->AutoLabel().SetCaption(caption);
  // SetKind makes the label and places it by the edit's current geometry, so the geometry has to
  // be set before this.
  e->AutoLabel().SetKind(AL_AutoLabelKind::albLeft);
  return e;
}
QStringList Lines(const std::u16string& commaText) {
  QStringList lines;
  for (const std::u16string& item : CommaTextToList(commaText)) lines << Q(item);
  return lines;
}
// Gives one list item per non-empty line, without a trailing carriage return. Two folders with a
// blank line between them therefore yield two items, and an empty edit yields an empty list.
std::u16string CommaText(const QPlainTextEdit* edit) {
  std::vector<std::u16string> items;
  for (const QString& line : edit->toPlainText().split(QLatin1Char('\n'))) {
    QString l = line;
    if (l.endsWith(QLatin1Char('\r'))) l.chop(1);
    if (!l.isEmpty()) items.push_back(U(l));
  }
  return ListToCommaText(items);
}

}  // namespace

// The program's own Exception carries its text as UTF-16 and is shown as it is; the what() text of
// other exceptions is widened first.
void ShowException(const std::exception& error) {
  const auto* e = dynamic_cast<const Exception*>(&error);
  const std::u16string text = e ? e->Message() : plat::W(error.what());
  ShowMessageBox(text, kCaption, TMessageIcon::Warning, TMessageButtons::OK);
}

// An empty programPath is replaced by the running program's own path; RunServiceSwitch hands it on
// when the service is installed or uninstalled. The constructor ends by starting Timer1, so
// everything a tick touches must be made before that.
TFRemoteServiceCPL::TFRemoteServiceCPL(std::u16string programPath, std::vector<std::string> arguments,
                                       QWidget* parent)
    : QWidget(parent),
      FProgramPath(programPath.empty() ? plat::ProgramFilePath() : std::move(programPath)),
      FArguments(std::move(arguments)) {
  setObjectName(QStringLiteral("FRemoteServiceCPL"));
  setWindowTitle(Q(kCaption));
  QFont f(QStringLiteral("Tahoma"));
  f.setPointSize(8);
  setFont(f);
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);

  PageControl1 = new QTabWidget(this);
  PageControl1->setGeometry(0, 0, 491, 262);
  // The pages are made without a parent because addTab takes them over; from then on they are
  // deleted with the tab widget.
  TabSheet1 = new QWidget;
  TabSheet2 = new QWidget;
  TabSheet3 = new QWidget;
  PageControl1->addTab(TabSheet1, QStringLiteral("Service Configuration"));
  PageControl1->addTab(TabSheet2, QStringLiteral("Configure Unzipper"));
  PageControl1->addTab(TabSheet3, QStringLiteral("Configure Checksummer And Remote Lister"));

  // Service page.
  Label1 = MakeLabel(TabSheet1,
                     QStringLiteral("The Kestrowan Remote Service is only needed for three purposes: unpacking\n"
                                    "ZIP packages copied over a slow connection, generating checksum files on the\n"
                                    "remote system for partial file updating and generating remote listings."),
                     QRect(6, 6, 472, 48));
  Label1->setAlignment(Qt::AlignCenter);
  Label1->setAutoFillBackground(true);
  Label1->setStyleSheet(QStringLiteral("color: #c00000; background: #fff4e0;"));
  Label4 = MakeLabel(TabSheet1,
                     QStringLiteral("To configure the main Kestrowan Service, please use\n"
                                    "the Scheduler tab sheet within the main application."),
                     QRect(6, 58, 472, 32));
  Label4->setAlignment(Qt::AlignCenter);
  QFont bold = Label4->font();
  bold.setBold(true);
  Label4->setFont(bold);
  Label3 = MakeLabel(TabSheet1, QStringLiteral("Computer Name (if remote):"), QRect(8, 100, 160, 16));
  edComputerName = new QLineEdit(TabSheet1);
  edComputerName->setGeometry(172, 96, 190, 22);
  btConnect = MakeButton(TabSheet1, QStringLiteral("connect"), QRect(368, 95, 75, 24));
  lbServiceStatus = MakeLabel(TabSheet1, QStringLiteral("Initializing..."), QRect(8, 128, 470, 16));
  lbPipeStatus = MakeLabel(TabSheet1, QStringLiteral("Named Pipe Status: not connected"), QRect(8, 148, 470, 30), true);
  btStart = MakeButton(TabSheet1, QStringLiteral("Start"), QRect(8, 186, 70, 25), false);
  btStop = MakeButton(TabSheet1, QStringLiteral("Stop"), QRect(84, 186, 70, 25), false);
  btInstall = MakeButton(TabSheet1, QStringLiteral("Install Service"), QRect(166, 186, 100, 25), false);
  btUnInstall = MakeButton(TabSheet1, QStringLiteral("Uninstall Service"), QRect(272, 186, 110, 25), false);
  Button1 = MakeButton(TabSheet1, QStringLiteral("Exit"), QRect(400, 186, 75, 25));
  btKick = MakeButton(TabSheet1, QStringLiteral("Kick"), QRect(400, 150, 75, 25), false);
  btKick->hide();

  // Unzipper page.
  Label2 = MakeLabel(TabSheet2,
                     QStringLiteral("Folders to watch (ZIP files will be watched in subfolder \"Incoming Kestrowan "
                                    "Packages\")"),
                     QRect(8, 6, 470, 16));
  edWatchFolders = new QPlainTextEdit(TabSheet2);
  edWatchFolders->setGeometry(8, 24, 470, 120);
  cbLogFile = new QCheckBox(QStringLiteral("Create Unzipping Log File"), TabSheet2);
  cbLogFile->setGeometry(8, 150, 200, 18);
  // Hidden, but still part of the settings: FormShow loads it and btApplyClick saves it, so the
  // stored value survives an Apply. The same holds for cbDetailed.
  cbLogFile->hide();
  cbDetailed = new QCheckBox(QStringLiteral("Detailed Log File (list all file names)"), TabSheet2);
  cbDetailed->setGeometry(8, 170, 250, 18);
  cbDetailed->hide();
  edPollingInterval = MakeNumber(TabSheet2, QStringLiteral("Polling Interval (Seconds between 1 and 60, 1 is best):"),
                                 QStringLiteral("1"), QRect(330, 154, 40, 21));
  btApply = MakeButton(TabSheet2, QStringLiteral("Apply"), QRect(318, 186, 75, 25));
  Button3 = MakeButton(TabSheet2, QStringLiteral("Exit"), QRect(400, 186, 75, 25));

  // Checksummer page.
  Label5 = MakeLabel(TabSheet3, QStringLiteral("Folder(s) to watch for the checksum or listing request files:"),
                     QRect(8, 6, 320, 16));
  cbSubfolders = new QCheckBox(QStringLiteral("Check subfolders too"), TabSheet3);
  cbSubfolders->setGeometry(336, 4, 140, 18);
  edChecksumFolders = new QPlainTextEdit(TabSheet3);
  edChecksumFolders->setGeometry(8, 24, 470, 76);
  edPollingInterval2 = MakeNumber(TabSheet3, QStringLiteral("Polling Interval (Seconds between 1 and 60, 1 is best):"),
                                  QStringLiteral("1"), QRect(330, 106, 40, 21));
  edMaxParallelListings = MakeNumber(TabSheet3, QStringLiteral("Maximum listings to process in parallel: "),
                                     QStringLiteral("5"), QRect(330, 131, 40, 21));
  edMaxParallelMD5s = MakeNumber(TabSheet3, QStringLiteral("Maximum checksum requests to process in parallel: "),
                                 QStringLiteral("5"), QRect(330, 156, 40, 21));
  // Both labels follow the label of edPollingInterval2, which therefore has to exist already. The
  // edits stand 25 pixels apart, more than a label is high, so Make sees separate rows and starts
  // all three labels at one left edge.
  for (tQvLabeledEdit* e : {edMaxParallelListings, edMaxParallelMD5s}) {
    e->AutoLabel().SetOptions(albAlignToModel);
    e->AutoLabel().SetModel(edPollingInterval2);
  }
  Label6 = MakeLabel(TabSheet3, QStringLiteral("Thread Priority:"), QRect(8, 190, 90, 16));
  cbThreadPriority = new QComboBox(TabSheet3);
  cbThreadPriority->setGeometry(100, 186, 110, 22);
  cbThreadPriority->addItems({QStringLiteral("Normal"), QStringLiteral("Lower"), QStringLiteral("Lowest"),
                              QStringLiteral("Idle")});
  cbThreadPriority->setCurrentIndex(0);
  btApply2 = MakeButton(TabSheet3, QStringLiteral("Apply"), QRect(318, 186, 75, 25));
  Button2 = MakeButton(TabSheet3, QStringLiteral("Exit"), QRect(400, 186, 75, 25));

  // Status group.
  GroupBox1 = new QGroupBox(QStringLiteral(" Remote Service Status"), this);
  GroupBox1->setGeometry(4, 266, 483, 298);
  lbLocalTime = MakeLabel(GroupBox1, QStringLiteral("Local Time: unknown"), QRect(8, 20, 467, 16));
  lbAction1 = MakeLabel(GroupBox1, QStringLiteral("Unzipper Status"), QRect(8, 40, 467, 46), true);
  lbAction2 = MakeLabel(GroupBox1, QStringLiteral("Unzipper Progress"), QRect(8, 88, 467, 46), true);
  lbAction3 = MakeLabel(GroupBox1, QStringLiteral("Checksummer/Lister Status"), QRect(8, 136, 467, 46), true);
  lbAction4 = MakeLabel(GroupBox1, QStringLiteral("Checksummer/Lister Progress"), QRect(8, 184, 467, 46), true);
  lbLastSuccess = MakeLabel(GroupBox1, QStringLiteral("Last Success:"), QRect(8, 232, 467, 58), true);

  for (QPushButton* exit : {Button1, Button2, Button3})
    QObject::connect(exit, &QPushButton::clicked, this, [this] { Guarded([this] { close(); }); });
  QObject::connect(btConnect, &QPushButton::clicked, this, [this] { Guarded([this] { btConnectClick(); }); });
  QObject::connect(btInstall, &QPushButton::clicked, this, [this] { Guarded([this] { btInstallClick(); }); });
  QObject::connect(btUnInstall, &QPushButton::clicked, this, [this] { Guarded([this] { btUnInstallClick(); }); });
  QObject::connect(btStart, &QPushButton::clicked, this, [this] { Guarded([this] { btStartClick(); }); });
  QObject::connect(btStop, &QPushButton::clicked, this, [this] { Guarded([this] { btStopClick(); }); });
  QObject::connect(btKick, &QPushButton::clicked, this, [this] { Guarded([this] { btKickClick(); }); });
  QObject::connect(btApply, &QPushButton::clicked, this, [this] { Guarded([this] { btApplyClick(); }); });
  QObject::connect(btApply2, &QPushButton::clicked, this, [this] { Guarded([this] { btApply2Click(); }); });

  Timer1.setInterval(1000);
  QObject::connect(&Timer1, &QTimer::timeout, this, [this] { Guarded([this] { Timer1Timer(); }); });
  UpdateTimer.setInterval(1000);
  QObject::connect(&UpdateTimer, &QTimer::timeout, this, [this] { Guarded([this] { UpdateStep(); }); });

  // Timer1Timer uses the client without a test for null, so it must be made before the timer
  // starts. The callbacks capture this, which ties the client's life to the form's.
  PipeClient1 = std::make_unique<TPipeClient>(this);
  PipeClient1->SetPipeName(u"KestrowanRemoteServiceCommPipe");
  PipeClient1->SetOnPipeMessage([this](void*, uint32_t, TAnsiMemoryStream& stream) {
    Guarded([&] { PipeClient1PipeMessage(stream); });
  });
  PipeClient1->SetOnPipeDisconnect([this](void*, uint32_t) { Guarded([this] { PipeClient1PipeDisconnect(); }); });
  PipeClient1->SetOnPipeError(
      [this](void*, uint32_t, TPipeContext, int32_t code) { Guarded([&] { PipeClient1PipeError(code); }); });

  // Runs once all controls exist, since it measures them, and before SetClientHeight, which reads
  // the FClientWidth it may set.
  FitWidthsToFont();
  SetClientHeight(265);
  FormCreate();
  Timer1.start();
}

TFRemoteServiceCPL::~TFRemoteServiceCPL() {
  Timer1.stop();
  UpdateTimer.stop();
  // Closing the window during a service update would otherwise leave the wait cursor set for the
  // whole application, as UpdateStep no longer runs to restore it.
  if (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
  if (hSCManager) plat::CloseServiceHandle(hSCManager);
  hSCManager = 0;
  // The client is destroyed here, while the labels and members its callbacks write to still exist.
  PipeClient1.reset();
  for (int pid : FChildren) {
    int code = 0;
    plat::ReapChild(pid, code, 0);
  }
}

namespace {

// May be called only from inside a catch block: the bare throw raises the current exception again
// to sort it by type, and without a current one it would end the program.
void ShowCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    ShowException(e);
  } catch (...) {
    ShowMessageBox(u"Unknown error", kCaption, TMessageIcon::Warning, TMessageButtons::OK);
  }
}

}  // namespace

void ShowMainLoopExceptions() {
  plat::MainLoop::Main().SetExceptionHandler([](std::exception_ptr error) {
    try {
      // Rethrowing turns the stored pointer into the current exception, which is what
      // ShowCurrentException needs. Errors from main-loop tasks thus look the same as those from
      // the form's handlers.
      std::rethrow_exception(error);
    } catch (...) {
      ShowCurrentException();
    }
  });
}

void TFRemoteServiceCPL::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    ShowCurrentException();
  }
}

// Overwrites hSCManager without closing it, so a caller that holds an open handle must close it
// first. After a failure the handle is 0 and ManagerErrorCode keeps the reason, which Timer1Timer
// shows.
void TFRemoteServiceCPL::OpenManager() {
  hSCManager = 0;
  plat::SC_HANDLE h = 0;
  const uint32_t e = plat::OpenSCManager(ComputerName, plat::SC_MANAGER_ALL_ACCESS, h);
  hSCManager = e == 0 ? h : 0;
  ManagerErrorCode = e == 0 ? 0 : e;
}

void TFRemoteServiceCPL::FormCreate() {
  OpenManager();
  setWindowTitle(windowTitle() + QStringLiteral(" ") + QStringLiteral("6.00"));
}

// Takes the height in pixels at 96 dpi and scales it by whole-number division: 265 at 120 dpi
// gives 331. The width is the scaled 491 or the stretched FClientWidth, whichever is larger, and
// the size is fixed, so the user cannot resize the window.
void TFRemoteServiceCPL::SetClientHeight(int unitsOf96) {
  const int h = unitsOf96 * logicalDpiY() / 96;
  setFixedSize(std::max(491 * logicalDpiX() / 96, FClientWidth), h);
}

// The design's widths are those of Tahoma 8 pt; another font (DejaVu Sans on a Debian desktop)
// is wider. Every horizontal position and width is stretched by the one factor that lets the
// widest text keep to its box: captions, labels, check boxes, the labels left of the number
// edits and the tabs.
void TFRemoteServiceCPL::FitWidthsToFont() {
  double factor = 1.0;
  // Keeps the largest ratio of wanted to available width: a text of 200 in a box of 160 raises the
  // factor to 1.25, and a later ratio of 1.1 leaves it there. Boxes without width are left out,
  // which also avoids a division by zero.
  auto need = [&factor](int wanted, int available) {
    if (available > 0 && wanted > available) factor = std::max(factor, static_cast<double>(wanted) / available);
  };
  const QList<QWidget*> all = findChildren<QWidget*>();
  for (QWidget* w : all) {
    if (auto* label = qobject_cast<QLabel*>(w)) {
      // (The labels of the number edits size themselves; their room is measured below.)
      if (!label->wordWrap() && !dynamic_cast<AL_Label*>(label)) need(label->sizeHint().width(), label->width());
    } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
      need(check->sizeHint().width(), check->width());
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      // The caption and a little room; the style's minimum width of a button is no text's need.
      need(button->fontMetrics().horizontalAdvance(button->text()) + 12, button->width());
    }
  }
  for (tQvLabeledEdit* e : {edPollingInterval, edPollingInterval2, edMaxParallelListings, edMaxParallelMD5s}) {
    // The room for such a label is everything left of its edit. The 3 is the gap Make leaves
    // before the control and the 8 a margin at the page's edge, so an edit at 330 has room for a
    // text of 319.
    if (QLabel* label = AL_AutoLabel::GetModelLabel(e, false)) need(label->sizeHint().width() + 3 + 8, e->x());
  }
  // The tabs side by side, without scroll arrows or cut captions.
  need(PageControl1->tabBar()->sizeHint().width(), PageControl1->width());
  if (factor <= 1.0) return;
  factor += 0.02;  // a little room, as the design has
  // Both edges are rounded, not the width, so controls that touched before still touch afterwards.
  // At 1.27 a box from 8 to 168 becomes 10 to 213, a width of 203. Vertical values stay as they
  // are.
  auto stretch = [factor](QWidget* w) {
    const int left = static_cast<int>(w->x() * factor + 0.5);
    const int right = static_cast<int>((w->x() + w->width()) * factor + 0.5);
    w->setGeometry(left, w->y(), right - left, w->height());
  };
  stretch(PageControl1);
  stretch(GroupBox1);
  // Only direct children are stretched, since the inner parts of a combo box or text edit are laid
  // out by their own parent. The pages themselves get their size from the tab widget.
  for (QWidget* page : {TabSheet1, TabSheet2, TabSheet3, static_cast<QWidget*>(GroupBox1)})
    for (QWidget* w : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (!dynamic_cast<AL_Label*>(w)) stretch(w);
  // The labels of the number edits follow their edits (the model first).
  for (tQvLabeledEdit* e : {edPollingInterval, edPollingInterval2, edMaxParallelListings, edMaxParallelMD5s})
    e->AutoLabel().Make();
  // Kept for later SetClientHeight calls, which would otherwise set the width back to the scaled
  // 491. At a factor of 1.27 it becomes 624.
  FClientWidth = static_cast<int>(491 * factor + 0.5);
}

// Only the program's own show fills the controls: the show that restoring the window from
// minimised sends (spontaneous) must keep the edits the user has not applied yet.
void TFRemoteServiceCPL::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) Guarded([this] { FormShow(); });
}

void TFRemoteServiceCPL::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The event is sent both when the window gains and when it loses activation; the second test
  // lets only the gain through.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) Guarded([this] { FormActivate(); });
}

// Loads the controls from the options now in memory and goes back to the first page and the small
// height. Edits not yet applied are overwritten, which is why btConnectClick calls it only after
// the new computer's options have been read.
void TFRemoteServiceCPL::FormShow() {
  for (QLabel* l : {lbAction1, lbAction2, lbAction3, lbAction4, lbLastSuccess}) l->clear();
  const TRemoteServiceOptions o = CurrentRemoteServiceOptions();
  edWatchFolders->setPlainText(Lines(o.WatchFolders).join(QLatin1Char('\n')));
  edChecksumFolders->setPlainText(Lines(o.WatchChecksumFolders).join(QLatin1Char('\n')));
  cbLogFile->setChecked(o.CreateLogFile);
  cbDetailed->setChecked(o.DetailedLogFile);
  edPollingInterval->setText(QString::number(o.PollingInterval));
  edPollingInterval2->setText(QString::number(o.PollingInterval));
  edMaxParallelListings->setText(QString::number(o.MaxParallelListings));
  edMaxParallelMD5s->setText(QString::number(o.MaxParallelMD5s));
  // The list runs opposite to the stored number: 3 is Normal at index 0 and 0 is Idle at index 3.
  // A value outside that range, such as 5 with index -2, shows as Normal. btApplyClick does the
  // reverse.
  const int index = 3 - o.ThreadPriority;
  cbThreadPriority->setCurrentIndex(index >= 0 && index < cbThreadPriority->count() ? index : 0);
  cbSubfolders->setChecked(o.CheckSubfolders);
  PageControl1->setCurrentIndex(0);
  SetClientHeight(265);
}

void TFRemoteServiceCPL::FormActivate() {
  Timer1Timer();
  // Timer1Timer has just run, so btInstall tells the present state: it is enabled only if the
  // manager is open, the service could not be opened and no other computer is named. The flag is
  // set before the click because a message box changes the activation and would lead back here.
  if (!gInstallOnActivationDone && !FArguments.empty() && FArguments[0] == "/INSTALL" && btInstall->isEnabled()) {
    gInstallOnActivationDone = true;
    btInstallClick();
  }
}

// Brings labels and buttons in line with the service's present state; it runs each second and at
// each activation. Without a service manager it shows the reason and returns early, leaving the
// buttons as they were.
void TFRemoteServiceCPL::Timer1Timer() {
  // Started service programs are reaped once they have ended.
  for (size_t i = FChildren.size(); i-- > 0;) {
    int code = 0;
    // Counting down keeps the indexes still to be visited valid when an entry is erased.
    if (plat::ReapChild(FChildren[i], code, 0)) FChildren.erase(FChildren.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (!hSCManager) {
    std::u16string text;
    lbServiceStatus->setText(ManagerErrorCode == plat::ERROR_ACCESS_DENIED
                                 ? QStringLiteral("Access denied. Please run as Administrator!")
                                 : Q(SysErrorText(u"", u"", false, text, false, ManagerErrorCode)));
    return;
  }
  plat::SC_HANDLE service = 0;
  bool opened = false, running = false, enlarge = false;
  const uint32_t openError = plat::OpenService(hSCManager, RemoteServiceName, plat::SERVICE_ALL_ACCESS, service);
  if (openError == 0) {
    opened = true;
    plat::ServiceStatus status;
    // Only the running state counts. A service that is still starting or stopping, or whose state
    // cannot be read, is treated as stopped until a later tick.
    running = plat::QueryServiceStatus(service, status) == 0 && status.currentState == plat::SERVICE_RUNNING;
  } else {
    service = 0;
    std::u16string text;
    plat::SetLastError(openError);
    lbServiceStatus->setText(Q(LastErrorTextEx(u"", u"", false, text, openError)));
  }
  if (running) {
    lbServiceStatus->setText(QStringLiteral("The Service is running."));
    if (!PipeClient1->Connected() && !PipeClient1->Connect(1000)) {
      // The error code is fetched directly after the failed Connect, before another call can
      // replace it.
      const uint32_t e = plat::GetLastError();
      std::u16string text;
      lbPipeStatus->setText(QStringLiteral("Error ") + Q(SysErrorText(u"", u"", true, text, false, e)) +
                            QStringLiteral(": ") + Q(PipeClient1->FullPipeName()));
    }
    if (PipeClient1->Connected())
      lbPipeStatus->setText(QStringLiteral("Communicating via Named Pipe: ") + Q(PipeClient1->FullPipeName()));
    // The window grows only once a record with a time has arrived, so a connected pipe that has
    // sent nothing yet leaves the status group out of view.
    enlarge = StatusRecord.LocalTime > 0;
  } else if (opened) {
    lbServiceStatus->setText(QStringLiteral("The Service is stopped."));
    PipeClient1->Disconnect(false);
    lbPipeStatus->setText(QStringLiteral("Named Pipe is closed."));
  }
  // Start needs a service that opened and is not running. Install needs one that could not be
  // opened, Uninstall one that Start would accept, and both need an empty ComputerName. Install
  // and Uninstall are thus never enabled together.
  btStart->setEnabled(opened && !running);
  btStop->setEnabled(running);
  btKick->setEnabled(running);
  btInstall->setEnabled(!opened && ComputerName.empty());
  btUnInstall->setEnabled(btStart->isEnabled() && ComputerName.empty());
  if (service) plat::CloseServiceHandle(service);
  if (enlarge) SetClientHeight(569);
}

void TFRemoteServiceCPL::btConnectClick() {
  const std::u16string name = U(edComputerName->text());
  // The computer's options are read first; only when that worked does the panel switch to it.
  // A failure leaves the computer, the options and the controls as they were.
  const TRemoteServiceOptions before = CurrentRemoteServiceOptions();
  try {
    LoadRemoteServiceOptions(name);
  } catch (...) {
    std::lock_guard<std::mutex> guard(RemoteServiceOptionsLock());
    // Puts back whatever the failed load may have changed. The rethrow leaves this block and
    // releases the lock, so Guarded shows its message box without holding it.
    RemoteServiceOptions = before;
    throw;
  }
  ComputerName = name;
  // The buttons of the last computer must not act while the panel names another one; the
  // next tick sets them for this one (when its manager can be opened).
  for (QPushButton* b : {btStart, btStop, btInstall, btUnInstall, btKick}) b->setEnabled(false);
  // The old connection is closed before the client gets the new server name, and the old manager
  // handle before OpenManager overwrites it. OpenManager reads ComputerName, so the name must
  // already be the new one here.
  PipeClient1->Disconnect(false);
  PipeClient1->SetServerName(ComputerName);
  if (hSCManager) plat::CloseServiceHandle(hSCManager);
  OpenManager();
  FormShow();
}

// Starts the service program with the install or uninstall switch and does not wait for it. The
// process id goes into FChildren so that Timer1Timer can reap it later, and the buttons follow at
// the tick that sees the changed service.
void TFRemoteServiceCPL::RunServiceSwitch(bool install) {
  int pid = 0;
  if (RunServiceProgram(FProgramPath, install, pid) != 0) {
    ESCWarning("Could not find KestrowanRemoteService.exe");
    return;
  }
  FLastChild = pid;
  FChildren.push_back(pid);
}

void TFRemoteServiceCPL::btInstallClick() { RunServiceSwitch(true); }
void TFRemoteServiceCPL::btUnInstallClick() { RunServiceSwitch(false); }

void TFRemoteServiceCPL::btStartClick() {
  // Disabled at once, so a second click cannot send another start; the next tick sets the button
  // by the state it finds.
  btStart->setEnabled(false);
  plat::SC_HANDLE service = 0;
  if (plat::OpenService(hSCManager, RemoteServiceName, plat::SERVICE_ALL_ACCESS, service) == 0) {
    plat::StartService(service);
    plat::CloseServiceHandle(service);
  }
}

void TFRemoteServiceCPL::btStopClick() {
  // With the timer stopped, no tick can enable btStop again while the stop is being sent. Starting
  // it anew also gives the service a full second before its state is read.
  Timer1.stop();
  btStop->setEnabled(false);
  plat::SC_HANDLE service = 0;
  if (plat::OpenService(hSCManager, RemoteServiceName, plat::SERVICE_ALL_ACCESS, service) == 0) {
    plat::ServiceStatus status;
    plat::ControlService(service, plat::SERVICE_CONTROL_STOP, status);
    plat::CloseServiceHandle(service);
  }
  Timer1.start();
}

void TFRemoteServiceCPL::btKickClick() {
  // 12 is the length of the text without its terminating zero.
  if (PipeClient1) PipeClient1->Write(kKickMessage, 12);
}

void TFRemoteServiceCPL::btApplyClick() {
  // Both pages show the same single option, so the second edit is brought in line with the one
  // that is read below.
  edPollingInterval2->setText(edPollingInterval->text());
  {
    // The lock covers only the copying from the controls; it is released before the options are
    // saved and the service is told.
    std::lock_guard<std::mutex> guard(RemoteServiceOptionsLock());
    TRemoteServiceOptions& o = RemoteServiceOptions;
    o.WatchFolders = CommaText(edWatchFolders);
    o.WatchChecksumFolders = CommaText(edChecksumFolders);
    o.CreateLogFile = cbLogFile->isChecked();
    o.DetailedLogFile = cbDetailed->isChecked();
    o.PollingInterval = IntegerTextOr(U(edPollingInterval->text()), 1);
    o.CheckSubfolders = cbSubfolders->isChecked();
    o.MaxParallelListings = IntegerTextOr(U(edMaxParallelListings->text()), 5);
    o.MaxParallelMD5s = IntegerTextOr(U(edMaxParallelMD5s->text()), 5);
    // Reverse of the mapping in FormShow: Normal at index 0 is stored as 3, Idle at index 3 as 0.
    o.ThreadPriority = 3 - cbThreadPriority->currentIndex();
  }
  SaveRemoteServiceOptions(ComputerName);
  SendServiceUpdateMsg();
}

void TFRemoteServiceCPL::btApply2Click() {
  // btApplyClick reads the interval from the first edit only, so a value typed on this page has to
  // be copied there first. Without this line it would be overwritten by the other page's value.
  edPollingInterval->setText(edPollingInterval2->text());
  btApplyClick();
}

// Starts telling the service about the saved options without blocking the window. If an update is
// already under way or no manager is open, nothing is sent, but the options have been saved by
// then.
void TFRemoteServiceCPL::SendServiceUpdateMsg() {
  if (Update.Busy() || !hSCManager) return;
  if (Update.Begin(hSCManager, NowMs()) != TServiceUpdate::State::Waiting) return;
  btApply->setEnabled(false);
  btApply2->setEnabled(false);
  // Qt stacks override cursors, so this call needs exactly one restore; UpdateStep does it at the
  // end of the update, or the destructor if the form goes first. Both Apply buttons stay disabled
  // for the same span.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  UpdateTimer.start();
}

void TFRemoteServiceCPL::UpdateStep() {
  // Each tick advances the update by one step. Any state other than Waiting is final: the timer
  // stops and cursor and buttons come back before the warning is shown, so the window is usable
  // again even if the message box stays open.
  const TServiceUpdate::State s = Update.Step(NowMs());
  if (s == TServiceUpdate::State::Waiting) return;
  UpdateTimer.stop();
  if (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
  btApply->setEnabled(true);
  btApply2->setEnabled(true);
  if (s == TServiceUpdate::State::TimedOut)
    ESCWarning("The service did not report the paused state in time; it reads the new settings when it is "
               "next started.");
}

// Maps rows 1 to 4 to their labels. Another number, 0 included, gives null, and ShowStatusRecord
// then changes no action label.
QLabel* TFRemoteServiceCPL::ActionLabel(int32_t row) const {
  switch (row) {
    case 1:
      return lbAction1;
    case 2:
      return lbAction2;
    case 3:
      return lbAction3;
    case 4:
      return lbAction4;
    default:
      return nullptr;
  }
}

QString TFRemoteServiceCPL::DateTimeText(double dateTime) {
  const QDateTime base(QDate(1899, 12, 30), QTime(0, 0));
  // The value counts days, so 0.5 becomes 43,200,000 milliseconds. The cast cuts toward zero;
  // adding half a millisecond with the value's own sign makes it round to the nearest one.
  const QDateTime t = base.addMSecs(static_cast<qint64>(dateTime * 86400000.0 + (dateTime >= 0 ? 0.5 : -0.5)));
  return QLocale().toString(t.date(), QLocale::ShortFormat) + QStringLiteral(" ") +
         t.time().toString(QStringLiteral("HH:mm:ss"));
}

QString TFRemoteServiceCPL::NowText() {
  const QDateTime now = QDateTime::currentDateTime();
  return QLocale().toString(now.date(), QLocale::ShortFormat) + QStringLiteral(" ") +
         now.time().toString(QStringLiteral("HH:mm:ss"));
}

// A record carries one action row, so the other three action labels keep the text of earlier
// records. A nonzero ErrorAddr puts the error in the place of the time line.
void TFRemoteServiceCPL::ShowStatusRecord() {
  GroupBox1->setTitle(QStringLiteral("Remote Status received at ") + NowText());
  if (QLabel* l = ActionLabel(StatusRecord.CurrentActionRow)) l->setText(Q(plat::AnsiToWide(StatusRecord.CurrentAction)));
  if (!StatusRecord.LastSuccess.empty())
    lbLastSuccess->setText(QStringLiteral("Last Action: ") + Q(plat::AnsiToWide(StatusRecord.LastSuccess)));
  else
    lbLastSuccess->clear();
  if (StatusRecord.ErrorAddr != 0)
    lbLocalTime->setText(QStringLiteral("Error Status: ") + Q(LongToHex(StatusRecord.ErrorAddr)) +
                         QStringLiteral(", ") + Q(plat::AnsiToWide(StatusRecord.LastError)));
  else
    lbLocalTime->setText(QStringLiteral("Local Time: ") + DateTimeText(StatusRecord.LocalTime) +
                         QStringLiteral(", running since: ") + DateTimeText(StatusRecord.RunningSince));
}

void TFRemoteServiceCPL::PipeClient1PipeMessage(TAnsiMemoryStream& stream) {
  SetClientHeight(569);
  // Sizes are unsigned, so a position past the end has to give 0 here; a plain subtraction would
  // wrap round to a huge number.
  auto remaining = [&stream]() -> size_t {
    return stream.GetSize() > stream.GetPosition() ? stream.GetSize() - stream.GetPosition() : 0;
  };
  // Records are shown only from a message of a whole number of them.
  while (remaining() > 0 && remaining() % StatusRecordSize == 0) {
    uint8_t bytes[StatusRecordSize];
    stream.Read(bytes, StatusRecordSize);
    tStatusRecord r;
    if (!tStatusRecord::Decode(bytes, StatusRecordSize, r)) break;
    // Records of one message are shown in turn, and the last stays in StatusRecord, where
    // Timer1Timer looks at its LocalTime. Two whole records show both; two records and one extra
    // byte show neither and are skipped below.
    StatusRecord = r;
    ShowStatusRecord();
  }
  if (remaining() > 0) {
    // Moving to the end marks the rest as consumed, so it is not taken for the start of a later
    // message.
    stream.SetPosition(stream.GetSize());
    GroupBox1->setTitle(QStringLiteral("Skipped invalid data at ") + NowText());
  }
}

void TFRemoteServiceCPL::PipeClient1PipeDisconnect() {
  // The old record is dropped so that Timer1Timer does not enlarge the window on the strength of a
  // connection that is gone. The labels keep their last text, and the title tells since when it is
  // out of date.
  StatusRecord = tStatusRecord{};
  GroupBox1->setTitle(QStringLiteral("Status: Disconnected at ") + NowText());
}

void TFRemoteServiceCPL::PipeClient1PipeError(int32_t errorCode) {
  GroupBox1->setTitle(QStringLiteral("Pipe Error: ") + QString::number(errorCode));
}

}  // namespace kw
