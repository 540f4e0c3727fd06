/*
 * Spawns a command in its own process group with its output on a pipe, then runs one loop that
 * drains the pipe and watches for the exit. The loop ends normally only when the pipe has reached
 * its end and the child has been reaped; a passed deadline or a failed system call breaks it
 * early. The code after it then kills the group, reaps the child if that is still to be done, and
 * turns the outcome into a result.
 */
#include "src/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

extern char** environ;

namespace pavlet {
namespace {

using Clock = std::chrono::steady_clock;

std::string os_text(int err) {
  return std::generic_category().message(err);
}

// Sole owner of one descriptor. After reset it holds -1, so a second reset does nothing, and the
// wait loop reads that state as "the pipe has ended".
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSetup() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
};

// A descriptor that becomes readable when the child ends; -1 where the kernel has none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

}  // namespace

Result<ProcessOutput, ProcessError> run_process(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const ProcessOptions& options) {
  // Taken before the spawn, so the time needed to start the command counts against the limit.
  const auto deadline = Clock::now() + options.timeout;
  int fds[2];
  // Close-on-exec keeps both ends out of commands that other threads spawn meanwhile; a stray
  // write end there would hold this pipe open. The copy made on descriptor 1 below does not carry
  // the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Err{ProcessError{ProcessError::Kind::kFailed, "pipe: " + os_text(errno)}};
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  SpawnSetup setup;
  if (posix_spawnattr_init(&setup.attr) != 0 ||
      posix_spawn_file_actions_init(&setup.actions) != 0) {
    return Err{ProcessError{ProcessError::Kind::kFailed, "cannot prepare the spawn"}};
  }
  setup.attr_ok = setup.actions_ok = true;
  // A group of its own, so that the time limit kills whatever the command started too (a shell
  // script's children would otherwise keep the pipe open).
  sigset_t no_signals, defaults;
  // Blocked and ignored signals survive exec, so the command would otherwise inherit this thread's
  // mask and, for instance, an ignored SIGPIPE.
  sigemptyset(&no_signals);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child's pid its group id, which is what lets kill(-pid) below reach the
  // whole group.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawned =
      posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // While this process holds a write end, the pipe never reports its end and the loop would run to
  // the time limit.
  write_end.reset();
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    return Err{ProcessError{ProcessError::Kind::kNotStarted, program + ": " + os_text(spawned)}};
  }
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
  Fd pidfd(open_pidfd(pid));

  ProcessOutput output;
  std::optional<int> status;
  bool timed_out = false;
  std::optional<std::string> failure;
  char buf[4096];
  while (read_end.open() || !status) {
    if (!status) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        status = st;
      } else if (r < 0 && errno != EINTR) {
        failure = "waitpid: " + os_text(errno);
        break;
      }
      if (status && !read_end.open()) break;
    }
    // Rounded down to whole milliseconds: with 0.7 ms left the count is 0 and the command has
    // timed out. Stopping at 0 also keeps a negative wait, which means "forever", away from poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd waits[2];
    nfds_t n = 0;
    if (read_end.open()) waits[n++] = pollfd{read_end.get(), POLLIN, 0};
    if (!status && pidfd.open()) waits[n++] = pollfd{pidfd.get(), POLLIN, 0};
    // Without a pidfd, an ended pipe leaves only polling for the exit.
    int wait_ms = static_cast<int>(left.count());
    // With nothing to watch, poll is a plain sleep, and this cap bounds how late the exit is
    // noticed.
    if (!status && !pidfd.open() && !read_end.open()) wait_ms = std::min(wait_ms, 5);
    int ready = ::poll(waits, n, wait_ms);
    if (ready < 0 && errno != EINTR) {
      failure = "poll: " + os_text(errno);
      break;
    }
    // Tried after every wake-up without looking at revents: the pipe is non-blocking, so an empty
    // one gives EAGAIN and the loop goes back to waiting.
    if (read_end.open()) {
      for (;;) {
        ssize_t got = ::read(read_end.get(), buf, sizeof buf);
        if (got > 0) {
          // With a maximum of 65536 and 65000 bytes kept, a read of 4096 appends 536 and drops the
          // rest; once full, room is 0.
          std::size_t room = options.max_output - std::min(options.max_output, output.out.size());
          output.out.append(buf, std::min(room, static_cast<std::size_t>(got)));
          continue;
        }
        if (got == 0) read_end.reset();
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN) {
          failure = "read: " + os_text(errno);
          read_end.reset();
        }
        break;
      }
      if (failure) break;
    }
  }

  // Timed out, or a wait failed: end the command and everything it started (its children may
  // hold the pipe after it ended itself), then reap it.
  if (timed_out || failure) ::kill(-pid, SIGKILL);
  // A missing status here means a timeout or a failure, so the group has already been sent SIGKILL
  // before this blocking wait.
  if (!status) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    status = st;
  }
  // This also covers a command that exited in time but left a child holding the pipe past the
  // deadline; the output gathered so far is dropped.
  if (timed_out) {
    return Err{ProcessError{
        ProcessError::Kind::kTimedOut,
        program + ": no result within " + std::to_string(options.timeout.count()) + " ms; killed"}};
  }
  if (failure) return Err{ProcessError{ProcessError::Kind::kFailed, program + ": " + *failure}};
  if (WIFEXITED(*status)) output.exit_code = WEXITSTATUS(*status);
  return output;
}

}  // namespace pavlet
