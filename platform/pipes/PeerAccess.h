// Who may use our local sockets (the status pipe and the service control socket). One rule for
// both: root, the server's own user, and a peer process that holds the admin group, as its
// effective group or as one of its supplementary groups, as the kernel reports the peer's
// credentials at connect time (SO_PEERCRED, SO_PEERGROUPS). These are the credentials the
// kernel itself checks against the socket folder's group, so both gates agree. The group
// database only names the admin group's id; a process that dropped its groups is not let in
// by a database entry, and one that holds the group's id is let in without an entry. Only a
// kernel that cannot report the groups makes the rule fall back to the database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kw::plat {

// Peer of a connected AF_UNIX socket.
bool PeerCredentials(int fd, uint32_t& pid, uint32_t& uid, uint32_t& gid);
// The id of a group name; false when the group does not exist.
bool GroupIdOf(const std::string& name, uint32_t& gid);
// The groups of a user in the user and group databases (primary group included).
bool GroupsOfUser(uint32_t uid, std::vector<uint32_t>& groups);
// The rule over credentials: uid, effective gid and supplementary groups of the peer.
bool CredentialsAdmitted(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups,
                         const std::string& adminGroup);
// The fallback for a kernel without SO_PEERGROUPS: root, the calling process's effective user,
// and a user whose primary group or one of whose database groups is the admin group.
bool UserAdmitted(uint32_t uid, uint32_t gid, const std::string& adminGroup);
// The rule for the peer of a connected socket; the one check both servers make at accept.
bool PeerIsAdmitted(int fd, const std::string& adminGroup);

}  // namespace kw::plat
