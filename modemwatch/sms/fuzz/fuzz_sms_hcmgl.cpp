// The index scan of a CDMA2000 "AT^HCMGL" listing answer: every index taken
// is 0-65535, never more than asked for, and a smaller limit gives a prefix
// of the same indexes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sms_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kSmsListSize)
        return 0;
    const char *answer = reinterpret_cast<const char *>(data);
    int all[kSmsRecords];
    const int count = sms_parse_hcmgl_indexes(answer, size, all, kSmsRecords);
    if (count < 0 || count > kSmsRecords)
        __builtin_trap();
    for (int k = 0; k < count; ++k)
        if (all[k] < 0 || all[k] > 0xFFFF)
            __builtin_trap();
    int few[3];
    const int some = sms_parse_hcmgl_indexes(answer, size, few, 3);
    if (some != (count < 3 ? count : 3) ||
        std::memcmp(few, all, static_cast<size_t>(some) * sizeof few[0]) != 0)
        __builtin_trap();
    return 0;
}
