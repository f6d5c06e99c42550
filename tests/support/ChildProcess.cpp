#include "ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

// Writes the input and reads both outputs until the child closes them.
void Pump(int in, const std::string& input, int out, int err, ChildResult& result, int timeoutSeconds) {
  size_t written = 0;
  if (input.empty()) {
    close(in);
    in = -1;
  }
  const time_t deadline = time(nullptr) + timeoutSeconds;
  while (out >= 0 || err >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    if (in >= 0) fds[n++] = {in, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), 1000) < 0 || time(nullptr) > deadline) {
      break;
    }
    for (int i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in) {
        const ssize_t w = write(in, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w <= 0 || written == input.size()) {
          close(in);
          in = -1;
        }
        continue;
      }
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out ? result.Stdout : result.Stderr;
      if (got > 0) {
        sink.append(buffer, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        (fds[i].fd == out ? out : err) = -1;
      }
    }
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  if (err >= 0) close(err);
}

}  // namespace

ChildResult RunChild(const std::string& program, const std::vector<std::string>& words,
                     const ChildOptions& options) {
  ChildResult result;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
    return result;
  }
  signal(SIGPIPE, SIG_IGN);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (options.DropRoot && geteuid() == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(127);
    }
    for (const std::string& entry : options.Environment) {
      putenv(const_cast<char*>(entry.c_str()));
    }
    std::vector<char*> argv;
    const std::string emulator = KIV_PROGRAM_EMULATOR;
    if (!emulator.empty()) {
      argv.push_back(const_cast<char*>(emulator.c_str()));
    }
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Pump(in[1], options.Stdin, out[0], err[0], result, options.TimeoutSeconds);
  int status = 0;
  const time_t deadline = time(nullptr) + options.TimeoutSeconds;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return result;
    }
    usleep(10000);
  }
  if (WIFEXITED(status)) {
    result.ExitStatus = WEXITSTATUS(status);
  }
  return result;
}
