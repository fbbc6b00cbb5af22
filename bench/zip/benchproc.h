#pragma once
// Running a child process for a benchmark: wall time and the child's own peak resident memory.

#include <string>
#include <vector>

namespace benchproc {

struct Run {
    int exitCode = -1;
    double seconds = 0;
    long peakKiB = 0;   // the child's largest resident set
};

// Runs argv (argv[0] looked up on the PATH) with stdout and stderr passed through.
Run run(const std::vector<std::string>& argv);

// The path of the running executable.
std::string selfPath();

long long fileSize(const std::string& path);

}  // namespace benchproc
