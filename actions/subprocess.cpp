#include "actions/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "actions/output_buffer.h"
#include "format/quote.h"
#include "format/result.h"

namespace sorrel {

namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd the end of the program is noticed by asking at this interval.
constexpr int kExitCheckMillis = 50;

// The system's description of an error number, lower-cased at its start to
// match the style of our other messages.
std::string errorText(int code) {
  std::string text = std::strerror(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string signalName(int signal) {
  const char* described = strsignal(signal);
  std::string text = described != nullptr ? described : "signal " + std::to_string(signal);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Closes a descriptor once, whatever path the code takes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Standard input for the child: the text in an anonymous in-memory file, or
// the null device. A file rather than a pipe means no writer has to keep pace
// with the child, and a child that never reads cannot block us.
Result<int> openInput(const std::optional<std::string>& input) {
  if (!input) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open /dev/null: " + errorText(errno));
    return fd;
  }
  int fd = memfd_create("sorrel-action-input", MFD_CLOEXEC);
  if (fd < 0) return fail("standard input: " + errorText(errno));
  if (!writeAll(fd, *input) || lseek(fd, 0, SEEK_SET) != 0) {
    int code = errno;
    close(fd);
    return fail("standard input: " + errorText(code));
  }
  return fd;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Starts the program; its pid, or the reason it could not start.
Result<pid_t> spawnChild(const std::string& path, const ProcessSpec& spec, int inputFD,
                         int outputFD) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputFD, 0);
  posix_spawn_file_actions_adddup2(&actions, outputFD, 1);
  posix_spawn_file_actions_adddup2(&actions, outputFD, 2);
  // Descriptors other threads opened without close-on-exec stay with us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A process group of its own, so the time limit reaches its whole tree; and
  // default signal handling (the server ignores SIGPIPE, the child must not).
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);

  std::vector<std::string> argv = {spec.program};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env = spec.env;
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp = pointers(env);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("fork/exec " + path + ": " + errorText(rc));
  return pid;
}

int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so poll does not wake a moment before the deadline.
  return static_cast<int>(left.count()) + 1;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status " + std::to_string(status);
}

}  // namespace

std::string findProgram(const std::string& name, const std::string& searchPath) {
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string dir = searchPath.substr(start, end - start);
    start = end + 1;
    // Relative entries ("." or empty) would make the program depend on
    // whatever directory the server happens to run in.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat info;
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111)) {
      return candidate;
    }
  }
  return "";
}

ProcessOutcome runProcess(const ProcessSpec& spec) {
  ProcessOutcome outcome;
  const char* searchPath = std::getenv("PATH");
  std::string path = findProgram(spec.program, searchPath != nullptr ? searchPath : "");
  if (path.empty()) {
    outcome.error = "exec: " + quoteText(spec.program) + ": executable file not found in $PATH";
    return outcome;
  }
  if (!spec.dir.empty()) {
    struct stat info;
    if (stat(spec.dir.c_str(), &info) != 0) {
      outcome.error = "chdir " + spec.dir + ": " + errorText(errno);
      return outcome;
    }
    if (!S_ISDIR(info.st_mode)) {
      outcome.error = "chdir " + spec.dir + ": " + errorText(ENOTDIR);
      return outcome;
    }
  }

  auto inputFD = openInput(spec.input);
  if (!inputFD.ok()) {
    outcome.error = inputFD.message();
    return outcome;
  }
  FileDescriptor input(*inputFD);
  int pipeFDs[2];
  if (pipe2(pipeFDs, O_CLOEXEC) != 0) {
    outcome.error = "pipe: " + errorText(errno);
    return outcome;
  }
  FileDescriptor reader(pipeFDs[0]);
  FileDescriptor writer(pipeFDs[1]);
  fcntl(reader.get(), F_SETFL, fcntl(reader.get(), F_GETFL) | O_NONBLOCK);

  auto started = spawnChild(path, spec, input.get(), writer.get());
  // Only the child keeps these; our copies would hold the pipe open forever.
  writer.reset();
  input.reset();
  if (!started.ok()) {
    outcome.error = started.message();
    return outcome;
  }
  pid_t pid = *started;
  FileDescriptor exitFD(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(spec.timeoutSeconds);
  Clock::time_point graceEnd;
  bool exited = false;
  bool killed = false;
  bool waitLost = false;
  int status = 0;
  // Bounded however much the program prints; it is read to its end all the same.
  OutputBuffer output;

  while (reader.open() || !exited) {
    int timeout = -1;
    if (!exited && !killed) {
      timeout = millisUntil(deadline);
      if (timeout == 0) {
        // The leader is not yet reaped, so its group id still names our tree.
        kill(-pid, SIGKILL);
        killed = true;
        continue;
      }
    } else if (exited) {
      timeout = millisUntil(graceEnd);
      if (timeout == 0) break;
    }
    if (!exited && !exitFD.open() && (timeout < 0 || timeout > kExitCheckMillis)) {
      timeout = kExitCheckMillis;
    }

    pollfd fds[2];
    nfds_t count = 0;
    if (reader.open()) fds[count++] = {reader.get(), POLLIN, 0};
    if (!exited && exitFD.open()) fds[count++] = {exitFD.get(), POLLIN, 0};
    if (poll(fds, count, timeout) < 0 && errno != EINTR) break;

    if (reader.open() && fds[0].revents != 0) {
      char buffer[65536];
      ssize_t n = read(reader.get(), buffer, sizeof buffer);
      if (n > 0) {
        output.append(std::string_view(buffer, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        reader.reset();
      }
    }
    if (!exited) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno == ECHILD)) {
        // ECHILD: someone else reaped it (SIGCHLD ignored); its status is lost.
        waitLost = done < 0;
        exited = true;
        graceEnd = Clock::now() + std::chrono::milliseconds(kLeftoverGraceMillis);
      }
    }
  }
  reader.reset();
  if (!exited) {
    // Only reached when poll itself failed: end the child rather than leave it.
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  outcome.output = output.text();
  outcome.error = waitLost ? "wait: " + errorText(ECHILD) : describeStatus(status);
  return outcome;
}

}  // namespace sorrel
