// The request files other programs leave in /tmp: the AT request record
// (its device, command and time-out checks) and the decimal numbers of
// "/tmp/sms_send", "/tmp/sms_delete", "/tmp/delete_index" and "/tmp/rdsts".
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sms_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int value = -1;
    if (sms_parse_request_number(reinterpret_cast<const char *>(data), size, &value) &&
        (value < 0 || value > 0xFFFF))
        __builtin_trap();

    static unsigned char rec[kAtRequestSize];
    std::memset(rec, 0, sizeof rec);
    std::memcpy(rec, data, size < sizeof rec ? size : sizeof rec);
    long seconds = -1;
    long micros = -1;
    if (sms_at_request_ok(rec, "/dev/ttyUSB1", &seconds, &micros)) {
        const char *command = reinterpret_cast<const char *>(rec + 32);
        const size_t len = strnlen(command, 128);
        if (len == 128 || command[len - 1] != '\r' || std::strchr(command, '\n') != nullptr ||
            std::memcmp(rec, "/dev/ttyUSB1", 13) != 0 || seconds < 0 || seconds > 60 ||
            micros < 0 || micros > 999999)
            __builtin_trap();
    }
    return 0;
}
