/*
 * Decides whether a name or path fits a selection mask, finds substrings, and takes Internet
 * addresses apart. Both mask functions hand a mask known to hold a path delimiter to
 * MatchesPathMask when a full path is given, and otherwise test the bare name. URLPathPart builds
 * on SplitURL, which has SplitScheme take the scheme off before it looks for credentials, host and
 * path. The two position searches share one value per thread, so a later search overwrites the
 * earlier result.
 */
#include "service/SyncUtils.h"

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvAnsiStrings.h"
#include "foundation/QvUtils.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

thread_local int32_t tLastPosS = 0;

bool HasPathDelimiter(std::u16string_view s) { return s.find_first_of(u"\\/") != std::u16string_view::npos; }

}  // namespace

bool MatchesPathMask(std::u16string_view Mask, std::u16string_view FullPath) {
  std::u16string mask(Mask), path(FullPath);
  for (auto& c : mask)
    if (c == u'/') c = u'\\';
  for (auto& c : path)
    if (c == u'/') c = u'\\';
  // Skips the common start. Mask "\docs\*.txt" against "\Docs\a.txt" agrees for 6 characters,
  // which leaves "*.txt" to be matched against "a.txt".
  size_t i = 0;
  while (i < mask.size() && i < path.size() && plat::UpperCaseAZ(mask[i]) == plat::UpperCaseAZ(path[i])) ++i;
  const std::u16string_view maskRest = std::u16string_view(mask).substr(i);
  const std::u16string_view pathRest = std::u16string_view(path).substr(i);
  // Has to come before the next test, which calls front() on the path's rest and needs it
  // non-empty.
  if (maskRest.empty() && pathRest.empty()) return true;
  // The mask names a folder above the item.
  if (maskRest.empty() && pathRest.front() == u'\\') return true;
  return MatchesMaskW(pathRest, maskRest);
}

bool MatchesMaskString(std::u16string_view Name, std::u16string_view FullPath, std::u16string_view MaskText,
                       std::u16string_view DefaultMask) {
  std::u16string text = TrimBlanks(MaskText);
  // If the default is empty too, the loop below does not run and the answer is false.
  if (text.empty()) text = std::u16string(DefaultMask);
  // A view into text, so text must stay unchanged while the loop runs.
  std::u16string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(u";\r");
    std::u16string piece = TrimBlanks(rest.substr(0, end));
    rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
    // Besides skipping ";;", this guards piece.front() further down.
    if (piece.empty()) continue;
    // Pieces are judged from left to right, so in "*.txt;(none);*.doc" a name ending in .doc is
    // refused before its own mask is reached.
    if (piece == u"(all)" || piece == u"(alle)") return true;
    if (piece == u"(none)" || piece == u"(keine)") return false;
    if (HasPathDelimiter(piece) && !FullPath.empty()) {
      if (MatchesPathMask(piece, FullPath)) return true;
      // A path mask that fails is not tried against the bare name.
      continue;
    }
    // ".txt" becomes "*.txt", while ".t?t" already has a wildcard and stays as it is.
    if (piece.front() == u'.' && piece.find_first_of(u"?*") == std::u16string::npos) piece.insert(0, 1, u'*');
    if (MatchesMaskW(Name, piece)) return true;
  }
  return false;
}

bool MatchesMaskList(std::u16string_view Name, std::u16string_view FullPath, const TMaskList* MaskList,
                     bool DefaultIfEmpty, bool* UserBool) {
  // Cleared before the early return, so the caller gets a defined value without a match or a list
  // as well.
  if (UserBool) *UserBool = false;
  if (!MaskList || MaskList->empty()) return DefaultIfEmpty;
  for (const TMaskListItem& item : *MaskList) {
    const TMaskObject* m = item.Mask.get();
    bool hit;
    if (m && m->HasPathDelim && !FullPath.empty())
      hit = MatchesPathMask(item.Text, FullPath);
    else if (m)
      hit = m->Matches(Name);
    else
      hit = MatchesMaskW(Name, item.Text);  // not compiled: the same answer, compiled per call
    if (hit) {
      if (UserBool) *UserBool = m && m->UserBool;
      return true;
    }
  }
  return false;
}

std::u16string CleanedPath(std::u16string_view path) {
  std::u16string r;
  CleanPath(path, u'\\', r);
  return r;
}

int32_t PosS(std::u16string_view sub, std::u16string_view s) {
  const size_t p = s.find(sub);
  tLastPosS = p == std::u16string_view::npos ? 0 : static_cast<int32_t>(p + 1);
  return tLastPosS;
}

int32_t LastPosS(std::u16string_view sub, std::u16string_view s) {
  // rfind would put an empty sub at the end, giving 4 for "abc" instead of the promised 1.
  if (sub.empty()) {
    tLastPosS = 1;
    return tLastPosS;
  }
  const size_t p = s.rfind(sub);
  tLastPosS = p == std::u16string_view::npos ? 0 : static_cast<int32_t>(p + 1);
  return tLastPosS;
}

// The reference lets the caller overwrite the value; it belongs to the calling thread and ends
// with it.
int32_t& LastPosSResult() { return tLastPosS; }

void SplitScheme(std::u16string_view URL, std::u16string& Scheme, std::u16string& Rest, bool IsHTTP, bool IsS3,
                 bool IsSFTP, bool IsGDocs, bool IsAzure, bool IsRsync) {
  // Only a default: the first flag set wins, and a scheme found in the URL replaces it below.
  if (IsHTTP)
    Scheme = u"http://";
  else if (IsS3)
    Scheme = u"S3://";
  else if (IsSFTP)
    Scheme = u"sftp://";
  else if (IsGDocs)
    Scheme = u"GDOCS://";
  else if (IsAzure)
    Scheme = u"AZ://";
  else if (IsRsync)
    Scheme = u"rsync://";
  else
    Scheme = u"ftp://";
  const size_t p = URL.find(u"://");
  if (p == std::u16string_view::npos) {
    Rest = std::u16string(URL);
    return;
  }
  Scheme = TrimBlanks(URL.substr(0, p + 3));
  Rest = TrimBlanks(URL.substr(p + 3));
}

void SplitURL(std::u16string_view URL, bool LeadingSlash, std::u16string& Scheme, std::u16string& Host,
              std::u16string& Path, std::u16string& User, std::u16string& Password) {
  // URL is a view, so it must not point into any of these four strings, which are emptied before
  // it is read.
  Scheme.clear();
  Host.clear();
  User.clear();
  Password.clear();
  if (URL.empty() || URL.front() == u'/' || URL.find(u"://") == std::u16string_view::npos) {
    Path = std::u16string(URL);
    return;
  }
  std::u16string rest;
  // The flags can all be false, since "://" is known to be there and the default gets replaced.
  SplitScheme(URL, Scheme, rest, false, false, false, false, false, false);

  // Credentials end at the marker, else at the last "@" unless that lies inside the path.
  size_t credEnd = rest.find(CredentialsMarker);
  size_t markerLength = CredentialsMarker.size();
  if (credEnd == std::u16string::npos) {
    const size_t at = rest.rfind(u'@');
    const size_t slash = rest.find(u'/');
    if (at != std::u16string::npos && (slash == std::u16string::npos || at < slash)) {
      credEnd = at;
      markerLength = 1;
    }
  }
  if (credEnd != std::u16string::npos) {
    const std::u16string_view cred = std::u16string_view(rest).substr(0, credEnd);
    // The first colon divides, so a password may contain more of them: "me:a:b" gives user "me"
    // and password "a:b".
    const size_t colon = cred.find(u':');
    if (colon == std::u16string_view::npos) {
      User = std::u16string(cred);
    } else {
      User = std::u16string(cred.substr(0, colon));
      Password = std::u16string(cred.substr(colon + 1));
    }
    // cred looks into rest, so the erase has to wait until User and Password hold their copies.
    rest.erase(0, credEnd + markerLength);
  }

  // These addresses have no host; everything behind the credentials is the path.
  if (UpperCaseW(Scheme) == u"GDOCS://") {
    Host.clear();
    Path = rest;
  } else {
    const size_t slash = rest.find(u'/');
    if (slash == std::u16string::npos) {
      Host = rest;
      Path.clear();
    } else {
      Host = rest.substr(0, slash);
      // The dividing slash is dropped: "host/a/b" gives "host" and "a/b". LeadingSlash puts it
      // back below.
      Path = rest.substr(slash + 1);
    }
  }
  for (auto& c : Path)
    if (c == u'\\') c = u'/';
  if (LeadingSlash && (Path.empty() || Path.front() != u'/')) Path.insert(0, 1, u'/');
}

void URLPathPart(std::u16string_view URL, std::u16string& Result) {
  if (!IsInternetPath(URL)) {
    CleanPath(URL, u'/', Result);
    return;
  }
  std::u16string scheme, host, path, user, password;
  SplitURL(URL, false, scheme, host, path, user, password);
  CleanPath(path, u'/', Result);
  if (Result.empty() || Result.front() != u'/') Result.insert(0, 1, u'/');
}

const std::u16string& SyncUserProfile() {
  static const std::u16string value = GetEnvVar(u"USERPROFILE");
  return value;
}

const std::u16string& SyncUserName() {
  static const std::u16string value = GetEnvVar(u"USERNAME");
  return value;
}

TSyncUtilsValues& SyncUtilsValues() {
  static TSyncUtilsValues values;
  return values;
}

}  // namespace kw
