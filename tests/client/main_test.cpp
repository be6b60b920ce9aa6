// Runs the built holvo binary and checks what each way out of start-up
// writes and with which status it ends.
#include "client/main.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/cli.h"

// The program has to declare this itself; run passes it on, so the child sees the test's own
// environment.
extern char** environ;

namespace holvo::client {
namespace {

// The status stays -1 for an ending without an exit code: a failed spawn, the kill at the deadline
// or death by a signal. No case expects -1, so such a run fails its comparison.
struct Exit {
  int status = -1;
  std::string out, err;
};

std::string binary() {
  const char* dir = std::getenv("HOLVO_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/holvo";
}

// Runs the binary with the arguments; a run that outlives the bound is
// killed and reported as status -1.
Exit run(const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  EXPECT_EQ(::pipe(outPipe), 0);
  EXPECT_EQ(::pipe(errPipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the write ends as its stdout and stderr and closes the read ends, which belong
  // to the parent.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);

  const std::string program = binary();
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers lead into argv's strings, so argv must stay unchanged until the spawn returns.
  // The null pointer marks the end of the list.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, cargv.data(), environ);
  // The parent gives up its write ends right after the spawn. While it held one, read could not
  // report the end of output and a run would last until the deadline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Exit e;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program;
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return e;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both pipes are watched together, since a child blocked on a full stderr pipe would never
  // finish the stdout that a one-by-one reader waits for.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&e.out, &e.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as readable so that the read below returns 0 and the pipe gets closed. A
      // finished pipe has fd -1, which poll ignores.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  e.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return e;
}

TEST(MainTest, StartUpEndings) {
  const std::string usage = UsageText(binary());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Usage goes to stderr, with status 0 for help but 2 for -h, and an unknown flag puts one line
  // before the same text. Errors in the command or the configuration go to stdout with status 1.
  const Case cases[] = {
      {{},
       1,
       "Error: Specify a local port to tunnel to, or an holvo command.\n\nExample: To expose port 80, run 'holvo 80'\n",
       ""},
      {{"version"}, 0, "3.0\n", ""},
      {{"version", "extra"}, 0, "3.0\n", ""},
      {{"help"}, 0, "", usage},
      {{"-h"}, 2, "", usage},
      {{"-nope", "80"}, 2, "", "flag provided but not defined: -nope\n" + usage},
      {{"80", "81"}, 1, "You may only specify one port to tunnel to on the command line, got 2: [80 81]\n", ""},
      {{"-config=/nonexistent/holvo.yml", "80"},
       1,
       "Failed to read configuration file /nonexistent/holvo.yml: open /nonexistent/holvo.yml: no such file or "
       "directory\n",
       ""},
  };
  for (const auto& c : cases) {
    Exit e = run(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(e.status, c.status) << what;
    EXPECT_EQ(e.out, c.out) << what;
    EXPECT_EQ(e.err, c.err) << what;
  }
}

TEST(MainTest, ListWritesTheTunnelNames) {
  const std::string path = ::testing::TempDir() + "holvo-main-" + std::to_string(::getpid()) + ".yml";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  // The file names www before ssh while the expected output has ssh first, so the test also pins
  // the order of the list.
  std::fputs("tunnels:\n  www:\n    proto: {http: 8080}\n  ssh:\n    proto: {tcp: 22}\n", f);
  std::fclose(f);
  Exit e = run({"-config=" + path, "-inspectaddr=disabled", "list"});
  std::remove(path.c_str());
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, "ssh\nwww\n");
  EXPECT_EQ(e.err, "");
}

}  // namespace
}  // namespace holvo::client
