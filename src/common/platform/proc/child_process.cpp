/*
 * Runs a program with its stdout and stderr joined in one pipe that the parent reads. start
 * returns an object even on failure, with failure_ and error_ set; afterwards read delivers output
 * until EndOfOutput, and exited collects the ended child. The two are separate, as output may
 * remain in the pipe after the child has ended. A child still running at destruction is not killed
 * but handed to keepForReaping.
 */
#include "common/platform/proc/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/proc/child_reaper.h"

extern char** environ;

namespace engine {

ChildProcess ChildProcess::start(const std::string& program,
                                 const std::vector<std::string>& args) {
  ChildProcess child;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    child.failure_ = Failure::Pipe;
    child.error_ = errno;
    return child;
  }
  std::vector<char*> argv;
  // Room for the program, the args and the closing null: two args need 4 slots. The pointers
  // borrow from program and args.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  // The posix_spawn calls return their error number instead of setting errno.
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc == 0) {
    // dup2 clears close-on-exec on the copies; both pipe ends close on exec themselves.
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    if (rc == 0) rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) child.pid_ = pid;
  }
  ::close(fds[1]);
  // The parent's write end had to be closed first: while it is open, the pipe never reports its
  // end.
  if (child.pid_ <= 0) {
    ::close(fds[0]);
    child.failure_ = Failure::Start;
    child.error_ = rc;
    return child;
  }
  // The descriptor names this child even once a host that reaps children itself has reaped
  // it and its id went to another process. Taken at once, while the child can only be ours.
  child.pidfd_ = ::pidfd_open(child.pid_, 0);
  // ESRCH means that the child was already reaped elsewhere, so nothing is left to wait for.
  if (child.pidfd_ < 0 && errno == ESRCH) child.reaped_ = true;
  int flags = ::fcntl(fds[0], F_GETFL);
  if (flags >= 0) ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
  child.output_ = fds[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      output_(other.output_),
      pidfd_(other.pidfd_),
      reaped_(other.reaped_),
      failure_(other.failure_),
      error_(other.error_) {
  // The emptied source closes nothing and counts as exited.
  other.pid_ = -1;
  other.output_ = -1;
  other.pidfd_ = -1;
}

ChildProcess::~ChildProcess() {
  closeOutput();
  if (pid_ > 0 && !reaped_ && !exited()) {
    keepForReaping(pid_, pidfd_);
  } else if (pidfd_ >= 0) {
    ::close(pidfd_);
  }
}

int ChildProcess::available() const {
  if (output_ < 0) return -1;
  // 0 bytes can mean a quiet child or ended output; only read tells them apart.
  int n = 0;
  if (::ioctl(output_, FIONREAD, &n) != 0) return -1;
  return n;
}

ChildProcess::ReadStatus ChildProcess::read(char* buffer, size_t capacity, int waitMilliseconds,
                                            size_t* count) {
  *count = 0;
  if (output_ < 0) return ReadStatus::Error;
  // A pipe whose writers are gone is ready too, and ::read then returns 0. capacity must be above
  // 0, or an empty read would look like that end.
  pollfd p{output_, POLLIN, 0};
  int ready = ::poll(&p, 1, waitMilliseconds);
  if (ready == 0) return ReadStatus::Nothing;
  if (ready < 0) return errno == EINTR ? ReadStatus::Nothing : ReadStatus::Error;
  ssize_t n = ::read(output_, buffer, capacity);
  if (n > 0) {
    *count = size_t(n);
    return ReadStatus::Data;
  }
  if (n == 0) return ReadStatus::EndOfOutput;
  return errno == EAGAIN || errno == EINTR ? ReadStatus::Nothing : ReadStatus::Error;
}

bool ChildProcess::exited() {
  if (pid_ <= 0) return true;
  // Once reaped, the id may belong to another process, so it is not asked about again.
  if (reaped_) return true;
  reaped_ = reapChildIfEnded(pid_, pidfd_);
  return reaped_;
}

void ChildProcess::closeOutput() {
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

}  // namespace engine
