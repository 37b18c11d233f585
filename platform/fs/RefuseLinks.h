// Resolution beneath a folder that follows no symbolic link at all, for targets that outside
// input names (a link planted in a synced folder must not redirect a later package).
#pragma once

namespace kw::plat {

// While one lives on a thread, every resolution of that thread beneath a folder
// (BeneathFolder::ResolveParent / ResolveTarget, and what builds on them) treats a link on
// the way as LinkRule::Refuse does: it fails with 5. A file opened by path for data
// (File::Open) is not followed either when its last name is a link, and is kept only when the
// opened descriptor is a plain file or a folder (else 5). Scopes nest.
class RefuseLinksScope {
 public:
  RefuseLinksScope();
  ~RefuseLinksScope();
  RefuseLinksScope(const RefuseLinksScope&) = delete;
  RefuseLinksScope& operator=(const RefuseLinksScope&) = delete;
};

bool RefusingLinks();

}  // namespace kw::plat
