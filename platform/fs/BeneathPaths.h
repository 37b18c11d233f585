// Paths of outside input (request lines, request names, package entries) resolved beneath a
// folder held open by descriptor. Whatever ".." or links such a path holds, or an attacker
// swaps in meanwhile, nothing above the folder is reached: every name is opened relative to
// the descriptor of the folder before it and never followed implicitly (O_NOFOLLOW), a ".."
// goes back to a descriptor already held, and a link is followed only by the rule asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/system/Time.h"

namespace kw::plat {

// What a link met on the way does.
enum class LinkRule {
  FollowInside,  // followed while its target stays beneath the folder (relative, or absolute into it)
  Refuse,        // every link fails
};

class BeneathEntry;
class File;

// A trusted folder (a watch folder, a request's folder, a mapped drive or share root) below
// which relative paths are resolved.
class BeneathFolder {
 public:
  BeneathFolder() = default;
  // Opens the folder, a Windows path mapped as every path is. Links on the way to it are
  // followed: only for a path that is the administrator's own (a watch folder, a mapped
  // root, the caller's target folder); a folder below one that others can change is opened
  // with OpenBelow. 0, or the Windows error: 2/3 when missing, 267 when it is no folder.
  uint32_t Open(std::u16string_view folder);
  // Opens the folder rel (Windows syntax, names between "\" or "/"; "" is base itself)
  // beneath base, one name at a time from the folder before it, no link followed: whatever
  // is renamed or swapped in meanwhile, the folder opened is one that lies below base. 0, or
  // the Windows error: 5 for a link or a ".." on the way, 3 when a name is missing or no
  // folder, 123 for a name without native form.
  uint32_t OpenBelow(const BeneathFolder& base, std::u16string_view rel);
  // Walks on from this folder to its subfolder rel in the same way, making each missing
  // level (it takes the folder's owner under a FolderOwnerScope), and holds the last one in
  // made: each level costs the same however deep it lies. A link on the way is followed only
  // while it stays beneath this folder, and never under a RefuseLinksScope (5 then); 3 when a
  // name on the way is no folder.
  uint32_t MakeBelow(std::u16string_view rel, BeneathFolder& made) const;
  bool IsOpen() const { return fd_ != nullptr; }

  // Resolves rel (Windows syntax: "\" or "/" between names) to the folder that holds its last
  // name and that name. The last name is not looked at: it may be missing, or a link (every
  // operation on an entry acts on the name itself, never on a link's target).
  // 0, or the Windows error: 5 when the path leads out (a leading separator, ".." above the
  // folder, a link that leads out, any link under LinkRule::Refuse), 3 when a folder on the
  // way is missing or no folder, 123 when a name has no native form or the path names a
  // folder ("", ".", a trailing ".."), 1921 after 40 links, 206 for paths more than 4096
  // names deep or of 16384 names and more.
  uint32_t ResolveParent(std::u16string_view rel, LinkRule rule, BeneathEntry& entry) const;
  // The same, but a link in the last place is followed too (by the rule), so that the entry
  // names no link at the time of the call; a missing last name is no error here.
  uint32_t ResolveTarget(std::u16string_view rel, LinkRule rule, BeneathEntry& entry) const;

 private:
  std::shared_ptr<const int> fd_;
  std::string native_;  // the path as mapped
  std::string real_;    // its real path: absolute links into the folder are followed
};

// One name in a folder resolved beneath a BeneathFolder; the folder stays open with the entry.
class BeneathEntry {
 public:
  BeneathEntry() = default;
  bool IsValid() const { return folder_ != nullptr; }
  int FolderDescriptor() const;
  const std::string& Name() const { return name_; }  // native bytes, never holds "/"
  // Another name in the same folder: this name followed by suffix (ASCII).
  BeneathEntry WithSuffix(std::string_view suffix) const;

 private:
  friend class BeneathFolder;
  std::shared_ptr<const int> folder_;
  std::string name_;
};

// What lstat tells of an entry (the name itself; a link is not followed).
struct EntryStatus {
  bool regular = false;
  bool folder = false;
  bool link = false;
  bool readOnly = false;  // the owner may not write it (the Windows read-only attribute)
  uint64_t hardLinks = 0;
  int64_t size = 0;
  FileTime lastWrite = 0;
  FileTime statusChange = 0;  // nobody can set it back: any change of the file moves it on
  uint64_t device = 0;  // which object it is: File::GetStatus gives the same for an open file
  uint64_t inode = 0;
};

// True when the entry's name (itself, a link is not followed) is the file open in file: the
// same device and inode. A file opened by a path others can change is known so to be the one
// beneath the folder held.
bool EntryIsFile(const BeneathEntry& entry, const File& file);

// 0 or the Windows error (2 when the name is missing).
uint32_t StatEntry(const BeneathEntry& entry, EntryStatus& status);
// Removes a file or a link (never what a link names); a folder gives 5. A file that one of our
// processes holds open without delete sharing gives 32. The file's attributes and mode are
// never touched.
uint32_t DeleteEntry(const BeneathEntry& entry);
// Removes an empty folder (145 when not empty), or a link to a folder as the link itself.
uint32_t RemoveFolderEntry(const BeneathEntry& entry);
// Renames within or between resolved folders; replaces an existing target only when asked
// (183 otherwise), and never a folder (5).
uint32_t RenameEntry(const BeneathEntry& from, const BeneathEntry& to, bool replace);
// Creates a folder (183 when the name exists).
uint32_t CreateFolderEntry(const BeneathEntry& entry);

// Reads a whole regular file named by a Windows path: the folder part of the path is the
// trusted folder, the name is resolved beneath it (links inside followed). The file is opened
// without blocking and judged by the opened descriptor: a FIFO, device, socket or folder
// gives 5, a file that another process still has open for writing 32 (denyWriters), one
// longer than limit bytes 223 (nothing of it is kept).
uint32_t ReadRegularFileBeneath(std::u16string_view path, size_t limit, bool denyWriters, std::string& bytes,
                                EntryStatus* read = nullptr);
// The same for name (links inside followed) beneath a folder held open. read: when given, what
// the descriptor that was read tells of the file once read (which file, its size and times).
uint32_t ReadRegularFileBeneath(const BeneathFolder& folder, std::u16string_view name, size_t limit, bool denyWriters,
                                std::string& bytes, EntryStatus* read = nullptr);

}  // namespace kw::plat
