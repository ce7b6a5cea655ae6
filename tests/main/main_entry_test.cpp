// The program's main() over a stand-in that writes one diagnostic, started the way a shell starts
// it (SIGPIPE with its default action), with standard error a pipe that is read or already closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Declared so that the spawned child inherits this process's environment unchanged.
extern char** environ;

namespace {

TEST(ProgramEntry, ADiagnosticIntoAClosedPipeDoesNotEndTheProgram) {
  // Each pass spawns the program once: first with a reader that drains standard error, then with
  // the read end closed before the spawn, so the diagnostic meets a pipe that no process can read.
  for (const bool reader_closed : {false, true}) {
    SCOPED_TRACE(reader_closed ? "reader closed" : "reader open");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    if (reader_closed) close(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // In the open case the child drops its copy of the read end, which leaves the test as the only
    // reader.
    if (!reader_closed) posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // SIGPIPE is reset to its default action in the child, as a shell leaves it, so a write into a
    // readerless pipe would kill the child unless main() changes that first.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(MAIN_ENTRY_PROBE), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, MAIN_ENTRY_PROBE, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The test's write end must be closed here, or the read loop below would never see end of
    // file, since a write end would stay open after the child exits.
    close(fds[1]);
    ASSERT_EQ(spawned, 0);
    std::string written;
    if (!reader_closed) {
      char buffer[64];
      // The loop stops at end of file (0) or at an error (-1).
      for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
      close(fds[0]);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A death from the diagnostic write shows up here as termination by SIGPIPE rather than a
    // normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(written, reader_closed ? "" : "[main] probe\n");
  }
}

}  // namespace
