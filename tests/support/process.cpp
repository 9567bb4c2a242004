/*
 * Forks a program with a merged environment and tracks it by pid until waitpid has collected its
 * status. Liveness checks, signals, timed waits and kills all go through reap, which stores the
 * status the first time it gets one; later calls answer from that value and leave the pid alone. A
 * pid_ of -1 marks a moved-from handle, whose destructor then kills nothing. The port poll and the
 * path helpers share none of this state.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/sanitizer_reports.hpp"

extern char** environ;

namespace hp::testing {
namespace {

std::vector<std::string> mergedEnvironment(std::vector<std::pair<std::string, std::string>> extra) {
  // Sanitizer settings win over `extra`, and `extra` wins over the inherited environment. The
  // values looped over already include what `extra` gave for those names, so erasing the given
  // entry loses nothing.
  for (auto& [name, value] : SanitizerReportEnvironment(extra)) {
    std::erase_if(extra, [&name](const auto& given) { return given.first == name; });
    extra.emplace_back(name, std::move(value));
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The "=" keeps a name from matching a longer one: PATH replaces PATH=/bin but leaves PATHS=x.
    for (const auto& [name, value] : extra) replaced |= entry.starts_with(name + "=");
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// The result points into the strings of `texts`, which must outlive it unchanged. The closing null
// is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::string envPath(const char* variable, const std::string& relative) {
  const char* root = std::getenv(variable);
  if (!root) throw std::runtime_error(std::string(variable) + " is not set");
  return std::string(root) + "/" + relative;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<std::string> envText = mergedEnvironment(options.env);
  std::vector<char*> argv = pointers(argvText);
  std::vector<char*> envp = pointers(envText);
  int out = -1;
  if (!options.stdout_path.empty()) {
    const int mode = options.append ? O_APPEND : O_TRUNC;
    // Opened before the fork, so a relative path is resolved in the test's directory and a failure
    // can still throw.
    out = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | mode | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot open " + options.stdout_path + ": " + std::strerror(errno));
  }
  // Taken before the fork: a parent that dies before prctl runs triggers no death signal, and only
  // a changed getppid shows it.
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) {
    if (out >= 0) ::close(out);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    // Past the fork a failure cannot throw in the test; it shows up as exit status 127 from Wait.
    if (out >= 0 && ::dup2(out, 1) < 0) ::_exit(127);
    // This comes before execve, so a relative `program` is looked up from working_dir.
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Kill();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first, as overwriting pid_ would lose the only hold on it.
    if (pid_ > 0) Kill();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

bool ChildProcess::reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, 0 means the child still runs and -1 that the wait failed; neither sets status_.
  if (r != pid_) return false;
  // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ChildProcess::running() { return pid_ > 0 && !reap(false); }

// A pid is not reused before it is reaped, so after running() the signal cannot reach an unrelated
// process.
bool ChildProcess::Signal(int signal) { return running() && ::kill(pid_, signal) == 0; }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    // Tested after reap, so a timeout of zero still polls once.
    if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void ChildProcess::Kill() {
  if (running()) ::kill(pid_, SIGKILL);
  reap(true);
}

bool WaitForPort(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Takes numeric IPv4 only; a name such as "localhost" returns false at once, without waiting.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  return Eventually(
      [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return connected;
      },
      timeout);
}

std::string BuildPath(const std::string& relative) { return envPath("HP_BUILD_DIR", relative); }

std::string SourcePath(const std::string& relative) { return envPath("HP_SOURCE_DIR", relative); }

}  // namespace hp::testing
