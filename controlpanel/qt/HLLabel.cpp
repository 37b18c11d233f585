/*
 * Builds a link from a scheme, the URL and, for mail, an encoded subject and body, and opens it on
 * a left click. The setters ignore an unchanged value and otherwise go through LinkChanged, which
 * refreshes the tooltip and, if asked, the caption from FullLink. The opener is one process-wide
 * function shared by the labels and guarded by a mutex.
 */
#include "controlpanel/qt/HLLabel.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <mutex>

namespace kw {
namespace {

std::mutex& OpenerLock() {
  static std::mutex lock;
  return lock;
}

THotLinkOpener& Opener() {
  static THotLinkOpener opener;
  return opener;
}

// The custom scheme is put in front of the URL as it stands, so it must bring its own colon and
// slashes.
QString Scheme(TUrlType type, const QString& custom) {
  switch (type) {
    case TUrlType::utCustom: return custom;
    case TUrlType::utFile: return QStringLiteral("file://");
    case TUrlType::utFtp: return QStringLiteral("ftp://");
    case TUrlType::utGopher: return QStringLiteral("gopher://");
    case TUrlType::utHttp: return QStringLiteral("http://");
    case TUrlType::utHttps: return QStringLiteral("https://");
    case TUrlType::utMail: return QStringLiteral("mailto:");
    case TUrlType::utNews: return QStringLiteral("news:");
    case TUrlType::utTelnet: return QStringLiteral("telnet:");
    case TUrlType::utWais: return QStringLiteral("wais:");
  }
  return {};
}

// The encoded bytes are plain ASCII, so the Latin-1 conversion loses nothing; a space becomes
// "%20".
QString Encoded(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

}  // namespace

THotLinkLabel::THotLinkLabel(QWidget* parent) : QLabel(parent) {
  // Plain text keeps a caption taken from the URL from being read as markup.
  setTextFormat(Qt::PlainText);
  setCursor(Qt::PointingHandCursor);
}

void THotLinkLabel::SetOpener(THotLinkOpener opener) {
  std::lock_guard<std::mutex> g(OpenerLock());
  Opener() = std::move(opener);
}

QString THotLinkLabel::FullLink() const {
  QString link = Scheme(FUrlType, FCustomUrlType) + FURL;
  if (FUrlType == TUrlType::utMail) {
    // Subject "Q&A" and body "Hi" give "?Subject=Q%26A&Body=Hi" after the URL.
    if (!FMailSubject.isEmpty()) link += QStringLiteral("?Subject=") + Encoded(FMailSubject);
    if (!FMailBody.isEmpty())
      link += (FMailSubject.isEmpty() ? QStringLiteral("?Body=") : QStringLiteral("&Body=")) + Encoded(FMailBody);
  }
  return link;
}

void THotLinkLabel::LinkChanged(bool syncCaption) {
  if (FShowURLHint) setToolTip(FullLink());
  if (syncCaption && FSynchronize) setText(FullLink());
}

void THotLinkLabel::SetURL(const QString& value) {
  if (FURL == value) return;
  FURL = value;
  LinkChanged(true);
}

void THotLinkLabel::SetURLType(TUrlType value) {
  if (FUrlType == value) return;
  FUrlType = value;
  LinkChanged(true);
}

void THotLinkLabel::SetCustomURLType(const QString& value) {
  if (FCustomUrlType == value) return;
  FCustomUrlType = value;
  LinkChanged(true);
}

void THotLinkLabel::SetMailSubject(const QString& value) {
  if (FMailSubject == value) return;
  FMailSubject = value;
  LinkChanged(false);
}

void THotLinkLabel::SetMailBody(const QString& value) {
  if (FMailBody == value) return;
  FMailBody = value;
  LinkChanged(false);
}

void THotLinkLabel::SetShowUrlHint(bool value) {
  if (FShowURLHint == value) return;
  FShowURLHint = value;
  // Switching off clears the tooltip only while it still equals the link, so a hint set by other
  // code stays.
  if (value)
    setToolTip(FullLink());
  else if (toolTip() == FullLink())
    setToolTip(QString());
  if (FSynchronize) setText(FullLink());
}

void THotLinkLabel::Click() {
  if (!FHover) return;
  if (!FURL.trimmed().isEmpty()) {
    // Tolerant parsing keeps the percent-encoded subject and body as they are.
    const QUrl url(FullLink(), QUrl::TolerantMode);
    THotLinkOpener opener;
    {
      // The opener is copied under the lock and called after it is released, so an opener may
      // itself call SetOpener without a deadlock.
      std::lock_guard<std::mutex> g(OpenerLock());
      opener = Opener();
    }
    if (opener)
      opener(url);
    else
      QDesktopServices::openUrl(url);
  }
  if (FOnClick) FOnClick();
}

void THotLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // Releasing the button outside the label cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Click();
}

}  // namespace kw
