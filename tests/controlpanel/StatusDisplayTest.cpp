// The main form's status display fed with records that Python's struct built from the wire
// format: whole multiples of the record size, rows, texts in code page 1252, error records,
// and messages of a wrong length.
#include <gtest/gtest.h>

#include "controlpanel/qt/ControlPanelForm.h"
#include "tests/controlpanel/PanelTestSupport.h"
#include "tests/tools/TestSupport.h"

namespace kw {
namespace {

// Gets one packed record per spec from the Python script, which prints the bytes as hex. A spec
// has five fields between colons: row, action, success text, error code and error text, so
// "1:failed::BEEF:boom" is row 1 with no success text. The one-line program drops the first
// argument, which makes the script's path argv[0] and leaves the specs behind it.
std::string Records(const std::vector<std::string>& specs) {
  std::vector<std::string> args = {kwtest::TestSourceDir() + "/controlpanel/status_records.py"};
  args.insert(args.end(), specs.begin(), specs.end());
  std::string code = "import runpy,sys; sys.argv=sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')";
  const auto r = kwtest::RunPython(code, args);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const auto bytes = kwtest::Unhex(r.output);
  return std::string(bytes.begin(), bytes.end());
}

class StatusDisplay : public ::testing::Test {
 protected:
  // Calls the form's message handler directly, with no pipe behind it. The stream is put back to
  // its start so that the handler gets the whole message.
  void Feed(const std::string& bytes) {
    TAnsiMemoryStream stream{std::string(bytes)};
    stream.SetPosition(0);
    form_->PipeClient1PipeMessage(stream);
  }
  std::string Text(QLabel* l) const { return l->text().toStdString(); }
  kwcpl::AppFirst app_;
  kwtest::ScratchRoot root_;
  // Declared last: app_ and root_ exist before the form is built and outlive it, as members are
  // destroyed in reverse order.
  std::unique_ptr<TFRemoteServiceCPL> form_ = std::make_unique<TFRemoteServiceCPL>(u"\\nowhere\\KestrowanRemoteServiceCPL");
};

TEST_F(StatusDisplay, TwoRecordsInOneMessageShowTheSecondLast) {
  const std::string two = Records({"2:Unpacking a.zip:first::", "2:Unpacking b.zip:done \xC3\xBC::"});
  // One record takes 796 bytes, so two make 1592.
  ASSERT_EQ(two.size(), 1592u);
  Feed(two);
  EXPECT_EQ(Text(form_->lbAction2), "Unpacking b.zip");
  EXPECT_EQ(Text(form_->lbLastSuccess), "Last Action: done \xC3\xBC");
  EXPECT_EQ(form_->StatusRecord.CurrentAction, "Unpacking b.zip");
  EXPECT_TRUE(form_->GroupBox1->title().startsWith(QStringLiteral("Remote Status received at ")));
  // 45000.5 is 2023-03-15 12:00, 45000.25 six hours earlier.
  const std::string time = Text(form_->lbLocalTime);
  EXPECT_EQ(time.rfind("Local Time: ", 0), 0u) << time;
  EXPECT_NE(time.find("12:00:00, running since: "), std::string::npos) << time;
  EXPECT_NE(time.find("06:00:00"), std::string::npos) << time;
  // The height follows the screen: 569 at 96 dpi, 853 at 144 dpi after the integer division.
  EXPECT_EQ(form_->height(), 569 * form_->logicalDpiY() / 96);
}

TEST_F(StatusDisplay, RowsOutsideOneToFourChangeNoActionLabel) {
  Feed(Records({"1:life:s1::", "3:folders:s3::", "4:request:s4::"}));
  for (const char* spec : {"0:zero:kept::", "5:five:::"}) {
    // Emptied first, so the title checked below must come from this record and not from an earlier
    // one.
    form_->GroupBox1->setTitle(QString());
    Feed(Records({spec}));
    EXPECT_EQ(Text(form_->lbAction1), "life");
    EXPECT_EQ(Text(form_->lbAction3), "folders");
    EXPECT_EQ(Text(form_->lbAction4), "request");
    EXPECT_TRUE(form_->GroupBox1->title().startsWith(QStringLiteral("Remote Status received at ")));
  }
  EXPECT_EQ(Text(form_->lbLastSuccess), "");  // the last record had none: cleared
}

TEST_F(StatusDisplay, ErrorRecordsShowAddressAndText) {
  Feed(Records({"1:failed::BEEF:boom"}));
  EXPECT_EQ(Text(form_->lbLocalTime), "Error Status: 0000BEEF, boom");
}

TEST_F(StatusDisplay, WrongLengthsAreSkippedAndTheLastGoodRecordStays) {
  Feed(Records({"4:good:ok::"}));
  // 800 and 1593 bytes begin with one and two whole records, yet none of them may be shown; 795 is
  // one byte short of a record.
  for (size_t size : {800u, 795u, 1u, 1593u}) {
    std::string bytes = Records({"4:bad:bad::", "4:bad:bad::"});
    bytes.resize(size, '\0');
    Feed(bytes);
    EXPECT_TRUE(form_->GroupBox1->title().startsWith(QStringLiteral("Skipped invalid data at "))) << size;
    EXPECT_EQ(Text(form_->lbAction4), "good") << size;
    EXPECT_EQ(Text(form_->lbLastSuccess), "Last Action: ok") << size;
  }
  // A good record again: no skipped-data report.
  Feed(Records({"4:fine:ok::"}));
  EXPECT_TRUE(form_->GroupBox1->title().startsWith(QStringLiteral("Remote Status received at ")));
}

TEST_F(StatusDisplay, DisconnectClearsTheRecordAndErrorsShowTheirCode) {
  Feed(Records({"4:good:ok::"}));
  form_->PipeClient1PipeDisconnect();
  // A local time of 0 marks the record as cleared.
  EXPECT_EQ(form_->StatusRecord.LocalTime, 0);
  EXPECT_TRUE(form_->GroupBox1->title().startsWith(QStringLiteral("Status: Disconnected at ")));
  form_->PipeClient1PipeError(109);
  EXPECT_EQ(form_->GroupBox1->title(), QStringLiteral("Pipe Error: 109"));
}

}  // namespace
}  // namespace kw
