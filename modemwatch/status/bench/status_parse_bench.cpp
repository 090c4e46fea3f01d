// Status answer parsers: lines per second over the answers of one status
// query (operator, signal, packet and circuit registration, radio
// technology, context state), each line given to the parser of its kind.
#include <benchmark/benchmark.h>

#include <cstring>

#include "status_parse.h"

namespace {

const char *const kLines[] = {
    "+COPS: 0,2,\"46692\",2\r\n",
    "+CSQ: 17,99\r\n",
    "+CGREG: 2,1,\"2E3A\",\"0C1B2D3\",2\r\n",
    "+CREG: 0,5\r\n",
    "+ERAT: 4,2,0,0\r\n",
    "+CGACT: 1,1\r\n",
    "+CMTI: \"SM\",3\r\n",
    "+COPS: 0,0,\"Chunghwa Telecom\",7\r\n",
};

int parse_line(const char *line)
{
    if (std::strstr(line, "+CGREG:") != nullptr) {
        RegInfo reg{};
        return parse_reg(line, "+CGREG:", &reg) ? reg.state : -1;
    }
    if (std::strstr(line, "+CREG:") != nullptr) {
        RegInfo reg{};
        return parse_reg(line, "+CREG:", &reg) ? reg.state : -1;
    }
    if (std::strstr(line, "CSQ:") != nullptr) {
        int value = 0;
        return parse_csq(line, &value) ? csq_status_percent(value) : -1;
    }
    if (std::strstr(line, "+COPS:") != nullptr) {
        CopsInfo cops{};
        (void)parse_cops(line, &cops);
        status_operator_name(cops.name, sizeof cops.name);
        return cops.name[0];
    }
    if (std::strstr(line, "+ERAT:") != nullptr) {
        EratInfo erat{};
        return parse_erat(line, &erat) ? erat.type : -1;
    }
    if (std::strstr(line, "CGACT: 1") != nullptr) {
        int state = 0;
        return parse_cgact1(line, &state) ? state : -1;
    }
    return 0;
}

void BM_StatusLines(benchmark::State &state)
{
    for (auto _ : state) {
        for (const char *line : kLines)
            benchmark::DoNotOptimize(parse_line(line));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kLines)));
}
BENCHMARK(BM_StatusLines);

} // namespace

BENCHMARK_MAIN();
