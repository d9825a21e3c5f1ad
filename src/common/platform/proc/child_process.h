#pragma once
// A child program started from an argument vector, never through a shell, so no argument can
// change what runs. Its standard output and standard error share one pipe that the parent
// reads; its standard input is empty. The child is always reaped: by exited() once it has
// ended, or, when the object goes while the child still runs, through the kept children of
// child_reaper.

#include <cstddef>
#include <string>
#include <vector>

namespace engine {

class ChildProcess {
 public:
  enum class Failure { None, Pipe, Start };
  enum class ReadStatus { Data, EndOfOutput, Nothing, Error };

  // program is searched on PATH; argv[0] is program, followed by args.
  static ChildProcess start(const std::string& program, const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  Failure failure() const { return failure_; }
  int error() const { return error_; }  // errno of the failure

  // Bytes that can be read at once; -1 when the pipe cannot be asked.
  int available() const;
  // Waits up to waitMilliseconds for output, then reads at most capacity bytes.
  ReadStatus read(char* buffer, size_t capacity, int waitMilliseconds, size_t* count);
  // True once the child has ended; it is reaped on the first such answer.
  bool exited();
  void closeOutput();

 private:
  ChildProcess() = default;
  int pid_ = -1;
  int output_ = -1;
  [[maybe_unused]] void* process_ = nullptr;  // the process handle where the system gives one
  int pidfd_ = -1;           // where the system gives one: names this child and no other
  bool reaped_ = false;
  Failure failure_ = Failure::None;
  int error_ = 0;
};

}  // namespace engine
