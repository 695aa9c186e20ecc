// The program table: the macOS system programs that the network set-up runs
// ("/sbin/ifconfig", "/sbin/route", the resolver-cache tools) are performed
// here by our hx-netcmd, which turns each argument vector into iproute2 calls.
#pragma once

#include <string>
#include <vector>

namespace hxplatform::programs {

// True when `path` is a program of the table; `exe` and `args` then name what
// to execute instead. Otherwise they are left as they were.
bool translate(const std::string& path, const std::vector<std::string>& argv, std::string& exe,
               std::vector<std::string>& args);

// Where hx-netcmd lives: beside the running program, else the build tree's;
// or the program set with setNetcmdPath.
std::string netcmdPath();
// Tests put a stand-in in its place; empty: hx-netcmd again.
void setNetcmdPath(const std::string& path);

}  // namespace hxplatform::programs
