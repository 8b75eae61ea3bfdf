/*
 * Runs real programs, mostly through `sh`, and compares the output and error text that
 * `runProcess` reports; `findProgram` is also tested directly. The `shell` helper builds a working
 * spec, and a test changes only the fields it is about. Process states and open descriptors are
 * read from /proc, which ties the tests to Linux. Some tests change the working directory or the
 * SIGPIPE handling of the whole test process, and must put them back before the next test runs.
 */
#include "actions/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/temp_dir.h"

extern char** environ;

namespace sorrel {
namespace {

using testing::TempDir;

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// The environment has to be filled in because a spec's `env` is complete: the child inherits
// nothing beyond it.
ProcessSpec shell(const std::string& command, int timeoutSeconds = 10) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", command};
  spec.env = currentEnvironment();
  spec.timeoutSeconds = timeoutSeconds;
  return spec;
}

// The directory iterator's own descriptor is counted too. That happens on each call, so before and
// after still compare equal.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Gone, or a zombie waiting for whoever inherited it: either way not running.
bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // last one is looked for. In "12 (sh) Z 1" it is at index 6 and the state letter at 8.
  size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Subprocess, OutcomesOfFinishedPrograms) {
  struct Case {
    ProcessSpec spec;
    std::string output;
    std::string error;
  };
  ProcessSpec script = shell("");
  // With -s the shell reads its commands from standard input, so this case passes only if `input`
  // arrives.
  script.args = {"-s"};
  script.input = "echo hello\n";
  ProcessSpec withArgs = shell("");
  withArgs.program = "printf";
  // "a b" must arrive as one argument; no shell is there to split it.
  withArgs.args = {"%s|%s", "a b", "c"};
  // Without `input` standard input is the null device, so cat sees the end at once and does not
  // wait.
  ProcessSpec noInput = shell("");
  noInput.program = "cat";
  noInput.args = {};
  // `sh` itself is found through the PATH of the test process; the PATH given here is only what
  // the child sees.
  ProcessSpec env = shell("printf %s \"$ONLY_HERE\"");
  env.env = {"ONLY_HERE=value", "PATH=/usr/bin:/bin"};
  // The four echoed lines keep their order because both streams share one pipe. In the printf case
  // each invalid byte becomes one U+FFFD; its expected text is split into two literals because the
  // "b" would otherwise be read as part of the hex escape.
  std::vector<Case> cases = {
      {script, "hello\n", ""},
      {withArgs, "a b|c", ""},
      {noInput, "", ""},
      {env, "value", ""},
      {shell("echo out; exit 3"), "out\n", "exit status 3"},
      {shell("echo 1; echo 2 >&2; echo 3; echo 4 >&2"), "1\n2\n3\n4\n", ""},
      {shell("printf 'a\\377b\\300'"),
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD",
       ""},
      {shell("kill -TERM $$"), "", "signal: terminated"},
  };
  for (const Case& c : cases) {
    ProcessOutcome outcome = runProcess(c.spec);
    EXPECT_EQ(outcome.output, c.output) << c.spec.program << " " << c.spec.args.back();
    EXPECT_EQ(outcome.error, c.error) << c.spec.program << " " << c.spec.args.back();
  }
}

TEST(Subprocess, LongOutputIsReadToItsEndAndKeptAtBothEnds) {
  // Far more than any pipe holds: the program must never block on a full pipe.
  constexpr size_t kPrinted = 64 << 20;
  // "start" and "end" are 8 bytes together, so head supplies the other kPrinted - 8.
  ProcessOutcome outcome =
      runProcess(shell("printf start; head -c " + std::to_string(kPrinted - 8) +
                           " /dev/zero | tr '\\0' x; printf end; exit 5",
                       60));
  EXPECT_EQ(outcome.error, "exit status 5") << "the program ran to its end";
  // 64 MiB printed less the 1 MiB kept leaves 66060288 bytes omitted.
  std::string omitted = std::to_string(kPrinted - (1 << 20));
  // Each kept half is 524288 bytes: "start" with 524283 x's, then 524285 x's with "end".
  EXPECT_EQ(outcome.output, "start" + std::string((1 << 19) - 5, 'x') + "\n[... " + omitted +
                                " bytes omitted ...]\n" + std::string((1 << 19) - 3, 'x') + "end");
}

TEST(Subprocess, StartFailuresAreOutcomesWithEmptyOutput) {
  TempDir dir;
  std::ofstream(dir / "plain") << "not a program\n";
  struct Case {
    ProcessSpec spec;
    std::string error;
  };
  ProcessSpec missing = shell("");
  missing.program = "no-such-program-anywhere";
  ProcessSpec notExecutable = shell("");
  // The slash skips the PATH search, so the missing execute permission shows up only when the
  // program is started, after the change to `dir`.
  notExecutable.program = "./plain";
  notExecutable.dir = dir.path();
  ProcessSpec noDir = shell("echo never");
  noDir.dir = dir / "missing";
  std::vector<Case> cases = {
      {missing, "exec: \"no-such-program-anywhere\": executable file not found in $PATH"},
      {notExecutable, "fork/exec ./plain: permission denied"},
      {noDir, "chdir " + (dir / "missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    ProcessOutcome outcome = runProcess(c.spec);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.output, "");
  }
}

TEST(Subprocess, WorkingDirectoryAndRelativeProgramPaths) {
  TempDir dir;
  std::filesystem::create_directory(dir / "bin");
  std::ofstream(dir / "bin/hello") << "#!/bin/sh\necho \"hi from $(pwd)\"\n";
  chmod((dir / "bin/hello").c_str(), 0755);
  ProcessSpec spec = shell("");
  spec.program = "bin/hello";
  spec.args = {};
  spec.dir = dir.path();
  ProcessOutcome outcome = runProcess(spec);
  EXPECT_EQ(outcome.error, "");
  // The temporary path may lead through symbolic links; the shell prints the resolved directory,
  // since the PWD it inherited names another one.
  EXPECT_EQ(outcome.output, "hi from " + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Subprocess, ProgramSearchSkipsRelativePathEntries) {
  TempDir dir;
  std::filesystem::create_directory(dir / "bin");
  std::ofstream(dir / "bin/tool") << "#!/bin/sh\n";
  chmod((dir / "bin/tool").c_str(), 0755);
  std::filesystem::create_directory(dir / "bin/adir");
  std::ofstream(dir / "bin/plain") << "data";
  std::filesystem::path before = std::filesystem::current_path();
  // From here the relative entry "bin" would really lead to the tool, so the empty result below
  // shows that it was skipped.
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(findProgram("tool", "bin:.:"), "");
  EXPECT_EQ(findProgram("tool", "bin:" + (dir / "bin")), dir / "bin/tool");
  // A directory usually has execute bits as well, so those alone must not make it a program.
  EXPECT_EQ(findProgram("adir", dir / "bin"), "");
  EXPECT_EQ(findProgram("plain", dir / "bin"), "");
  EXPECT_EQ(findProgram("./bin/tool", ""), "./bin/tool");
  std::filesystem::current_path(before);
}

TEST(Subprocess, TimeLimitKillsTheWholeProcessGroup) {
  TempDir dir;
  std::string pidFile = dir / "grandchild";
  // The shell waits for its background sleep, so both are alive when the one-second limit passes.
  // The sleep's pid goes through a file because the kill must reach it too.
  ProcessOutcome outcome =
      runProcess(shell("echo before; sleep 30 & echo $! > " + pidFile + "; wait", 1));
  EXPECT_EQ(outcome.error, "signal: killed");
  EXPECT_EQ(outcome.output, "before\n");
  pid_t grandchild = std::stoi(readFile(pidFile));
  // The kill is delivered at once, but reaping by the new parent may lag a moment.
  for (int i = 0; i < 100 && !processEnded(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(processEnded(grandchild));
}

TEST(Subprocess, LeftoverProcessesHoldingTheOutputAreNotWaitedForLong) {
  TempDir dir;
  std::string pidFile = dir / "leftover";
  auto started = std::chrono::steady_clock::now();
  // The shell exits at once, but the sleep still holds the write end of the pipe, so no end of
  // file arrives and only the grace period stops the reading.
  ProcessOutcome outcome = runProcess(shell("sleep 20 & echo $! > " + pidFile + "; echo done", 10));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.output, "done\n");
  // The bound lies between the grace period of 2 seconds and the 20 seconds of the sleep.
  EXPECT_LT(took, std::chrono::seconds(10));
  pid_t leftover = std::stoi(readFile(pidFile));
  EXPECT_FALSE(processEnded(leftover)) << "leftovers are not killed";
  kill(leftover, SIGKILL);
}

TEST(Subprocess, LeavesNoDescriptorOrChildBehind) {
  size_t before = openDescriptors();
  ProcessSpec withInput = shell("cat >/dev/null; exit 1");
  withInput.input = std::string(1 << 20, 'x');
  // Covers a normal exit, a failure after reading 1 MiB of input, and a kill at the time limit.
  for (const ProcessSpec& spec : {shell("echo hi"), withInput, shell("sleep 5", 1)}) {
    runProcess(spec);
  }
  ProcessSpec missing = shell("");
  missing.dir = "/no/such/dir";
  runProcess(missing);
  EXPECT_EQ(openDescriptors(), before);
  // With no children waitpid returns -1; it would return 0 for one still running and a pid for a
  // zombie.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child left to reap";
}

TEST(Subprocess, ChildGetsDefaultSignalHandling) {
  // The server ignores SIGPIPE; a pipeline in an action must still end normally.
  signal(SIGPIPE, SIG_IGN);
  // `yes` ends only through SIGPIPE once head has gone. If it inherited the ignored signal, it
  // would get a write error instead, and any complaint would land in the output.
  ProcessOutcome outcome = runProcess(shell("yes | head -n 2", 5));
  signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.output, "y\ny\n");
}

}  // namespace
}  // namespace sorrel
