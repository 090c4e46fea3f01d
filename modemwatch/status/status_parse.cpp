// Pure parsers of the modem's status answers.
#include "status_parse.h"

#include <cctype>
#include <cstring>
#include <initializer_list>

#include "fixed_str.h"

namespace {

constexpr long kNumberCap = 1000000000L; // numbers saturate here, as no field needs more

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Reads a decimal number the way "%d" does (leading white space, optional
// sign); saturates instead of overflowing. Advances p past it.
bool read_int(const char *&p, int *out)
{
    const char *q = p;
    while (is_blank(*q))
        ++q;
    bool neg = false;
    if (*q == '-' || *q == '+') {
        neg = *q == '-';
        ++q;
    }
    if (!std::isdigit(static_cast<unsigned char>(*q)))
        return false;
    long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*q))) {
        if (v < kNumberCap)
            v = v * 10 + (*q - '0');
        ++q;
    }
    if (v > kNumberCap)
        v = kNumberCap;
    *out = static_cast<int>(neg ? -v : v);
    p = q;
    return true;
}

// Reads "<n>,<m>" (the comma right after the first number, as in "%d,%d").
// Returns how many numbers were read.
int read_pair(const char *p, int *a, int *b)
{
    if (!read_int(p, a))
        return 0;
    if (*p != ',')
        return 1;
    ++p;
    return read_int(p, b) ? 2 : 1;
}

// Copies [from, end of line) into name; the line ends at CR, LF or NUL.
// Returns the length of the line part.
size_t line_part(const char *from, char *name, size_t size)
{
    size_t n = std::strcspn(from, "\r\n");
    if (size > 0) {
        size_t keep = n < size - 1 ? n : size - 1;
        std::memcpy(name, from, keep);
        name[keep] = '\0';
    }
    return n;
}

struct OperatorPrefix {
    const char *prefix;
    const char *name;
};

constexpr OperatorPrefix kOperators[] = {
    {"46605", "Asia Pacific Telecom"},
    {"46692", "Chunghwa Telecom"},
    {"46697", "Taiwan Mobile"},
    {"46689", "VIBO"},
    {"46601", "Far EasTone"},
    {"72400", "Nextel"},
    {"72402", "TIM"},
    {"72403", "TIM"},
    {"72404", "TIM"},
    {"72405", "Claro BR"},
    {"72406", "VIVO"},
    {"72407", "CTBC"},
    {"72408", "TIM"},
    {"72410", "VIVO"},
    {"72411", "VIVO"},
    {"72415", "CTBC"},
    {"72416", "Brazil Telecom"},
    {"72423", "VIVO"},
    {"72424", "Amazonia"},
    {"72431", "Oi"},
    {"72432", "CTBC"},
    {"72433", "CTBC"},
    {"72434", "CTBC"},
    {"72439", "Nextel"},
};

} // namespace

bool parse_csq(const char *text, int *value)
{
    const char *p = std::strstr(text, "CSQ:");
    if (p == nullptr)
        return false;
    p += 4;
    return read_int(p, value);
}

int csq_status_percent(int value)
{
    if (value >= 0 && value <= 30)
        return value * 100 / 31;
    if (value == 31)
        return 100;
    if (value == 99)
        return 0;
    if (value < 0)
        return 0;
    return value > 100 ? 100 : value;
}

bool csq_reader_percent(int value, int *percent)
{
    if (value == 99)
        *percent = 0;
    else if (value >= 0 && value <= 30)
        *percent = value * 100 / 31;
    else if (value >= 31 && value <= 100)
        *percent = 100;
    else if (value >= 101 && value <= 199)
        *percent = value - 99;
    else
        return false;
    return true;
}

CsqAnswer parse_csq_answer(const char *answer, int *value)
{
    if (std::strstr(answer, "CSQ:") != nullptr)
        return parse_csq(answer, value) ? CsqAnswer::kValue : CsqAnswer::kNone;
    if (std::strstr(answer, "ERROR") != nullptr)
        return CsqAnswer::kError;
    const char *comma = std::strchr(answer, ',');
    if (comma == nullptr)
        return CsqAnswer::kNone;
    const char *start = comma;
    while (start > answer && std::isdigit(static_cast<unsigned char>(start[-1])))
        --start;
    if (start == comma)
        return CsqAnswer::kNone;
    return read_int(start, value) ? CsqAnswer::kValue : CsqAnswer::kNone;
}

bool parse_cind_signal(const char *answer, int *level)
{
    const char *p = std::strstr(answer, "+CIND:");
    if (p == nullptr)
        return false;
    int first = 0;
    return read_pair(p + 6, &first, level) == 2;
}

bool parse_cfun(const char *answer, int *state)
{
    const char *p = std::strstr(answer, "CFUN:");
    if (p == nullptr)
        return false;
    p += 5;
    return read_int(p, state);
}

CopsResult parse_cops(const char *line, CopsInfo *out)
{
    out->name[0] = '\0';
    out->has_act = false;
    out->act = 0;
    const char *p = std::strstr(line, "COPS:");
    if (p == nullptr)
        return CopsResult::kNoQuotes;
    const char *open = std::strchr(p, '"');
    if (open == nullptr)
        return CopsResult::kNoQuotes;
    const char *start = open + 1;
    size_t n = std::strcspn(start, "\"\r\n");
    if (start[n] != '"' || n >= kOperatorNameMax)
        return CopsResult::kBad;
    std::memcpy(out->name, start, n);
    out->name[n] = '\0';
    const char *after = start + n + 1;
    if (*after == ',') {
        ++after;
        out->has_act = read_int(after, &out->act);
    }
    return CopsResult::kName;
}

bool cops_format_is_0_or_2(const char *answer)
{
    const char *p = std::strstr(answer, "COPS:");
    const char *first = std::strchr(p != nullptr ? p : answer, ',');
    if (first == nullptr)
        return false;
    const char *second = std::strchr(first + 1, ',');
    if (second == nullptr || second - first != 2)
        return false;
    return first[1] == '0' || first[1] == '2';
}

const char *operator_table_name(const char *code)
{
    for (const OperatorPrefix &op : kOperators)
        if (std::strncmp(code, op.prefix, 5) == 0)
            return op.name;
    return nullptr;
}

void status_operator_name(char *name, size_t size)
{
    if (std::strstr(name, "Telstra") != nullptr)
        copy_field(name, size, "Telstra");
    if (const char *mapped = operator_table_name(name))
        copy_field(name, size, mapped);
}

void reader_operator_name(char *name, size_t size)
{
    static const char *const kWords[] = {"MTS", "MegaFon", "Telstra"};
    for (const char *w : kWords)
        if (std::strstr(name, w) != nullptr) {
            copy_field(name, size, w);
            return;
        }
}

bool parse_reg(const char *line, const char *prefix, RegInfo *out)
{
    const char *p = std::strstr(line, prefix);
    if (p == nullptr)
        return false;
    p += std::strlen(prefix);
    if (std::strchr(p, ',') != nullptr) {
        int mode = 0;
        int state = 0;
        if (read_pair(p, &mode, &state) != 2)
            return false;
        out->state = state;
        out->query_now = mode == 2 || state == 0;
        return true;
    }
    if (!read_int(p, &out->state))
        return false;
    out->query_now = true;
    return true;
}

bool parse_erat(const char *line, EratInfo *out)
{
    const char *p = std::strstr(line, "+ERAT:");
    if (p == nullptr)
        return false;
    p += 6;
    int n = 0;
    if (!read_int(p, &n))
        return false;
    switch (n) {
    case 0: *out = {"GSM", 0}; break;
    case 2: *out = {"WCDMA", 2}; break;
    case 3: *out = {"EDGE", 0}; break;
    case 4: *out = {"HSDPA", 2}; break;
    case 5: *out = {"HSUPA", 2}; break;
    case 6: *out = {"HSPA", 2}; break;
    default: *out = {"", n}; break;
    }
    return true;
}

int qcnr_service_type(const char *line)
{
    return std::strstr(line, "WCDMA") != nullptr ? 2 : 0;
}

bool parse_cgact1(const char *line, int *state)
{
    const char *p = std::strstr(line, "CGACT: 1");
    if (p == nullptr || p[8] != ',')
        return false;
    p += 9;
    return read_int(p, state);
}

bool parse_sysinfo(const char *answer, SysinfoInfo *out)
{
    const char *p = std::strstr(answer, "SYSINFO:");
    if (p == nullptr)
        return false;
    p += 8;
    int field[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (*p != ',')
                return false;
            ++p;
        }
        if (!read_int(p, &field[k]))
            return false;
    }
    out->roaming = field[2] == 1;
    out->service_type = field[3] == 3 ? 0 : 2;
    return true;
}

bool parse_atei_model(const char *answer, char *name, size_t size)
{
    const char *p = std::strstr(answer, "Model");
    if (p == nullptr)
        p = std::strstr(answer, "MODEL");
    if (p == nullptr)
        return false;
    p += strnlen(p, 7);
    line_part(p, name, size);
    return true;
}

GmmResult parse_gmm(const char *answer, char *name, size_t size)
{
    if (size > 0)
        name[0] = '\0';
    const char *p = std::strstr(answer, "+CGMM:");
    if (p != nullptr)
        p += 6;
    else if ((p = std::strstr(answer, "+GMM:")) != nullptr)
        p += 5;
    if (p != nullptr) {
        if (*p == ' ')
            ++p;
    } else {
        // A modem with echo on repeats the command first; the model line
        // follows it as it would follow nothing on a modem with echo off.
        const char *rest = answer;
        for (const char *echo : {"AT+CGMM\r", "AT+GMM\r"}) {
            const size_t n = std::strlen(echo);
            if (std::strncmp(answer, echo, n) == 0) {
                rest = answer + n;
                break;
            }
        }
        if (strnlen(rest, 3) <= 2)
            return GmmResult::kNoResponse;
        p = rest + 2;
    }
    char part[kModelNameMax];
    if (line_part(p, part, sizeof part) >= kModelNameMax)
        return GmmResult::kTooLong;
    copy_field(name, size, part);
    return GmmResult::kName;
}

namespace {

bool has(const char *line, const char *text) { return std::strstr(line, text) != nullptr; }

void classify_status_line(StatusLine *out)
{
    const char *line = out->text;
    out->ok = true;
    if (has(line, "+CMTI:")) {
        out->kind = StatusKind::kSmsNotice;
    } else if (has(line, "RING") || has(line, "+CLIP")) {
        out->kind = StatusKind::kRing;
    } else if (has(line, "*QCNR:")) {
        out->kind = StatusKind::kQcnr;
        out->value = qcnr_service_type(line);
    } else if (has(line, "+CGREG:")) {
        out->kind = StatusKind::kPacketReg;
        out->ok = parse_reg(line, "+CGREG:", &out->reg);
    } else if (has(line, "+CREG:")) {
        out->kind = StatusKind::kCircuitReg;
        out->ok = parse_reg(line, "+CREG:", &out->reg);
    } else if (has(line, "CSQ:")) {
        out->kind = StatusKind::kSignal;
        out->ok = parse_csq(line, &out->value);
    } else if (has(line, "+COPS:")) {
        out->kind = StatusKind::kOperator;
        out->cops_result = parse_cops(line, &out->cops);
    } else if (has(line, "+ERAT:")) {
        out->kind = StatusKind::kRadio;
        out->ok = parse_erat(line, &out->erat);
    } else if (has(line, "CGACT: 1")) {
        out->kind = StatusKind::kContext;
        out->ok = parse_cgact1(line, &out->value);
    } else {
        out->kind = StatusKind::kOther;
    }
}

} // namespace

bool next_status_line(const char *answer, size_t *pos, StatusLine *out)
{
    const char *p = answer + *pos;
    while (*p != '\0') {
        const char *nl = std::strchr(p, '\n');
        const size_t len = nl != nullptr ? static_cast<size_t>(nl - p) + 1 : std::strlen(p);
        const char *line = p;
        p += len;
        *pos += len;
        if (len <= 2)
            continue;
        const size_t keep = len < sizeof out->text ? len : sizeof out->text - 1;
        std::memcpy(out->text, line, keep);
        out->text[keep] = '\0';
        if (has(out->text, "AT\r") || has(out->text, "OK\r"))
            continue;
        out->kind = StatusKind::kOther;
        out->value = 0;
        out->reg = RegInfo{};
        out->cops_result = CopsResult::kBad;
        out->erat = EratInfo{};
        classify_status_line(out);
        return true;
    }
    return false;
}
