#include "router_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *router_root(void)
{
    // The value is read on every call: it is cheap and no program changes its
    // own environment after start-up.
    const char *root = std::getenv("ROUTER_ROOT");
    return root != nullptr ? root : "";
}

int router_path(char *out, size_t size, const char *abs_path)
{
    if (out == nullptr || size == 0)
        return -1;
    out[0] = '\0';
    if (abs_path == nullptr)
        return -1;
    const char *root = router_root();
    size_t root_len = std::strlen(root);
    while (root_len > 0 && root[root_len - 1] == '/')
        --root_len;
    int n = std::snprintf(out, size, "%.*s%s", static_cast<int>(root_len), root, abs_path);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}
