// The console: the output driver on its screen, scrolling, the console window drawing it, the
// start-directory memory, and an exit that leaves the file behind standard error alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <cstdio>
#include <filesystem>
#include <string>

#include "controlpanel/Crt.h"
#include "controlpanel/Standard.h"
#include "controlpanel/qt/CrtWindow.h"
#include "platform/fs/CurrentFolder.h"
#include "tests/controlpanel/PanelTestSupport.h"

namespace kw {
namespace {

std::string Row(const TCrt& crt, int row, int from, int count) {
  std::string s;
  for (int c = from; c < from + count; ++c) s += static_cast<char>(crt.CharAt(c, row));
  return s;
}

TEST(Console, UmlautsBecomeDosCodes) {
  TCrt crt;
  crt.WindowCreated();
  crt.Write("Gr\xf6\xdf" "e \xc4\xd6\xdc\xe4\xfc");
  const unsigned char expected[] = {71, 114, 148, 225, 101, ' ', 142, 153, 154, 132, 129};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(crt.CharAt(i, 0), expected[i]) << i;
  EXPECT_EQ(crt.AttrAt(0, 0), 0x07);
  EXPECT_EQ(crt.CursorColumn(), 11);
}

TEST(Console, WithoutAWindowOutputIsDropped) {
  TCrt crt;
  crt.Write("hello\r\n");
  EXPECT_EQ(crt.CharAt(0, 0), 0);
  EXPECT_EQ(crt.CursorColumn(), 0);
  EXPECT_EQ(crt.CursorRow(), 0);
}

TEST(Console, ControlBytes) {
  TCrt crt;
  crt.WindowCreated();
  int beeps = 0;
  crt.OnBeep = [&] { ++beeps; };
  crt.Write("abc\bd\x01\x1b" "e\ax\rZ");
  EXPECT_EQ(Row(crt, 0, 0, 5), "Zbdex");
  EXPECT_EQ(beeps, 1);
  EXPECT_EQ(crt.CursorColumn(), 1);
  crt.Write("\b\b\b");  // never left of the window
  EXPECT_EQ(crt.CursorColumn(), 0);
  EXPECT_EQ(crt.CharAt(0, 0), ' ');
}

TEST(Console, LineFeedOnTheLastRowScrolls) {
  TCrt crt;
  crt.WindowCreated();
  for (int i = 0; i < TCrt::kRows; ++i) crt.Write(std::string(1, static_cast<char>('A' + i)) + "\n");
  EXPECT_EQ(crt.CursorRow(), TCrt::kRows - 1);
  EXPECT_EQ(crt.CharAt(0, 0), 'B');
  EXPECT_EQ(crt.CharAt(0, TCrt::kRows - 2), 'Y');
  EXPECT_EQ(crt.CharAt(0, TCrt::kRows - 1), ' ');
  // A full row wraps onto the next one.
  crt.Write(std::string(TCrt::kColumns, 'w') + "q");
  EXPECT_EQ(crt.CharAt(0, TCrt::kRows - 2), 'w');
  EXPECT_EQ(crt.CharAt(0, TCrt::kRows - 1), 'q');
}

TEST(Console, ScrollingStaysInsideTheTextWindow) {
  TCrt crt;
  crt.WindowCreated();
  crt.Write("outside");
  crt.TextAttr = 0x70;
  crt.SetWindow(11, 2, 20, 3);
  crt.Write("one\ntwo\nthree");
  EXPECT_EQ(Row(crt, 0, 0, 7), "outside");
  EXPECT_EQ(Row(crt, 1, 10, 3), "two");
  EXPECT_EQ(Row(crt, 2, 10, 5), "three");
  EXPECT_EQ(crt.AttrAt(15, 2), 0x70) << "the cleared row takes the current attribute";
  crt.SetWindow(0, 1, 81, 25);  // does not fit: ignored
  EXPECT_EQ(crt.CursorRow(), 1);
}

TEST(Console, WindowDrawsReversedCellsWhiteOnBlack) {
  kwcpl::App();
  TCrt crt;
  TCrtWindow window(crt);
  window.resize(window.sizeHint());
  window.show();
  crt.Write("ab");
  crt.TextAttr = 0x70;
  crt.Write("\xdb\xdb");
  const QImage image = window.grab().toImage();
  const QSize cell = window.CellSize();
  EXPECT_EQ(QColor(image.pixel(cell.width() * 3 - 1, cell.height() / 2)), QColor(Qt::black)) << "reversed cell";
  EXPECT_EQ(QColor(image.pixel(1, cell.height() * 3)), QColor(Qt::white)) << "plain cell";
}

TEST(Console, StartDirectoryIsRememberedAndRestored) {
  StandardInit();
  const std::u16string start = StandardStartDirectory();
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start, plat::GetCurrentFolder());
  StandardInit();  // a second start keeps the first
  EXPECT_EQ(StandardStartDirectory(), start);
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path("/");
  EXPECT_EQ(StandardExit(), 0u);
  EXPECT_EQ(std::filesystem::current_path(), here);
  // A folder that is not there is refused and changes nothing.
  EXPECT_NE(plat::SetCurrentFolder(u"\\kw-no-such-folder\\x"), 0u);
  EXPECT_EQ(std::filesystem::current_path(), here);
}

TEST(Console, ExitLeavesASmallStandardErrorFileInPlace) {
  char name[] = "/tmp/kw-crt-stderr-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "short\n", 6), 6);
  const int saved = dup(2);
  dup2(fd, 2);
  {
    TCrt crt;
    crt.WindowCreated();
    crt.Echo = true;
    crt.Write("echo");
  }
  StandardExit();
  dup2(saved, 2);
  close(saved);
  close(fd);
  struct stat st {};
  EXPECT_EQ(stat(name, &st), 0) << "the file behind standard error stays";
  EXPECT_EQ(st.st_size, 10);
  unlink(name);
}

}  // namespace
}  // namespace kw
