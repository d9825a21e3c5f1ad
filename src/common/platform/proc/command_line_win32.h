#pragma once
// The command line that CreateProcess receives for a program and its words: every word
// quoted as the C runtime splits it, "adb" meaning adb.exe.

#include <string>
#include <vector>

namespace engine {

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace engine
