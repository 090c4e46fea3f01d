// Site-survey scan files from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "wl_parse.h"

namespace {

bool on_line(void *, const ScanValue *v, const char *text, size_t)
{
    if (v->field < 0 || v->field >= kScanFields || strnlen(text, kScanText) > kScanLineMax ||
        strnlen(v->text, sizeof v->text) > kScanLineMax ||
        (v->field == kScanBssid && strnlen(v->text, kBssidField) >= kBssidField))
        __builtin_trap();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (f == nullptr)
        return 0;
    scan_file_walk(f, on_line, nullptr);
    std::fclose(f);
    return 0;
}
