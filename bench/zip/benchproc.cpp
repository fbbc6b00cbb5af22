/*
 * Helpers for timing a child process, plus the running program's path and a file's size. run forks
 * and execs the command. It optionally captures the child's stdout through a pipe and picks a
 * reported "seconds=" value from it. It then waits with wait4 to get the child's exit code,
 * processor time and peak memory.
 */
#include "benchproc.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace benchproc {

Run run(const std::vector<std::string>& argv, std::string* out)
{
    Run r;
    int fds[2] = {-1, -1};
    // When the pipe cannot be made, the returned Run keeps its defaults, exitCode -1.
    if (out && ::pipe(fds) != 0) return r;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (out) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
        }
        ::execvp(args[0], args.data());
        // Reached only when exec fails; 127 then shows up as the exit code.
        std::perror(args[0]);
        ::_exit(127);
    }
    // The pipe is read to its end before the wait, so a child with much output never blocks on a
    // full pipe.
    if (out) {
        ::close(fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        // Takes the last "seconds=" in the output; "seconds=2.5" gives 2.5.
        const auto at = out->rfind("seconds=");
        if (at != std::string::npos) r.inner = std::atof(out->c_str() + at + 8);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    // ru_maxrss is given in KiB on Linux.
    r.peakKiB = ru.ru_maxrss;
    return r;
}

std::string selfPath()
{
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so one byte is kept free for it.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return buf;
}

long long fileSize(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace benchproc
