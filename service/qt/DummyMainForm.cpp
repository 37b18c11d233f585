/*
 * Puts the debug window on screen: builds a widget with buttons and labels, passes clicks to the
 * window's handlers, and shows the captions, texts and enabled states the window sends. The
 * constructor reads the label captions from the window and the click handlers keep a plain pointer
 * to it, so the window must exist before the form and outlast its clicks.
 */
#include "service/qt/DummyMainForm.h"

#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace kw {

namespace {

constexpr int kLabels = 8;  // Label1 .. Label7, ConfigLabel

QString ToQ(std::u16string_view s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }

class TDummyMainForm final : public TDummyMainView {
 public:
  explicit TDummyMainForm(TFDummyMain& window) : form_(std::make_unique<QWidget>()) {
    form_->resize(872, 377);
    form_->setFont(QFont(QStringLiteral("Tahoma"), 8));
    button1_ = new QPushButton(QStringLiteral("Start Action"), form_.get());
    button1_->setGeometry(16, 16, 120, 25);
    quit_ = new QPushButton(QStringLiteral("Stop Action"), form_.get());
    quit_->setGeometry(144, 16, 120, 25);
    button2_ = new QPushButton(QStringLiteral("Quit"), form_.get());
    button2_->setGeometry(272, 16, 120, 25);
    button3_ = new QPushButton(QStringLiteral("Allocate Memory"), form_.get());
    button3_->setGeometry(400, 16, 120, 25);
    // TDebugLabel values count from 1, the array from 0. The last label starts at 56 + 36 * 7 =
    // 308 and ends at 340, inside the form's height of 377.
    for (int i = 0; i < kLabels; ++i) {
      label_[i] = new QLabel(ToQ(window.LabelCaption(static_cast<TDebugLabel>(i + 1))), form_.get());
      label_[i]->setGeometry(16, 56 + 36 * i, i == 0 ? 200 : 832, 32);
      label_[i]->setWordWrap(false);
    }
    TFDummyMain* w = &window;
    QObject::connect(button1_, &QPushButton::clicked, [w] { w->Button1Click(); });
    QObject::connect(quit_, &QPushButton::clicked, [w] { w->QuitClick(); });
    QObject::connect(button2_, &QPushButton::clicked, [w] { w->Button2Click(); });
    QObject::connect(button3_, &QPushButton::clicked, [w] { w->Button3Click(); });
  }

  void SetCaption(std::u16string_view caption) override { form_->setWindowTitle(ToQ(caption)); }
  // The member names differ from the captions: quit_ is "Stop Action" and button2_ is "Quit".
  // button3_ is not switched here.
  void SetButtons(bool start, bool stop, bool quit) override {
    button1_->setEnabled(start);
    quit_->setEnabled(stop);
    button2_->setEnabled(quit);
  }
  void SetLabel(TDebugLabel label, std::u16string_view text) override {
    // A label value outside 1 to 8 is ignored.
    const int i = static_cast<int>(label) - 1;
    if (i >= 0 && i < kLabels) label_[i]->setText(ToQ(text));
  }
  void Show() override { form_->show(); }
  void Close() override { form_->close(); }
  void ShowError(std::u16string_view caption, std::u16string_view text) override {
    // show() does not wait for the answer, so the box lives on the heap and deletes itself when
    // closed.
    auto* box = new QMessageBox(QMessageBox::Critical, ToQ(caption), ToQ(text), QMessageBox::Ok, form_.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
  }

  QWidget* Widget() const { return form_.get(); }

 private:
  std::unique_ptr<QWidget> form_;
  // Owned by form_ as their Qt parent, so these pointers are not deleted here.
  QPushButton* button1_ = nullptr;
  QPushButton* quit_ = nullptr;
  QPushButton* button2_ = nullptr;
  QPushButton* button3_ = nullptr;
  QLabel* label_[kLabels] = {};
};

}  // namespace

std::unique_ptr<TDummyMainView> MakeDummyMainForm(TFDummyMain& window) {
  return std::make_unique<TDummyMainForm>(window);
}

QWidget* DummyMainWidget(const TFDummyMain& window) {
  // A missing view or one of another class gives a null pointer from the cast.
  const auto* form = dynamic_cast<const TDummyMainForm*>(window.View());
  return form ? form->Widget() : nullptr;
}

}  // namespace kw
