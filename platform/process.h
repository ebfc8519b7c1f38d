#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace plovex {

using Environment = std::map<std::string, std::string>;

// The process's own environment, as a dictionary.
Environment currentEnvironment();

// A pipe: a reading end in this process, a writing end handed to a child. The readability
// handler runs on a reader thread of the pipe's own, once per chunk read, and once with an
// empty chunk at end of file, after which it is removed.
class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  using ReadabilityHandler = std::function<void(std::span<const std::uint8_t> chunk)>;

  static std::shared_ptr<Pipe> create();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Starts the reader thread (the first time) and installs the handler. Passing nullptr
  // removes it; chunks read while no handler is installed are dropped.
  void setReadabilityHandler(ReadabilityHandler handler);

  int readFd() const { return readFd_; }
  int writeFd() const { return writeFd_; }
  // Closes this process's copy of the writing end (done by Process after a launch).
  void closeWriteEnd();

 private:
  Pipe(int readFd, int writeFd);
  static void readLoop(std::weak_ptr<Pipe> weak, int fd, int wakeFd);

  int readFd_ = -1;
  int writeFd_ = -1;
  std::mutex mutex_;
  ReadabilityHandler handler_;
  bool readerStarted_ = false;
  bool readerFinished_ = false;      // end of file was delivered
  std::shared_ptr<Pipe> keepAlive_;  // set while a handler is installed
  int wakeFd_[2] = {-1, -1};         // stops the reader when the pipe is destroyed
  std::unique_ptr<class ReaderThread> reader_;
};

// A child process, configured before launch. Standard input is always the null device.
// Standard output and standard error go to the null device unless set to a pipe.
class Process : public std::enable_shared_from_this<Process> {
 public:
  static std::shared_ptr<Process> create();
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void setExecutable(std::string path) { executable_ = std::move(path); }
  void setArguments(std::vector<std::string> args) { arguments_ = std::move(args); }
  void setWorkingDirectory(std::string dir) { workingDirectory_ = std::move(dir); }
  // Exact environment of the child; without it the child inherits ours.
  void setEnvironment(Environment env) { environment_ = std::move(env); }
  void setStandardOutput(std::shared_ptr<Pipe> pipe) { stdout_ = std::move(pipe); }
  void setStandardError(std::shared_ptr<Pipe> pipe) { stderr_ = std::move(pipe); }
  // Runs the child as the leader of a new process group (so the whole group can be stopped).
  void setNewProcessGroup(bool on) { newProcessGroup_ = on; }

  const std::string& executable() const { return executable_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::optional<std::string>& workingDirectory() const { return workingDirectory_; }
  const std::optional<Environment>& environment() const { return environment_; }

  // Starts the child. No descriptor of ours but 0, 1 and 2 is open in it. On failure returns
  // the error (path of the executable in its details) and nothing runs.
  std::optional<Error> launch();

  bool isRunning() const;
  // Exit code, or the signal number when a signal ended it. 0 before the end.
  int terminationStatus() const;
  bool terminatedBySignal() const;
  int pid() const { return pid_; }

  // SIGTERM to the child; nothing once it has been reaped.
  void terminate();
  // A signal to the child's whole process group (with setNewProcessGroup); nothing once the
  // leader has been reaped.
  void signalGroup(int signo);
  // Called once on the reaper thread when the child has ended; at once (on the caller's
  // thread) when it ended already.
  void setTerminationHandler(std::function<void()> handler);
  // Blocks until the child has ended and been reaped.
  void waitUntilExit();
  // Like waitUntilExit with a bound; returns whether it ended.
  bool waitUntilExit(double seconds);

 private:
  Process() = default;
  struct State;
  // Runs on the reaper thread: learns of the end, records it, reaps, calls the handler.
  static void reap(std::shared_ptr<State> state);

  std::string executable_;
  std::vector<std::string> arguments_;
  std::optional<std::string> workingDirectory_;
  std::optional<Environment> environment_;
  std::shared_ptr<Pipe> stdout_;
  std::shared_ptr<Pipe> stderr_;
  bool newProcessGroup_ = false;

  int pid_ = -1;
  std::mutex mutex_;  // serialises launch()
  // Shared with the reaper thread, which may outlive this object.
  std::shared_ptr<State> state_;
};

}  // namespace plovex
