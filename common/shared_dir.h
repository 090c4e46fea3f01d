// Tests only: where the shared test material lives (CWMP schemas, the
// Broadband Forum data models, peers). CTest hands every test that reads it the
// CMake cache variable ROUTER_SHARED_DIR in the environment variable of that
// name; a test skips with shared_missing() when its part is not there.
#ifndef ROUTER_COMMON_SHARED_DIR_H
#define ROUTER_COMMON_SHARED_DIR_H

#include <cstdlib>
#include <string>

// $ROUTER_SHARED_DIR/sub; "" when the variable is not set.
inline std::string shared_path(const std::string &sub)
{
    const char *dir = std::getenv("ROUTER_SHARED_DIR");
    if (dir == nullptr || *dir == '\0')
        return "";
    return std::string(dir) + "/" + sub;
}

// The skip message for a missing path under the shared folder.
inline std::string shared_missing(const std::string &sub)
{
    const char *dir = std::getenv("ROUTER_SHARED_DIR");
    return "shared test material missing: " + sub + " in " +
           (dir != nullptr && *dir != '\0' ? "ROUTER_SHARED_DIR=" + std::string(dir)
                                            : std::string("an unset ROUTER_SHARED_DIR")) +
           " (set the CMake cache variable ROUTER_SHARED_DIR, or the environment variable of that name, "
           "to the shared folder that holds " + sub + ")";
}

#endif
