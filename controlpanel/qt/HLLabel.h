// A label that opens its link when clicked: web, file and news links and mail links with a
// subject and a body. The link goes to a replaceable opener (the desktop's URL opener by default),
// never to a shell.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QUrl>
#include <functional>

namespace kw {

enum class TUrlType { utCustom, utFile, utFtp, utGopher, utHttp, utHttps, utMail, utNews, utTelnet, utWais };

// Opens a link; answers whether it was opened.
using THotLinkOpener = std::function<bool(const QUrl&)>;

class THotLinkLabel : public QLabel {
 public:
  explicit THotLinkLabel(QWidget* parent = nullptr);

  // The opener of every hot-link label; an empty one restores the desktop's URL opener.
  static void SetOpener(THotLinkOpener opener);

  QColor HotLinkColor() const { return FHotLinkColor; }
  void SetHotLinkColor(const QColor& value) { FHotLinkColor = value; }
  QColor ColorMerge() const { return FColorMerge; }
  void SetColorMerge(const QColor& value) { FColorMerge = value; }
  bool Hover() const { return FHover; }
  void SetHover(bool value) { FHover = value; }
  bool LinkUnderlined() const { return FLinkUnderlined; }
  void SetLinkUnderlined(bool value) { FLinkUnderlined = value; }
  bool Synchronize() const { return FSynchronize; }
  void SetSynchronize(bool value) { FSynchronize = value; }

  const QString& URL() const { return FURL; }
  void SetURL(const QString& value);
  TUrlType URLType() const { return FUrlType; }
  void SetURLType(TUrlType value);
  const QString& CustomURLType() const { return FCustomUrlType; }
  void SetCustomURLType(const QString& value);
  const QString& MailSubject() const { return FMailSubject; }
  void SetMailSubject(const QString& value);
  const QString& MailBody() const { return FMailBody; }
  void SetMailBody(const QString& value);
  bool ShowUrlHint() const { return FShowURLHint; }
  void SetShowUrlHint(bool value);

  void SetOnClick(std::function<void()> handler) { FOnClick = std::move(handler); }
  QString Hint() const { return toolTip(); }

  // The scheme of the link type followed by the URL; a mail link's subject and body are
  // percent-encoded, so that their "&", "#" and "?" stay text and add no fields; a body without a
  // subject opens the query itself.
  QString FullLink() const;
  // What a mouse click does.
  virtual void Click();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void LinkChanged(bool syncCaption);

  bool FShowURLHint = false;
  QString FMailBody;
  QString FMailSubject;
  QColor FHotLinkColor{0, 0, 255};
  QColor FColorMerge;
  bool FHover = true;
  bool FLinkUnderlined = true;
  QString FURL;
  TUrlType FUrlType = TUrlType::utCustom;
  QString FCustomUrlType;
  bool FSynchronize = false;
  std::function<void()> FOnClick;
};

}  // namespace kw
