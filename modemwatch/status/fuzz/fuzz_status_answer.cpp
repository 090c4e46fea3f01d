// The status query's answer parser: walks whole answers line by line. Each
// step moves forward, each line is NUL-terminated within its field and no
// longer than what it consumed, and the values of each kind stay in range.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "status_parse.h"

namespace {
StatusLine g_line;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= kStatusLineMax)
        return 0; // an answer buffer holds less
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t length = std::strlen(text.c_str());
    size_t pos = 0;
    while (true) {
        const size_t before = pos;
        if (!next_status_line(text.c_str(), &pos, &g_line))
            break;
        const size_t len = strnlen(g_line.text, sizeof g_line.text);
        if (pos <= before || pos > length || len == sizeof g_line.text || len > pos - before ||
            len <= 2)
            __builtin_trap();
        switch (g_line.kind) {
        case StatusKind::kSignal: {
            const int percent = csq_status_percent(g_line.value);
            if (g_line.ok && (percent < 0 || percent > 100))
                __builtin_trap();
            break;
        }
        case StatusKind::kOperator:
            if (g_line.cops_result == CopsResult::kName) {
                if (strnlen(g_line.cops.name, sizeof g_line.cops.name) >= sizeof g_line.cops.name)
                    __builtin_trap();
                status_operator_name(g_line.cops.name, sizeof g_line.cops.name);
                if (strnlen(g_line.cops.name, sizeof g_line.cops.name) >= sizeof g_line.cops.name)
                    __builtin_trap();
            }
            break;
        case StatusKind::kRadio:
            if (g_line.ok && g_line.erat.text == nullptr)
                __builtin_trap();
            break;
        case StatusKind::kQcnr:
            if (g_line.value != 0 && g_line.value != 2)
                __builtin_trap();
            break;
        default:
            break;
        }
    }
    if (pos != length)
        __builtin_trap();
    return 0;
}
