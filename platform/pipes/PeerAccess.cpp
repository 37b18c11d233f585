/*
 * Decides whether the process at the other end of a socket may use a pipe. Root and the process's
 * own user pass at once; others need the admin group as their primary or a supplementary group,
 * and a failed lookup ends in refusal. PeerIsAdmitted takes the groups from the kernel and turns
 * to the user database only when the kernel does not support the query.
 */
#include "platform/pipes/PeerAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kw::plat {

bool PeerCredentials(int fd, uint32_t& pid, uint32_t& uid, uint32_t& gid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  pid = static_cast<uint32_t>(cred.pid);
  uid = cred.uid;
  gid = cred.gid;
  return true;
}

bool GroupIdOf(const std::string& name, uint32_t& gid) {
  if (name.empty()) return false;
  std::vector<char> buffer(16384);
  group gr{};
  group* found = nullptr;
  // ERANGE means the buffer is too small; it doubles from 16 KiB up to 1 MiB, after which the
  // group counts as not found.
  while (::getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found) return false;
  gid = found->gr_gid;
  return true;
}

bool GroupsOfUser(uint32_t uid, std::vector<uint32_t>& groups) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found) return false;
  std::vector<gid_t> list(64);
  int count = static_cast<int>(list.size());
  // When the list is too short, count comes back as the number needed: for 100 groups the second
  // call has room for 100.
  if (::getgrouplist(found->pw_name, found->pw_gid, list.data(), &count) < 0) {
    list.resize(static_cast<size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, list.data(), &count) < 0) return false;
  }
  groups.assign(list.begin(), list.begin() + count);
  return true;
}

namespace {

bool Trusted(uint32_t uid) { return uid == 0 || uid == ::geteuid(); }

}  // namespace

bool UserAdmitted(uint32_t uid, uint32_t gid, const std::string& adminGroup) {
  if (Trusted(uid)) return true;
  uint32_t admin = 0;
  if (!GroupIdOf(adminGroup, admin)) return false;
  if (gid == admin) return true;
  std::vector<uint32_t> groups;
  return GroupsOfUser(uid, groups) && std::find(groups.begin(), groups.end(), admin) != groups.end();
}

// Judges by the groups passed in, those the process really holds, where UserAdmitted looks up the
// user's groups in the database.
bool CredentialsAdmitted(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups,
                         const std::string& adminGroup) {
  if (Trusted(uid)) return true;
  uint32_t admin = 0;
  if (!GroupIdOf(adminGroup, admin)) return false;
  return gid == admin || std::find(groups.begin(), groups.end(), admin) != groups.end();
}

bool PeerIsAdmitted(int fd, const std::string& adminGroup) {
  uint32_t pid = 0, uid = 0, gid = 0;
  if (!PeerCredentials(fd, pid, uid, gid)) return false;
  if (Trusted(uid)) return true;
  std::vector<gid_t> groups(256);
  socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) {
    if (errno == ENOPROTOOPT) return UserAdmitted(uid, gid, adminGroup);  // the kernel cannot say
    // ERANGE leaves the needed size in len, in bytes.
    if (errno != ERANGE || len == 0) return false;
    // For 300 groups len is 1200, which makes room for 301.
    groups.resize(len / sizeof(gid_t) + 1);
    len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) return false;
  }
  // len now holds the bytes written, so this drops the unused entries, whose zeros would otherwise
  // pass for group 0.
  groups.resize(len / sizeof(gid_t));
  return CredentialsAdmitted(uid, gid, std::vector<uint32_t>(groups.begin(), groups.end()), adminGroup);
}

}  // namespace kw::plat
