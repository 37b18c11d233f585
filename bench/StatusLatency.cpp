// Status record to label update: a pipe server in this process broadcasts a record every
// 200 ms, each carrying its send time; the control panel's form receives it through its pipe
// client and shows it. Prints the p50 and p99 from send to the label's new text. An outside
// client (bench/StatusLatency.sh) reads the same records from the same pipe meanwhile.
//   StatusLatency RECORDS
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "controlpanel/qt/ControlPanelForm.h"
#include "platform/qt/QtMainLoop.h"
#include "service/Pipes.h"
#include "service/RemoteServiceComm.h"

namespace {

long long NowNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 50;
  QApplication app(argc, argv);
  kw::plat::QtMainLoop loop;
  auto* server = new kw::TPipeServer;
  server->SetPipeName(u"KestrowanRemoteServiceCommPipe");
  server->SetActive(true);
  server->WaitUntilActive(3000);
  kw::TFRemoteServiceCPL form(u"\\nowhere\\KestrowanRemoteServiceCPL");
  form.Timer1.stop();
  form.show();
  if (!form.PipeClient1->Connect(1000)) {
    std::fprintf(stderr, "no pipe\n");
    return 1;
  }
  // Each message goes through the form's own handler; the label's text is read right after.
  std::vector<double> ms;
  form.PipeClient1->SetOnPipeMessage([&](void*, uint32_t, kw::TAnsiMemoryStream& stream) {
    form.PipeClient1PipeMessage(stream);
    ms.push_back((NowNs() - form.lbAction4->text().toLongLong()) / 1e6);
  });
  // Give the outside client its turn to connect.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  while (server->ClientCount() < 2 && std::chrono::steady_clock::now() < until)
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  std::thread sender([&] {
    for (int i = 0; i < records; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kw::tStatusRecord r;
      r.CurrentActionRow = 4;
      r.CurrentAction = std::to_string(NowNs());
      const auto bytes = r.Encode();
      server->Broadcast(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    QMetaObject::invokeMethod(qApp, [] { QApplication::quit(); }, Qt::QueuedConnection);
  });
  QApplication::exec();
  sender.join();
  form.PipeClient1->Disconnect(false);
  server->Free();
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return 1;
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * (ms.size() - 1) + 0.5))]; };
  std::printf("panel records %zu p50 %.3f p99 %.3f\n", ms.size(), pct(0.5), pct(0.99));
  return 0;
}
