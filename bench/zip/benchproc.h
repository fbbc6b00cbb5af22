#pragma once
// Running a child process for a benchmark: wall time and the child's own peak resident memory.

#include <string>
#include <vector>

namespace benchproc {

struct Run {
    int exitCode = -1;
    double seconds = 0;
    double cpu = 0;     // the child's processor time, user and system
    long peakKiB = 0;   // the child's largest resident set
    double inner = -1;  // what the child itself reported as "seconds=<n>" on stdout, if anything
};

// Runs argv (argv[0] looked up on the PATH) with stderr passed through; stdout too, unless
// `out` is given, which then receives it.
Run run(const std::vector<std::string>& argv, std::string* out = nullptr);

// The path of the running executable.
std::string selfPath();

long long fileSize(const std::string& path);

}  // namespace benchproc
