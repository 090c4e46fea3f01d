// The 3GPP listing parser: whole "+CMGL" answers of any shape into a table
// that already holds messages; a refused answer leaves the table as it was.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sms_store.h"

namespace {
SmsRecord g_table[kSmsRecords];
SmsRecord g_before[kSmsRecords];
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kSmsListSize)
        return 0;
    sms_table_clear(g_table);
    // A few records held before the listing: the fuzz input's first byte
    // says how many.
    const int held = size > 0 ? data[0] % 4 : 0;
    for (int k = 0; k < held; ++k) {
        g_table[k].status = 1;
        g_table[k].index = static_cast<uint16_t>(k);
        std::memcpy(g_table[k].text, "held", 5);
    }
    std::memcpy(g_before, g_table, sizeof g_table);
    const int taken = sms_parse_listing(reinterpret_cast<const char *>(data), size, g_table);
    if (taken < 0 && std::memcmp(g_before, g_table, sizeof g_table) != 0)
        __builtin_trap();
    for (int k = 0; k < held; ++k)
        if (g_table[k].status == -1 || g_table[k].index != k)
            __builtin_trap();
    for (const SmsRecord &r : g_table)
        if (r.status != -1 && (std::memchr(r.text, 0, sizeof r.text) == nullptr ||
                               std::memchr(r.sender, 0, sizeof r.sender) == nullptr))
            __builtin_trap();
    return 0;
}
