#include "holders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace velkctl {
namespace {

// Enough for any /proc file read here (/proc/locks of a busy machine among
// them).
constexpr size_t kProcLimit = 16 << 20;

}  // namespace

std::string ReadSmallFile(const std::string& path, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char chunk[4096];
  while (text.size() < limit) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

std::string DescribeHolder(uint32_t pid, const std::string& segment) {
  // The segment has the holder's pid in its own pid namespace: here that
  // number may be nobody, or another process. Every process that takes the
  // lock keeps its segment mapped.
  const std::string proc = "/proc/" + std::to_string(pid);
  if (segment.empty() ||
      ReadSmallFile(proc + "/maps", kProcLimit).find(segment) == std::string::npos) {
    return "another process";
  }
  std::string line = ReadSmallFile(proc + "/cmdline", 4096);
  while (!line.empty() && line.back() == '\0') line.pop_back();
  for (char& c : line) {
    if (c == '\0') c = ' ';
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (line.size() > 200) line = line.substr(0, 197) + "...";
  return "pid " + std::to_string(pid) + (line.empty() ? "" : " (" + line + ")");
}

std::vector<Holder> HoldersOf(const std::string& image) {
  std::vector<Holder> out;
  struct stat st;
  if (stat(image.c_str(), &st) != 0) return out;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::istringstream locks(ReadSmallFile("/proc/locks", kProcLimit));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // "1: FLOCK ADVISORY READ <pid> <maj:min:ino> 0 EOF", or "1: -> ..." for a waiter.
    if (w.size() < 6 || w[1] == "->" || w[5] != id) continue;
    const long pid = std::strtol(w[4].c_str(), nullptr, 10);
    if (pid <= 0) continue;
    auto it = std::find_if(out.begin(), out.end(), [pid](const Holder& h) { return h.pid == pid; });
    if (it == out.end()) {
      out.push_back({pid, 0, "", ""});
      it = out.end() - 1;
    }
    ++it->attachments;
  }
  // Start times: ticks after boot (field 22 of stat, after the command's
  // parentheses), from the boot time of /proc/stat.
  long long boot = 0;
  std::istringstream stat_lines(ReadSmallFile("/proc/stat", kProcLimit));
  for (std::string line; std::getline(stat_lines, line);) {
    if (line.rfind("btime ", 0) == 0) boot = std::atoll(line.c_str() + 6);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  for (Holder& h : out) {
    const std::string proc = "/proc/" + std::to_string(h.pid);
    const std::string stat_text = ReadSmallFile(proc + "/stat", kProcLimit);
    const size_t paren = stat_text.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat_text.size() && ticks > 0 && boot > 0) {
      std::istringstream fields(stat_text.substr(paren + 2));
      std::string field;
      for (int i = 3; i <= 22 && fields >> field; ++i) {
      }
      const time_t started = static_cast<time_t>(boot + std::atoll(field.c_str()) / ticks);
      struct tm tm;
      char text[32];
      if (gmtime_r(&started, &tm) != nullptr && strftime(text, sizeof text, "%F %T", &tm) > 0) {
        h.started = text;
      }
    }
    std::string cmdline = ReadSmallFile(proc + "/cmdline", kProcLimit);
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    h.command = cmdline;
  }
  return out;
}

}  // namespace velkctl
