// Command values and dump-file lines: never read or write out of bounds, and
// a formatted line parses back to the same entry.
#include "parse.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    // Exact-size buffers so that any overrun is caught.
    for (int cap : {0, 3, 4, 64}) {
        std::vector<unsigned char> out(static_cast<size_t>(cap));
        int n = parse_value(text.c_str(), out.data(), cap);
        if (n > cap)
            std::abort();
    }
    std::vector<unsigned char> value(4096);
    unsigned int key = 0;
    int n = parse_dump_line(text.data(), text.size(), &key, value.data(), static_cast<int>(value.size()));
    if (n >= 0) {
        std::string again = format_dump_line(key, value.data(), n);
        std::vector<unsigned char> back(static_cast<size_t>(n));
        unsigned int key2 = 0;
        if (parse_dump_line(again.data(), again.size(), &key2, back.data(), n) != n || key2 != key ||
            (n > 0 && std::memcmp(back.data(), value.data(), static_cast<size_t>(n)) != 0))
            std::abort();
    }
    return 0;
}
