/*
 * Path and file helpers that report failures as a Status naming the path and the system's error
 * text. cleanPath and joinPath work on the text alone and never look at the file system, while
 * makeDirs cleans its path first so that it can create the directories prefix by prefix.
 */
#include "store/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sorrel {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it, is dropped at the root, and is kept at the start of a
      // relative path: "/a/../../b" gives "/b", and "../a/../.." gives "../..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // Without this, cleanPath would turn nothing into ".".
  if (joined.empty()) return "";
  return cleanPath(joined);
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return ".";
  return home;
}

Status makeDirs(const std::string& path) {
  std::string clean = cleanPath(path);
  // For "/a/b" this tries "/a" and then "/a/b"; starting at 1 skips the empty prefix before the
  // leading slash.
  for (size_t i = 1; i <= clean.size(); ++i) {
    if (i != clean.size() && clean[i] != '/') continue;
    std::string prefix = clean.substr(0, i);
    if (mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return fail("mkdir " + prefix + ": " + std::strerror(errno));
  }
  // EEXIST is also reported for a plain file, so the final path is checked to be a directory.
  struct stat st {};
  if (stat(clean.c_str(), &st) != 0) return fail("stat " + clean + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail("mkdir " + clean + ": not a directory");
  return Status::OK();
}

Status writeFile(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from `done`.
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may change errno.
      std::string message = "write " + path + ": " + std::strerror(errno);
      close(fd);
      return fail(message);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return fail("close " + path + ": " + std::strerror(errno));
  return Status::OK();
}

std::string executablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink adds no terminating zero, so the length comes from its result.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace sorrel
