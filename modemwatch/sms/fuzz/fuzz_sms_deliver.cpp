// Fuzzes the "+CMGL:" entry parser (and the PDU decoder under it) with one
// entry: the result is a record position or one of its codes, a refused
// entry leaves the table as it was, and a taken one holds NUL-terminated
// UTF-8 within its fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sms_codec.h"

namespace {

bool utf8_field(const char *field, size_t size)
{
    size_t n = strnlen(field, size);
    if (n == size)
        return false;
    for (size_t k = 0; k < n;) {
        size_t len = utf8_char_length(field + k, n - k);
        if (len == 0)
            return false;
        k += len;
    }
    return true;
}

SmsRecord table[kSmsRecords];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *entry = reinterpret_cast<const char *>(data);
    sms_table_clear(table);
    table[0].status = 1; // the first free record is the second
    int r = parse_cmgl_entry(entry, size, table);
    if (r < 0) {
        if (r != kSmsNoRoom && r != kSmsMalformed && r != kSmsConvertFailed && r != kSmsIllegalUtf8)
            abort();
        if (sms_table_free_slot(table) != 1)
            abort();
        return 0;
    }
    if (r != 1 || size > 512)
        abort();
    const SmsRecord &rec = table[1];
    if (rec.status < 0 || rec.status > 3 || !utf8_field(rec.sender, sizeof rec.sender) ||
        !utf8_field(rec.text, sizeof rec.text) ||
        strnlen(rec.time_stamp, sizeof rec.time_stamp) != 19)
        abort();

    // The decoder alone, over the same bytes taken as PDU hex.
    SmsPdu pdu;
    if (decode_pdu(entry, size, -1, &pdu) == 0 &&
        (!utf8_field(pdu.address, sizeof pdu.address) || !utf8_field(pdu.text, sizeof pdu.text)))
        abort();
    return 0;
}
