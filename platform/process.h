#pragma once
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace platform {

// The path without a trailing " (deleted)".
std::string strip_deleted(std::string path);

// Pids of the processes whose executable (/proc/<pid>/exe, " (deleted)" stripped) is
// exactly exe_path (case-sensitive). Our own pid is never listed.
std::vector<int> processes_running_executable(const std::string& exe_path);

// Ends a process at once (SIGKILL through a pidfd). False for pid <= 1 or when the
// process may not be signalled. The caller logs the exit code it stands for.
bool terminate_process(int pid);

}  // namespace platform
