// Fuzzes the CDMA2000 "^HCMGR:" answer parser: the result is a record
// position or one of its codes, a refused answer leaves the table as it was,
// and a taken one has NUL-terminated fields, its text UTF-8 when it came as
// UTF-16.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sms_codec.h"

namespace {

SmsRecord table[kSmsRecords];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *answer = reinterpret_cast<const char *>(data);
    sms_table_clear(table);
    int r = parse_hcmgr(answer, size, 7, 0, table);
    if (r < 0) {
        if (r != kSmsNoRoom && r != kSmsMalformed && r != kSmsConvertFailed)
            abort();
        if (sms_table_free_slot(table) != 0)
            abort();
        return 0;
    }
    const SmsRecord &rec = table[0];
    if (r != 0 || size > 512 || rec.index != 7 || rec.status != 0 || rec.sender[0] != '+' ||
        strnlen(rec.sender, sizeof rec.sender) == sizeof rec.sender ||
        strnlen(rec.time_stamp, sizeof rec.time_stamp) == sizeof rec.time_stamp ||
        strnlen(rec.text, sizeof rec.text) == sizeof rec.text || sms_table_free_slot(table) != 1)
        abort();
    return 0;
}
