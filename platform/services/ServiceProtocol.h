// The control socket's wire format, shared by the service manager (client) and the service host.
//
//   frame:    4-byte little-endian length, then that many bytes of ASCII text (1-4096 bytes)
//   requests: "QUERY"  |  "CONTROL <code>"               (code in decimal)
//   answers:  "OK <status>"  |  "ERROR <code> <status>"  (code: the Windows error)
//   <status>: "state=4 accepted=3 exit=0 specific=0 checkpoint=0 waithint=0 pid=1234 lastcontrol=0"
//
// A connection may carry any number of request/answer pairs. The status file of a stopped
// service holds one <status> line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/services/ServiceManager.h"

namespace kw::plat::svcwire {

constexpr size_t kMaxFrame = 4096;

std::string FormatStatus(const ServiceStatus& status);
// False when a field is missing or not a number.
bool ParseStatus(std::string_view text, ServiceStatus& status);
// Parses an answer: the error (0 for "OK") and the status; false when it is malformed.
bool ParseAnswer(std::string_view text, uint32_t& error, ServiceStatus& status);

// The length field of a frame; false when it is 0 or above kMaxFrame.
bool FrameLength(const unsigned char head[4], uint32_t& size);
// The receiving half over bytes: takes the first whole frame off the front of the buffer.
enum class FrameTake { Frame, NeedMore, Bad };
FrameTake TakeFrame(std::string& buffer, std::string& payload);
// A request's meaning: "QUERY" (query set), or "CONTROL <code>" with the code in decimal.
// 0, ERROR_INVALID_PARAMETER for a malformed code, ERROR_INVALID_FUNCTION for anything else.
uint32_t ParseRequest(std::string_view request, bool& query, uint32_t& code);

// Blocking I/O bounded by the time-out; false on time-out, error or end of the stream
// (timedOut tells the first from the others).
bool SendFrame(int fd, std::string_view payload, int timeoutMs, bool* timedOut = nullptr);
bool ReceiveFrame(int fd, std::string& payload, int timeoutMs, bool* timedOut = nullptr);

// uid and primary group of a user name (or of a user written as its number); false when unknown.
bool UserId(const std::string& user, uint32_t& uid, uint32_t& gid);
// Name of the calling process's effective user (its number when it has no name).
std::string EffectiveUserName();

}  // namespace kw::plat::svcwire
