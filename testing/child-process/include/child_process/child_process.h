// Runs a piece of a test in a child process, for code that ends the process: what the child
// wrote to its pipe and how it ended.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace child_process {

struct ChildEnd {
    std::string output;
    int status = -1;  // the exit status, or 128 + the signal that ended the child
};

// Runs `body` in a child process with the write end of a pipe; the process must end inside it
// (status 99 when it does not).
inline ChildEnd run_child(const std::function<void(int out)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::_exit(99);
    }
    ::close(fds[1]);
    ChildEnd end;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        end.output.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return end;
}

}  // namespace child_process
