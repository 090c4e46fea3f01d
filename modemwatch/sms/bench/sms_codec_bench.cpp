// SMS codec throughput: listing entries parsed into the store table and
// SMS-SUBMIT PDUs built from UTF-8 text, per second, for full-length 7-bit
// and UCS-2 messages.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "sms_codec.h"

namespace {

const char kNumber[] = "+886912345678";

std::string seven_bit_text()
{
    std::string t;
    while (t.size() < 160)
        t += "The quick brown fox jumps over the lazy dog. ";
    return t.substr(0, 160);
}

std::string ucs2_text()
{
    std::string t;
    for (int k = 0; k < 70; ++k)
        t += "\xE4\xB8\xAD"; // U+4E2D
    return t;
}

// A "+CMGL:" entry of an SMS-DELIVER carrying text: our own SMS-SUBMIT with
// its first octet, reference and validity turned into a DELIVER's first
// octet and time stamp.
std::string deliver_entry(const std::string &text)
{
    std::vector<uint16_t> units(text.size() + 1);
    size_t count = 0;
    if (utf8_text_to_units(text.c_str(), units.data(), units.size(), &count) != 0)
        return "";
    SmsCoding coding = gsm7_sendable(units.data(), count) ? kSmsGsm7 : kSmsUcs2;
    char hex[kSubmitHexSize];
    int n = build_submit_pdu(kNumber, units.data(), count, coding, hex, sizeof hex);
    if (n < 0)
        return "";
    std::string submit(hex, static_cast<size_t>(n));
    char address[32];
    size_t address_len = static_cast<size_t>(encode_address(kNumber, address, sizeof address));
    std::string pdu = "00" "04" + std::string(address) + "00" + submit.substr(6 + address_len + 2, 2) +
                      "52101131215040" + submit.substr(6 + address_len + 6);
    return "+CMGL: 7,0,," + std::to_string(pdu.size() / 2 - 1) + "\r\n" + pdu;
}

void decode(benchmark::State &state, const std::string &text)
{
    std::string entry = deliver_entry(text);
    static SmsRecord table[kSmsRecords];
    sms_table_clear(table);
    for (auto _ : state) {
        int r = parse_cmgl_entry(entry.data(), entry.size(), table);
        if (r != 0) {
            state.SkipWithError("entry refused");
            break;
        }
        table[0].status = -1;
        benchmark::DoNotOptimize(table[0].text[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

void encode(benchmark::State &state, const std::string &text)
{
    std::vector<uint16_t> units(text.size() + 1);
    char hex[kSubmitHexSize];
    for (auto _ : state) {
        size_t count = 0;
        if (utf8_text_to_units(text.c_str(), units.data(), units.size(), &count) != 0) {
            state.SkipWithError("text refused");
            break;
        }
        SmsCoding coding = gsm7_sendable(units.data(), count) ? kSmsGsm7 : kSmsUcs2;
        int n = build_submit_pdu(kNumber, units.data(), count, coding, hex, sizeof hex);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(hex[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DecodeDeliver7bit(benchmark::State &state) { decode(state, seven_bit_text()); }
void BM_DecodeDeliverUcs2(benchmark::State &state) { decode(state, ucs2_text()); }
void BM_EncodeSubmit7bit(benchmark::State &state) { encode(state, seven_bit_text()); }
void BM_EncodeSubmitUcs2(benchmark::State &state) { encode(state, ucs2_text()); }

BENCHMARK(BM_DecodeDeliver7bit);
BENCHMARK(BM_DecodeDeliverUcs2);
BENCHMARK(BM_EncodeSubmit7bit);
BENCHMARK(BM_EncodeSubmitUcs2);

} // namespace

BENCHMARK_MAIN();
