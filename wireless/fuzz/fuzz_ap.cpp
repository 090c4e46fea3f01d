// apinfo files from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "wl_parse.h"

namespace {

void on_entry(void *ctx, const ApEntry *)
{
    ++*static_cast<int *>(ctx);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (f == nullptr)
        return 0;
    int seen = 0;
    int count = ap_file_walk(f, on_entry, &seen);
    std::fclose(f);
    if (count != seen)
        __builtin_trap();
    return 0;
}
