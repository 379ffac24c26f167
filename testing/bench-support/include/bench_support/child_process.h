// A forked child process that reports one value back to the benchmark through a pipe, so that
// what it measures (or serves) runs in a process of its own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <type_traits>

#include "orvale/unique_fd.h"

namespace bench_support {

template <class T>
struct ChildReport {
    pid_t pid = -1;           // -1: the fork or the pipe failed
    std::optional<T> report;  // none: the child ended or failed before it reported
};

// Forks; the child calls `body(report)`, where `report(value)` sends the value to the parent,
// and ends with status 0 when `body` returns (3 when the report could not be written). The
// parent waits for the report, or for the child to end without one.
template <class T, class Body>
ChildReport<T> fork_with_report(Body&& body) {
    static_assert(std::is_trivially_copyable_v<T>);
    int ends[2];
    if (::pipe(ends) != 0) return {};
    orvale::UniqueFd read_end(ends[0]), write_end(ends[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        read_end.reset();
        auto report = [&write_end](const T& value) {
            if (::write(write_end.get(), &value, sizeof value) != static_cast<ssize_t>(sizeof value))
                std::_Exit(3);
            write_end.reset();
        };
        body(report);
        std::_Exit(0);
    }
    write_end.reset();
    ChildReport<T> out;
    out.pid = pid;
    T value{};
    if (pid > 0 && ::read(read_end.get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value))
        out.report = value;
    return out;
}

}  // namespace bench_support
