// The answer to the CPMS command (the SMS capacity check): both numbers or
// nothing, each 0 to 2^31 - 1, and the same answer always reads the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sms_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    int used = -1;
    int total = -1;
    if (!sms_parse_cpms(text.c_str(), &used, &total))
        return 0;
    if (used < 0 || total < 0)
        __builtin_trap();
    int again_used = -1;
    int again_total = -1;
    if (!sms_parse_cpms(text.c_str(), &again_used, &again_total) || again_used != used ||
        again_total != total)
        __builtin_trap();
    return 0;
}
