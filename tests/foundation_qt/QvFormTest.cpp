// The base form's remembered position and the dialog button, offscreen.
#include "foundation/qt/QvForm.h"

#include <gtest/gtest.h>

#include "foundation/QvUtils.h"
#include "foundation/RtlRegistry.h"
#include "foundation/qt/QvButton.h"
#include "platform/text/Strings.h"
#include "tests/foundation_qt/QtTestSupport.h"
#include "tests/tools/TestSupport.h"

using namespace kw;

namespace {

// Checks that a form's position survives in the registry, that modal nesting is counted, and how a
// button's designed bounds map to its widget. The position travels from hide into the value "Pos"
// plus the object name, and from there into the next form of that name; Stored reads the registry
// directly, apart from the form's own loading.
struct Form : ::testing::Test {
  kwtest::ScratchRoot root;
  void SetUp() override {
    kwqt::App();
    SetRegistryRootKey(plat::HKEY_LOCAL_MACHINE);
    SetRegistryKey(u"Software\\Kestrowan");
  }
  static std::u16string Stored(std::u16string_view name) {
    TRegistry reg;
    reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
    if (!reg.OpenKeyReadOnly(u"Software\\Kestrowan")) return u"<none>";
    return reg.ReadString(name);
  }
};

// A plain form of the family.
struct TTestForm : tQvForm {
  TTestForm() {
    setObjectName(QStringLiteral("FTest"));
    DialogBorder = false;
    // Comes last because the object name, set above, is part of the name of the stored value.
    FormCreated();
  }
};

TEST_F(Form, ThePositionIsSavedOnHideAndAppliedOnShow) {
  {
    TTestForm form;
    form.setGeometry(100, 50, 640, 480);
    form.show();
    // Set again because showing may itself place the form.
    form.setGeometry(100, 50, 640, 480);
    form.hide();
  }
  // Four fields of five characters, then "0 ": 22 characters in all.
  EXPECT_EQ(Stored(u"PosFTest"), u"  100   50  640  4800 ");
  WriteSetting(u"PosFTest", u"  120   70  500  3000 ", RegistrySectionMarker);
  {
    TTestForm form;
    EXPECT_TRUE(form.LoadedPosition);
    form.show();
    EXPECT_EQ(form.geometry(), QRect(120, 70, 500, 300));
    EXPECT_FALSE(form.grab().isNull());
    // Keeps the form from writing its position back when it goes away.
    form.AutoSavePosition = false;
  }
  // A remembered text of 21 characters is dropped: the form is centred.
  WriteSetting(u"PosFTest", u"  120   70  500  3000", RegistrySectionMarker);
  TTestForm centred;
  EXPECT_TRUE(centred.PosString.empty());
  const TDesktopArea d = tQvForm::Desktop();
  // The form is never shown here, so centring must already happen during construction.
  EXPECT_EQ(centred.x(), d.Left + (d.Width - centred.width()) / 2);
  centred.AutoSavePosition = false;
}

TEST_F(Form, ModalLevelAndModifiedEdits) {
  TTestForm form;
  form.AutoSavePosition = false;
  int levelInside = -1;
  // Fires inside the loop that ShowModal starts; a level still at -1 would mean it never ran.
  QTimer::singleShot(0, [&] {
    levelInside = ModalLevel();
    form.done(3);
  });
  EXPECT_EQ(form.ShowModal(), 3);
  EXPECT_EQ(levelInside, 1);
  EXPECT_EQ(ModalLevel(), 0);
  EXPECT_FALSE(form.Modified());
}

TEST(QvButton, DesignedBoundsAndTheWidget) {
  kwqt::App();
  QWidget parent;
  TQvButton button(&parent);
  button.SetLeft(10);
  button.SetTop(20);
  button.SetWidth(75);
  button.SetHeight(25);
  // The widget reaches one pixel beyond the design on each side: 10 - 1 = 9 and 75 + 2 = 77. The
  // getters below must give back the designed numbers.
  EXPECT_EQ(button.geometry(), QRect(9, 19, 77, 27));  // pixels 9 to 85
  EXPECT_EQ(button.geometry().right(), 85);
  EXPECT_EQ(button.Left(), 10);
  EXPECT_EQ(button.Width(), 75);
  EXPECT_EQ(button.Top(), 20);
  EXPECT_EQ(button.Height(), 25);
}

}  // namespace
