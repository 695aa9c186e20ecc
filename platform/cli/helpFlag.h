// What every program of the tree does with --help: its usage on standard
// output and exit status 0, whatever else the command line holds.
#pragma once

#include <cstdio>
#include <cstring>

namespace hxplatform::cli {

inline bool asksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0) return true;
    return false;
}

// For main to return.
inline int printUsage(const char* usage) {
    std::fputs(usage, stdout);
    return 0;
}

}  // namespace hxplatform::cli
