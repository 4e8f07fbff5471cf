#pragma once
// Child processes. Programs are looked up on the program search path only
// (never the current folder or the program's own folder).
#include <string>
#include <vector>

#include "base/error.h"

namespace lq::platform {

struct ProcessOutput {
    int exitCode = -1;   // the child's exit status
    std::string output;  // standard output and standard error together
};

// Interface so that logic that runs programs (firewall rules) is tested with
// a fake.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs `program` with `args`, hidden, waits for it and captures its
    // output. An error only when the program could not be started.
    virtual Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The real runner of this system.
ProcessRunner& systemProcessRunner();

// Starts `program` with `args` without waiting, with no window and its output
// discarded. False when it could not be started (not found, or the system
// refused); what the program does once started is not known here.
bool startDetached(const std::string& program, const std::vector<std::string>& args);

// Raises this process's soft limit on open files to its hard limit: every
// connection holds a socket, and the common default of 1024 would run out
// before the servers' connection caps do. Windows has no such limit.
void raiseOpenFileLimit();

// Joins arguments into one Windows command line by the standard quoting rule
// (the one CommandLineToArgvW and the C runtime undo).
std::string windowsCommandLine(const std::vector<std::string>& argv);

}  // namespace lq::platform
