// The processes that hold a live image, as the kernel tells them: each
// holder keeps a shared lock on the region's file for each attachment; and
// the words for the holder of a lock.
#ifndef VELK_TOOLS_VELKCTL_HOLDERS_H_
#define VELK_TOOLS_VELKCTL_HOLDERS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkctl {

// A process that holds a live image: the kernel's word for it.
struct Holder {
  long pid = 0;
  int attachments = 0;  // the region's file locks it holds, one per attachment
  std::string started;  // "YYYY-MM-DD HH:MM:SS" UTC, "" when gone
  std::string command;  // its command line, arguments separated by blanks
};

// The processes holding the file `image` (a region's published name): every
// holder keeps a shared lock on it, which the kernel lists in /proc/locks
// with the holder's pid, and drops when the holder dies. None when the
// file or /proc/locks cannot be read.
std::vector<Holder> HoldersOf(const std::string& image);

// The words for the holder of a lock whose segment is `segment`, by the
// pid its segment names: "pid N (COMMAND LINE)" when the process of that
// pid here has the segment mapped, else "another process" (one in another
// pid namespace, or gone).
std::string DescribeHolder(uint32_t pid, const std::string& segment);

// Up to `limit` bytes of the file at `path` (a file of /proc, where a size
// tells nothing); "" when it cannot be read.
std::string ReadSmallFile(const std::string& path, size_t limit);

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_HOLDERS_H_
