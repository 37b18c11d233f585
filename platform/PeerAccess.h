// Who may use our local sockets (the status pipe and the service control socket): root, the
// process's own user and members of the admin group.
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
// True for root, the calling process's effective user, and a user whose primary group or one
// of whose database groups is the admin group.
bool UserAdmitted(uint32_t uid, uint32_t gid, const std::string& adminGroup);
// The same for the peer of a connected socket, with the groups the peer process really has
// (the group database only when the kernel cannot say).
bool PeerIsAdmitted(int fd, const std::string& adminGroup);

}  // namespace kw::plat
