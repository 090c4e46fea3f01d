// SMS store listing parser: a 20 KB "+CMGL" answer of full-length 7-bit
// messages parsed into an empty table (a SIM read for the first time), and
// the same answer again into the table that already holds it (a turn with
// nothing new).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sms_store.h"

namespace {

// One "+CMGL:" entry: an SMS-DELIVER of 160 septets from a fixed sender.
std::string entry(int index)
{
    std::vector<uint16_t> units;
    for (int k = 0; k < 160; ++k)
        units.push_back(static_cast<uint16_t>('a' + (k + index) % 26));
    uint8_t septets[160];
    (void)text_to_septets(units.data(), units.size(), septets, sizeof septets);
    uint8_t octets[140];
    const size_t n = pack_septets(septets, 160, octets);
    // Empty service centre, DELIVER, +886912345678, PID 00, DCS 00, time
    // stamp, 160 septets.
    std::string pdu = "00" "04" "0C91889621436587" "00" "00" "42605121436500" "A0";
    char hex[3];
    for (size_t k = 0; k < n; ++k) {
        std::snprintf(hex, sizeof hex, "%02X", octets[k]);
        pdu += hex;
    }
    char head[48];
    std::snprintf(head, sizeof head, "+CMGL: %d,0,,%zu\r\n", index, pdu.size() / 2 - 1);
    return head + pdu + "\r\n";
}

std::string listing_20k()
{
    std::string out = "AT+CMGL=0\r\r\n";
    for (int index = 0; out.size() + 400 < 20000; ++index)
        out += entry(index);
    return out + "\r\nOK\r\n";
}

SmsRecord g_table[kSmsRecords];

void BM_ListingIntoEmptyTable(benchmark::State &state)
{
    const std::string answer = listing_20k();
    int taken = 0;
    for (auto _ : state) {
        sms_table_clear(g_table);
        taken = sms_parse_listing(answer.data(), answer.size(), g_table);
        benchmark::DoNotOptimize(taken);
    }
    state.counters["entries"] = taken;
    state.counters["bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_ListingIntoEmptyTable);

void BM_ListingAlreadyStored(benchmark::State &state)
{
    const std::string answer = listing_20k();
    sms_table_clear(g_table);
    (void)sms_parse_listing(answer.data(), answer.size(), g_table);
    for (auto _ : state)
        benchmark::DoNotOptimize(sms_parse_listing(answer.data(), answer.size(), g_table));
}
BENCHMARK(BM_ListingAlreadyStored);

} // namespace

BENCHMARK_MAIN();
