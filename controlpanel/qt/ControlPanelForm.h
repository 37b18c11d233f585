// The control panel's main form: the state of the service on this or a named computer, its
// installation, start, stop and settings, and the status records that arrive over the pipe.
// Everything runs on the main thread; every handler is guarded, so no exception reaches Qt's
// loop.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controlpanel/PipeClient.h"
#include "controlpanel/ServiceControl.h"
#include "controlpanel/qt/QvLabeledEdit.h"
#include "platform/services/ServiceManager.h"
#include "service/RemoteServiceComm.h"

namespace kw {

class TFRemoteServiceCPL : public QWidget {
 public:
  // programPath: the panel's own file (Windows path; "" the running program's); arguments:
  // its command-line parameters.
  explicit TFRemoteServiceCPL(std::u16string programPath = {}, std::vector<std::string> arguments = {},
                              QWidget* parent = nullptr);
  ~TFRemoteServiceCPL() override;

  // Handlers (public so that tests can drive them as a user would).
  void FormCreate();
  void FormShow();
  void FormActivate();
  void Timer1Timer();
  void btConnectClick();
  void btInstallClick();
  void btUnInstallClick();
  void btStartClick();
  void btStopClick();
  void btKickClick();
  void btApplyClick();
  void btApply2Click();
  void SendServiceUpdateMsg();
  void PipeClient1PipeMessage(TAnsiMemoryStream& stream);
  void PipeClient1PipeDisconnect();
  void PipeClient1PipeError(int32_t errorCode);
  // Interval of the settings-change steps (1000 ms; tests take less).
  void SetUpdateStepInterval(int ms) { UpdateTimer.setInterval(ms); }
  bool UpdateBusy() const { return Update.Busy(); }
  TServiceUpdate::State UpdateState() const { return Update.Current(); }
  // The service program started by the last install or uninstall (0 when none).
  int LastChildPid() const { return FLastChild; }

  plat::SC_HANDLE hSCManager = 0;
  uint32_t ManagerErrorCode = 0;
  tStatusRecord StatusRecord;
  std::u16string ComputerName;

  QTabWidget* PageControl1;
  QWidget *TabSheet1, *TabSheet2, *TabSheet3;
  QLabel *Label1, *Label4, *Label3, *lbServiceStatus, *lbPipeStatus, *Label2, *Label5, *Label6;
  QLineEdit* edComputerName;
  QPushButton *btConnect, *btStart, *btStop, *btInstall, *btUnInstall, *Button1, *btKick, *btApply, *Button3,
      *btApply2, *Button2;
  QPlainTextEdit *edWatchFolders, *edChecksumFolders;
  QCheckBox *cbLogFile, *cbDetailed, *cbSubfolders;
  tQvLabeledEdit *edPollingInterval, *edPollingInterval2, *edMaxParallelListings, *edMaxParallelMD5s;
  QComboBox* cbThreadPriority;
  QGroupBox* GroupBox1;
  QLabel *lbLocalTime, *lbAction1, *lbAction2, *lbAction3, *lbAction4, *lbLastSuccess;
  QTimer Timer1;
  QTimer UpdateTimer;
  std::unique_ptr<TPipeClient> PipeClient1;

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void Guarded(const std::function<void()>& handler);
  void OpenManager();
  void SetClientHeight(int unitsOf96);
  void FitWidthsToFont();
  void ShowStatusRecord();
  void RunServiceSwitch(bool install);
  void UpdateStep();
  QLabel* ActionLabel(int32_t row) const;
  static QString DateTimeText(double dateTime);
  static QString NowText();

  std::u16string FProgramPath;
  std::vector<std::string> FArguments;
  TServiceUpdate Update;
  int FLastChild = 0;
  int FClientWidth = 491;  // 491 of the design, wider where the font in use needs it
  std::vector<int> FChildren;  // started service programs not yet reaped
};

// Shows a handler's exception as the class library's default report does: a message box.
void ShowException(const std::exception& error);
// What fails in a call of the main loop (a queued main-thread call among them) is shown the
// same way.
void ShowMainLoopExceptions();

}  // namespace kw
