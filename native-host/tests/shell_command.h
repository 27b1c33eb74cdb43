// For tests that check what the host wrote with real tools (the git CLI):
// runs a shell command and gives its standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace lindenmoor {

// The command's standard output; a command that cannot run or does not exit
// with status 0 fails the test.
inline std::string runShell(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command << "\n" << output;
  return output;
}

// The same, without the last line feed of the output.
inline std::string runShellLine(const std::string& command) {
  std::string output = runShell(command);
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

}  // namespace lindenmoor
