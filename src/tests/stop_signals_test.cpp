#include "orvale_app/stop_signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "orvale_app/fatal_exit.h"

namespace orvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The next line written to the pipe `fd`, without its line break; none when the pipe ends (or
// fails) before the line break: the part of a line that came before its writer was gone is not
// the line.
std::optional<std::string> read_line(int fd) {
    std::string line;
    for (char c;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// A child that installs the signal handling (with SIGINT ignored first when asked), registers a
// finisher that writes "finishing" to the pipe and then takes `finish_time`, and waits. The test
// drives it with signals.
class Child {
public:
    Child(std::chrono::milliseconds finish_time, bool ignore_sigint) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            if (ignore_sigint) ::signal(SIGINT, SIG_IGN);
            install_stop_signal_handling();
            const int out = fds[1];
            auto finisher = add_exit_finisher([out, finish_time] {
                (void)!::write(out, "finishing\n", 10);
                std::this_thread::sleep_for(finish_time);
                (void)!::write(out, "finished\n", 9);
            });
            (void)!::write(out, "ready\n", 6);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        out_ = fds[0];
        EXPECT_EQ(read_line(), "ready");
    }
    ~Child() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    void send(int sig) { ::kill(pid_, sig); }

    std::optional<std::string> read_line() { return orvale::read_line(out_); }

    // The signal that ended the child, or 0 when it ended otherwise.
    int wait_end() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ended_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    bool ended_within(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool ended_ = false;
};

// The lines of a pipe whose writer ends in the middle of its last line: the whole lines in
// order, then none for the line cut short, as for a pipe that ends at a line break.
TEST(StopSignals, TheChildsPipeGivesWholeLinesOnly) {
    for (const std::string text : {"ready\nfinishing\nfin", "ready\nfinishing\n"}) {
        SCOPED_TRACE(text);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fds[1]);
        EXPECT_EQ(read_line(fds[0]), "ready");
        EXPECT_EQ(read_line(fds[0]), "finishing");
        EXPECT_EQ(read_line(fds[0]), std::nullopt);
        ::close(fds[0]);
    }
}

// The open files are finished first, then the process ends by the signal itself: Ctrl-C, a kill,
// and a terminal or ssh session that closes.
TEST(StopSignals, FinishTheFilesThenEndByTheSignal) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        Child child(0ms, false);
        child.send(sig);
        EXPECT_EQ(child.read_line(), "finishing");
        EXPECT_EQ(child.read_line(), "finished");
        EXPECT_EQ(child.wait_end(), sig);
    }
}

// A second Ctrl-C while the files are being finished ends the process at once.
TEST(StopSignals, ASecondSignalEndsAtOnce) {
    Child child(30s, false);
    child.send(SIGINT);
    EXPECT_EQ(child.read_line(), "finishing");
    child.send(SIGINT);
    EXPECT_TRUE(child.ended_within(10s));
}

// A SIGINT ignored when the program started (a background job) stays ignored; SIGTERM still
// finishes the files.
TEST(StopSignals, ASignalIgnoredAtStartStaysIgnored) {
    Child child(0ms, true);
    child.send(SIGINT);
    EXPECT_FALSE(child.ended_within(500ms));
    child.send(SIGTERM);
    EXPECT_EQ(child.read_line(), "finishing");
    EXPECT_EQ(child.read_line(), "finished");
    EXPECT_EQ(child.wait_end(), SIGTERM);
}

}  // namespace
}  // namespace orvale
