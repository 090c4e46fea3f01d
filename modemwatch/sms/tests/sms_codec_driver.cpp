// Tests only: the SMS codec on a line protocol, so that a test can hold its
// output against an independent decoder. Text and fields travel as hex of
// their bytes.
//   submit NUMBER TEXT_HEX   -> "pdu HEX CMGS_LENGTH" per piece, then "end";
//                               or "error CODE"
//   deliver ENTRY_HEX        -> "ok SENDER_HEX TIME_HEX TEXT_HEX" or "error CODE"
//                               (ENTRY_HEX: a whole "+CMGL:" entry)
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "sms_codec.h"

namespace {

std::string to_hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

bool from_hex(const std::string &hex, std::string *bytes)
{
    if (hex.size() % 2 != 0)
        return false;
    bytes->clear();
    for (size_t k = 0; k < hex.size(); k += 2) {
        int hi = hex_digit(hex[k]), lo = hex_digit(hex[k + 1]);
        if (hi < 0 || lo < 0)
            return false;
        *bytes += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

void submit(const std::string &number, const std::string &text)
{
    std::vector<uint16_t> units(text.size() + 1);
    size_t count = 0;
    int r = utf8_text_to_units(text.c_str(), units.data(), units.size(), &count);
    if (r < 0) {
        std::cout << "error " << r << "\n";
        return;
    }
    SmsCoding coding = gsm7_sendable(units.data(), count) ? kSmsGsm7 : kSmsUcs2;
    std::ostringstream out;
    size_t at = 0;
    do {
        size_t len = sms_piece_length(units.data() + at, count - at, coding);
        char hex[kSubmitHexSize];
        int n = build_submit_pdu(number.c_str(), units.data() + at, len, coding, hex, sizeof hex);
        if (n < 0) {
            std::cout << "error " << n << "\n";
            return;
        }
        out << "pdu " << hex << " " << submit_cmgs_length(n) << "\n";
        at += len;
    } while (at < count);
    std::cout << out.str() << "end\n";
}

void deliver(const std::string &entry)
{
    static SmsRecord table[kSmsRecords];
    sms_table_clear(table);
    int r = parse_cmgl_entry(entry.data(), entry.size(), table);
    if (r < 0) {
        std::cout << "error " << r << "\n";
        return;
    }
    const SmsRecord &rec = table[r];
    std::cout << "ok " << to_hex(rec.sender) << " " << to_hex(rec.time_stamp) << " "
              << to_hex(rec.text) << "\n";
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb, a, b, bytes;
        in >> verb >> a >> b;
        if (verb == "submit" && from_hex(b, &bytes))
            submit(a, bytes);
        else if (verb == "deliver" && from_hex(a, &bytes))
            deliver(bytes);
        else
            std::cout << "error usage\n";
        std::cout.flush();
    }
    return 0;
}
