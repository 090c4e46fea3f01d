// The status answer parsers: tables of answers, real captured ones beside
// malformed ones.
#include "status_parse.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>

#include "at_vectors.h"

namespace {

TEST(StatusParse, CsqPercentOfTheStatusQuery)
{
    struct Case {
        int value;
        int percent;
    };
    const Case cases[] = {
        {99, 0},  {31, 100}, {15, 48},  {45, 45},  {0, 0},   {30, 96},  {1, 3},
        {100, 100}, {32, 32}, {120, 100}, {-3, 0},   {1000000000, 100},
    };
    for (const Case &c : cases)
        EXPECT_EQ(csq_status_percent(c.value), c.percent) << c.value;
}

TEST(StatusParse, CsqPercentOfTheSignalReader)
{
    struct Case {
        int value;
        bool reading;
        int percent;
    };
    const Case cases[] = {
        {45, true, 100}, {120, true, 21}, {99, true, 0},    {15, true, 48},  {31, true, 100},
        {100, true, 100}, {101, true, 2},  {199, true, 100}, {200, false, 0}, {-1, false, 0},
    };
    for (const Case &c : cases) {
        int percent = -7;
        EXPECT_EQ(csq_reader_percent(c.value, &percent), c.reading) << c.value;
        if (c.reading) {
            EXPECT_EQ(percent, c.percent) << c.value;
        }
    }
}

TEST(StatusParse, CsqAnswersOfTheSignalReader)
{
    struct Case {
        const char *answer;
        CsqAnswer kind;
        int value;
    };
    const Case cases[] = {
        {"\r\n+CSQ: 17,99\r\n\r\nOK\r\n", CsqAnswer::kValue, 17},
        {"+CSQ:4,0", CsqAnswer::kValue, 4},
        {"AT+CSQ\r\r\n+CSQ: 120,99\r\n", CsqAnswer::kValue, 120},
        {"\r\nERROR\r\n", CsqAnswer::kError, 0},
        {"AT+CSQ\r\nAT+CSQ\r\n+CME ERROR: 515", CsqAnswer::kError, 0},
        {"\r\n21,99\r\n", CsqAnswer::kValue, 21},       // the number before the first comma
        {"\r\nOK\r\n", CsqAnswer::kNone, 0},
        {"+CSQ: ,99", CsqAnswer::kNone, 0},              // "CSQ:" without a number
        {"abc,def", CsqAnswer::kNone, 0},
        {",", CsqAnswer::kNone, 0},
        {"99999999999999999999,1", CsqAnswer::kValue, 1000000000}, // saturates
    };
    for (const Case &c : cases) {
        int value = -7;
        EXPECT_EQ(parse_csq_answer(c.answer, &value), c.kind) << c.answer;
        if (c.kind == CsqAnswer::kValue) {
            EXPECT_EQ(value, c.value) << c.answer;
        }
    }
}

TEST(StatusParse, Cops)
{
    struct Case {
        std::string line;
        CopsResult result;
        std::string name;
        bool has_act;
        int act;
    };
    const Case cases[] = {
        {"+COPS: 0,2,\"46692\",2\r\n", CopsResult::kName, "46692", true, 2},
        {"+COPS: 1,0,\"CHINA MOBILE\"", CopsResult::kName, "CHINA MOBILE", false, 0},
        {"+COPS: 0,0,\"I OMNITEL\"\r\n", CopsResult::kName, "I OMNITEL", false, 0},
        {"+COPS: 2,2,\"20404\",6", CopsResult::kName, "20404", true, 6},
        {"+COPS: 0,0,\"\",7", CopsResult::kName, "", true, 7},
        {"+COPS: 0,0,\"MTN\",", CopsResult::kName, "MTN", false, 0},
        {"+COPS: 0", CopsResult::kNoQuotes, "", false, 0},
        {"SOME RANDOM RESPONSE", CopsResult::kNoQuotes, "", false, 0},
        {"+COPS: 0,0,\"unterminated\r\n\"x\"", CopsResult::kBad, "", false, 0},
        {"+COPS: 0,0,\"" + std::string(100, 'x') + "\",2", CopsResult::kBad, "", false, 0},
        {"+COPS: 0,0,\"" + std::string(99, 'x') + "\",2", CopsResult::kName, std::string(99, 'x'),
         true, 2},
    };
    for (const Case &c : cases) {
        CopsInfo info{};
        ASSERT_EQ(parse_cops(c.line.c_str(), &info), c.result) << c.line;
        if (c.result != CopsResult::kName)
            continue;
        EXPECT_EQ(std::string(info.name), c.name) << c.line;
        EXPECT_EQ(info.has_act, c.has_act) << c.line;
        if (c.has_act) {
            EXPECT_EQ(info.act, c.act) << c.line;
        }
    }
}

TEST(StatusParse, CopsFormatField)
{
    EXPECT_TRUE(cops_format_is_0_or_2("AT+COPS?\r\r\n+COPS: 0,2,\"46692\",2\r\n"));
    EXPECT_TRUE(cops_format_is_0_or_2("+COPS: 0,0,\"Telstra\",2"));
    EXPECT_FALSE(cops_format_is_0_or_2("+COPS: 0,1,\"Tel\",2"));
    EXPECT_FALSE(cops_format_is_0_or_2("+COPS: 0,22,\"x\""));
    EXPECT_FALSE(cops_format_is_0_or_2("+COPS: 0"));
    EXPECT_FALSE(cops_format_is_0_or_2("+COPS: 0,2"));
}

TEST(StatusParse, OperatorTable)
{
    const std::map<std::string, const char *> table = {
        {"46605", "Asia Pacific Telecom"}, {"46692", "Chunghwa Telecom"},
        {"46697", "Taiwan Mobile"},        {"46689", "VIBO"},
        {"46601", "Far EasTone"},          {"72400", "Nextel"},
        {"72402", "TIM"},                  {"72403", "TIM"},
        {"72404", "TIM"},                  {"72405", "Claro BR"},
        {"72406", "VIVO"},                 {"72407", "CTBC"},
        {"72408", "TIM"},                  {"72410", "VIVO"},
        {"72411", "VIVO"},                 {"72415", "CTBC"},
        {"72416", "Brazil Telecom"},       {"72423", "VIVO"},
        {"72424", "Amazonia"},             {"72431", "Oi"},
        {"72432", "CTBC"},                 {"72433", "CTBC"},
        {"72434", "CTBC"},                 {"72439", "Nextel"},
    };
    for (const auto &[code, name] : table) {
        ASSERT_NE(operator_table_name(code.c_str()), nullptr) << code;
        EXPECT_STREQ(operator_table_name(code.c_str()), name) << code;
        // An IMSI begins with the same digits.
        EXPECT_STREQ(operator_table_name((code + "0123456789").c_str()), name) << code;
    }
    for (const char *other : {"4669", "46600", "72401", "", "Chunghwa", "72409"})
        EXPECT_EQ(operator_table_name(other), nullptr) << other;
}

TEST(StatusParse, OperatorNameRules)
{
    struct Case {
        const char *in;
        const char *status;
        const char *reader;
    };
    const Case cases[] = {
        {"46692", "Chunghwa Telecom", "46692"},
        {"Telstra Mobile", "Telstra", "Telstra"},
        {"MTS RUS", "MTS RUS", "MTS"},
        {"MegaFon", "MegaFon", "MegaFon"},
        {"vodafone ES", "vodafone ES", "vodafone ES"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        char a[kOperatorNameMax];
        char b[kOperatorNameMax];
        std::strcpy(a, c.in);
        std::strcpy(b, c.in);
        status_operator_name(a, sizeof a);
        reader_operator_name(b, sizeof b);
        EXPECT_STREQ(a, c.status) << c.in;
        EXPECT_STREQ(b, c.reader) << c.in;
    }
    char small[8] = "46692";
    status_operator_name(small, sizeof small);
    EXPECT_STREQ(small, "Chunghw"); // cut to the field
}

TEST(StatusParse, Registration)
{
    struct Case {
        const char *line;
        const char *prefix;
        bool ok;
        int state;
        bool query_now;
    };
    const Case cases[] = {
        {"+CGREG: 2,0\r\n", "+CGREG:", true, 0, true},
        {"+CGREG: 0,1\r\n", "+CGREG:", true, 1, false},
        {"+CGREG: 2,1\r\n", "+CGREG:", true, 1, true},
        {"+CGREG: 1,0\r\n", "+CGREG:", true, 0, true},
        {"+CGREG: 0,5\r\n", "+CGREG:", true, 5, false},
        {"+CGREG: 1\r\n", "+CGREG:", true, 1, true},
        {"+CREG: 1,3", "+CREG:", true, 3, false},
        {"+CREG:002,001,\"18d8\",\"ffff\"", "+CREG:", true, 1, true},
        {"+CREG: 11", "+CREG:", true, 11, true},
        // One number with a comma behind it: the state is not there.
        {"+CREG: 1,\"CE00\",\"00005449\"", "+CREG:", false, 0, false},
        {"+CREG: 2,,", "+CREG:", false, 0, false},
        {"+CREG: x", "+CREG:", false, 0, false},
        {"+CREG:", "+CREG:", false, 0, false},
        {"+CGREG: 1,1", "+CREG:", false, 0, false},
    };
    for (const Case &c : cases) {
        RegInfo reg{-9, false};
        ASSERT_EQ(parse_reg(c.line, c.prefix, &reg), c.ok) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(reg.state, c.state) << c.line;
        EXPECT_EQ(reg.query_now, c.query_now) << c.line;
    }
}

TEST(StatusParse, RadioTechnology)
{
    struct Case {
        const char *line;
        bool ok;
        const char *text;
        int type;
    };
    const Case cases[] = {
        {"+ERAT: 0,1\r\n", true, "GSM", 0},   {"+ERAT: 2,0", true, "WCDMA", 2},
        {"+ERAT: 3,0", true, "EDGE", 0},      {"+ERAT: 4,0", true, "HSDPA", 2},
        {"+ERAT: 5,0", true, "HSUPA", 2},     {"+ERAT: 6,0", true, "HSPA", 2},
        {"+ERAT: 1,0", true, "", 1},          {"+ERAT: 7", true, "", 7},
        {"+ERAT: ,", false, "", 0},           {"ERAT: 2", false, "", 0},
    };
    for (const Case &c : cases) {
        EratInfo erat{};
        ASSERT_EQ(parse_erat(c.line, &erat), c.ok) << c.line;
        if (!c.ok)
            continue;
        EXPECT_STREQ(erat.text, c.text) << c.line;
        EXPECT_EQ(erat.type, c.type) << c.line;
    }
    EXPECT_EQ(qcnr_service_type("*QCNR: WCDMA\r\n"), 2);
    EXPECT_EQ(qcnr_service_type("*QCNR: GSM\r\n"), 0);
}

TEST(StatusParse, ContextAndIndicators)
{
    struct Cgact {
        const char *line;
        bool ok;
        int state;
    };
    const Cgact cgact[] = {
        {"+CGACT: 1,0\r\n", true, 0}, {"+CGACT: 1, 1\r\n", true, 1}, {"+CGACT: 1,1", true, 1},
        {"+CGACT: 10,0", false, 0},   {"+CGACT: 1", false, 0},       {"+CGACT: 1,x", false, 0},
    };
    for (const Cgact &c : cgact) {
        int state = -9;
        ASSERT_EQ(parse_cgact1(c.line, &state), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(state, c.state) << c.line;
        }
    }

    int level = -9;
    EXPECT_TRUE(parse_cind_signal("\r\n+CIND: 5,3,1,0\r\nOK\r\n", &level));
    EXPECT_EQ(level, 3);
    EXPECT_FALSE(parse_cind_signal("+CIND: 5", &level));
    EXPECT_FALSE(parse_cind_signal("+CIND: (\"battchg\",(0-5))", &level));

    int state = -9;
    EXPECT_TRUE(parse_cfun("+CFUN: 4\r\n", &state));
    EXPECT_EQ(state, 4);
    EXPECT_FALSE(parse_cfun("+CFUN:\r\n", &state));

    struct Sys {
        const char *answer;
        bool ok;
        bool roaming;
        int type;
    };
    const Sys sys[] = {
        {"^SYSINFO: 2,3,1,5,1\r\n", true, true, 2}, {"^SYSINFO:2,3,0,3,1", true, false, 0},
        {"^SYSINFO: 2,3,0,4", true, false, 2},      {"^SYSINFO: 2,3,1", false, false, 0},
        {"^SYSINFO: 2,3,,3", false, false, 0},      {"SYSINFO", false, false, 0},
    };
    for (const Sys &c : sys) {
        SysinfoInfo info{};
        ASSERT_EQ(parse_sysinfo(c.answer, &info), c.ok) << c.answer;
        if (!c.ok)
            continue;
        EXPECT_EQ(info.roaming, c.roaming) << c.answer;
        EXPECT_EQ(info.service_type, c.type) << c.answer;
    }
}

TEST(StatusParse, AnswerLinesByTheFirstRuleThatMatches)
{
    // One answer of every kind of line, as the status query receives it
    // (blank lines, the final OK and a bare "AT" echo are skipped; the echo
    // of a longer command is a line of no kind).
    const char *answer = "AT+CSQ\r\r\n"
                         "+CMTI: \"SM\",3\r\n"
                         "+CRING: VOICE\r\n"
                         "*QCNR: WCDMA\r\n"
                         "+CGREG: 2,0\r\n"
                         "+CREG: 5\r\n"
                         "+CSQ: 15,99\r\n"
                         "+COPS: 0,2,\"46692\",2\r\n"
                         "+COPS: 0\r\n"
                         "+ERAT: 5,0\r\n"
                         "+CGACT: 1, 0\r\n"
                         "+CSQ: x\r\n"
                         "RING +CSQ: 20,99\r\n" // the first rule wins
                         "+CGACT: 2,1\r\n"
                         "\r\n"
                         "OK\r\n"
                         "last line without its end";
    struct Row {
        StatusKind kind;
        bool ok;
        int value;
        const char *text;
    } rows[] = {
        {StatusKind::kOther, true, 0, "AT+CSQ\r\r\n"},
        {StatusKind::kSmsNotice, true, 0, "+CMTI: \"SM\",3\r\n"},
        {StatusKind::kRing, true, 0, "+CRING: VOICE\r\n"},
        {StatusKind::kQcnr, true, 2, "*QCNR: WCDMA\r\n"},
        {StatusKind::kPacketReg, true, 0, "+CGREG: 2,0\r\n"},
        {StatusKind::kCircuitReg, true, 0, "+CREG: 5\r\n"},
        {StatusKind::kSignal, true, 15, "+CSQ: 15,99\r\n"},
        {StatusKind::kOperator, true, 0, "+COPS: 0,2,\"46692\",2\r\n"},
        {StatusKind::kOperator, true, 0, "+COPS: 0\r\n"},
        {StatusKind::kRadio, true, 0, "+ERAT: 5,0\r\n"},
        {StatusKind::kContext, true, 0, "+CGACT: 1, 0\r\n"},
        {StatusKind::kSignal, false, 0, "+CSQ: x\r\n"},
        {StatusKind::kRing, true, 0, "RING +CSQ: 20,99\r\n"},
        {StatusKind::kOther, true, 0, "+CGACT: 2,1\r\n"},
        {StatusKind::kOther, true, 0, "last line without its end"},
    };
    static StatusLine line;
    size_t pos = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        ASSERT_TRUE(next_status_line(answer, &pos, &line));
        EXPECT_EQ(line.kind, row.kind);
        EXPECT_EQ(line.ok, row.ok);
        EXPECT_STREQ(line.text, row.text);
        if (row.kind == StatusKind::kSignal || row.kind == StatusKind::kQcnr) {
            EXPECT_EQ(line.value, row.value);
        }
    }
    EXPECT_FALSE(next_status_line(answer, &pos, &line));
    EXPECT_EQ(pos, std::strlen(answer));
    // What each kind's parser found.
    pos = 0;
    ASSERT_TRUE(next_status_line("+CGREG: 2,0\r\n", &pos, &line));
    EXPECT_EQ(line.reg.state, 0);
    EXPECT_TRUE(line.reg.query_now);
    pos = 0;
    ASSERT_TRUE(next_status_line("+COPS: 0,2,\"46692\",2\r\n", &pos, &line));
    EXPECT_EQ(line.cops_result, CopsResult::kName);
    EXPECT_STREQ(line.cops.name, "46692");
    EXPECT_EQ(line.cops.act, 2);
    pos = 0;
    ASSERT_TRUE(next_status_line("+COPS: 0\r\n", &pos, &line));
    EXPECT_EQ(line.cops_result, CopsResult::kNoQuotes);
    pos = 0;
    ASSERT_TRUE(next_status_line("+ERAT: 5,0\r\n", &pos, &line));
    EXPECT_STREQ(line.erat.text, "HSUPA");
    EXPECT_EQ(line.erat.type, 2);
    pos = 0;
    EXPECT_FALSE(next_status_line("AT\r\r\nOK\r\n\r\n", &pos, &line));
}

TEST(StatusParse, ModelNames)
{
    struct Atei {
        const char *answer;
        bool ok;
        const char *name;
    };
    const Atei atei[] = {
        {"ATEI\r\r\nManufacturer: huawei\r\nModel: E1550\r\nRevision: 11.608\r\nOK\r\n", true,
         "E1550"},
        {"MODEL: MF112\r\n", true, "MF112"},
        {"Model: UML290VW\n", true, "UML290VW"},
        {"Model", true, ""},
        {"Model: ", true, ""},
        {"\r\nOK\r\n", false, ""},
    };
    for (const Atei &c : atei) {
        char name[32] = "untouched";
        ASSERT_EQ(parse_atei_model(c.answer, name, sizeof name), c.ok) << c.answer;
        if (c.ok) {
            EXPECT_STREQ(name, c.name) << c.answer;
        }
    }
    char small[4];
    ASSERT_TRUE(parse_atei_model("Model: ABCDEFG\r\n", small, sizeof small));
    EXPECT_STREQ(small, "ABC");

    struct Gmm {
        const char *answer;
        GmmResult result;
        const char *name;
    };
    const std::string long_name = "+CGMM: " + std::string(100, 'M') + "\r\n";
    const Gmm gmm[] = {
        {"\r\n+CGMM: E173\r\n\r\nOK\r\n", GmmResult::kName, "E173"},
        {"AT+GMM\r\r\n+GMM: K3765\r\nOK\r\n", GmmResult::kName, "K3765"},
        {"+CGMM:MF626\r\n", GmmResult::kName, "MF626"},
        {"\r\nMF626\r\n\r\nOK\r\n", GmmResult::kName, "MF626"},
        {"AT+CGMM\r\r\nE1550\r\n\r\nOK\r\n", GmmResult::kName, "E1550"}, // echo on
        {"AT+GMM\r\r\nE1550\r\n\r\nOK\r\n", GmmResult::kName, "E1550"},
        {"AT+CGMM\r\r\n", GmmResult::kNoResponse, ""},
        {"\r\nERROR\r\n", GmmResult::kName, "ERROR"}, // the caller's usability check refuses it
        {"OK", GmmResult::kNoResponse, ""},
        {"", GmmResult::kNoResponse, ""},
        {"\r\n\r\n", GmmResult::kName, ""},
        {long_name.c_str(), GmmResult::kTooLong, ""},
    };
    for (const Gmm &c : gmm) {
        char name[kModelNameMax] = "untouched";
        ASSERT_EQ(parse_gmm(c.answer, name, sizeof name), c.result) << c.answer;
        if (c.result == GmmResult::kName) {
            EXPECT_STREQ(name, c.name) << c.answer;
        }
    }
}

// The text after the first of the keys in expected, up to a character of
// stop (or the end); "" when no key is there.
std::string expected_after(const std::string &expected, std::initializer_list<const char *> keys,
                           const char *stop)
{
    for (const char *key : keys) {
        size_t at = expected.find(key);
        if (at == std::string::npos)
            continue;
        at += std::strlen(key);
        return expected.substr(at, expected.find_first_of(stop, at) - at);
    }
    return "";
}

// "+CREG: <n>,<stat>" or "+CREG: <stat>" (also "+CGREG:") and nothing more.
bool plain_registration(const std::string &line)
{
    if (line.compare(0, 6, "+CREG:") != 0 && line.compare(0, 7, "+CGREG:") != 0)
        return false;
    size_t at = line.find("REG:") + 4;
    if (at < line.size() && line[at] == ' ')
        ++at;
    auto digits = [&]() {
        size_t from = at;
        while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) != 0)
            ++at;
        return at > from;
    };
    if (!digits())
        return false;
    if (at < line.size() && line[at] == ',') {
        ++at;
        if (!digits())
            return false;
    }
    return line.find_first_not_of(" \r\n", at) == std::string::npos;
}

// The state names of the captures' expectations as 3GPP numbers.
int state_number(const std::string &name)
{
    static const std::map<std::string, int> kStates = {
        {"IDLE", 0},       {"HOME", 1},       {"REGISTERED_HOME", 1},
        {"SEARCHING", 2},  {"DENIED", 3},     {"UNKNOWN", 4},
        {"ROAMING", 5},    {"REGISTERED_ROAMING", 5},
        {"HOME_SMS_ONLY", 6}, {"ROAMING_CSFB_NOT_PREFERRED", 10}, {"ATTACHED_RLOS", 11},
    };
    auto it = kStates.find(name);
    return it == kStates.end() ? -1 : it->second;
}

// Every captured CSQ, COPS, CREG and CGREG answer, line by line: the plain
// forms give what the capture's source expects; every other form is either
// read as the daemon reads it or refused, never misread past its end.
TEST(StatusParse, CapturedAnswers)
{
    const std::vector<AtVector> rows = load_at_vectors();
    if (rows.empty())
        GTEST_SKIP() << "shared test material missing: " << at_vectors_path()
                     << " (set the CMake cache variable ROUTER_SHARED_DIR to the shared folder)";
    int checked = 0;
    for (const AtVector &row : rows) {
        const std::string &a = row.answer;
        const std::string csq = expected_after(row.expected, {"signalStrength == ", "rssi == "}, " ,");
        if (row.command == "AT+CSQ" && !csq.empty()) {
            int value = -1;
            ASSERT_EQ(parse_csq_answer(a.c_str(), &value), CsqAnswer::kValue) << row.source;
            // One source reports the unknown value 99 as -1.
            EXPECT_EQ(value, csq == "-1" ? 99 : std::stoi(csq)) << row.source;
            ++checked;
        }
        if (row.command == "AT+COPS?") {
            CopsInfo info{};
            CopsResult r = parse_cops(a.c_str(), &info);
            const std::string name =
                expected_after(row.expected, {"operator=\"", "networkName == '", "oper='"}, "\"'");
            if (!name.empty()) {
                ASSERT_EQ(r, CopsResult::kName) << row.source;
                EXPECT_EQ(std::string(info.name), name) << row.source;
                ++checked;
            } else {
                EXPECT_NE(r, CopsResult::kName) << row.source;
            }
        }
        if (row.command.find("REG") == std::string::npos)
            continue;
        // Answers with one registration line in the plain "<n>,<stat>" or
        // "<stat>" form; the longer forms are checked by the fuzz target only.
        size_t count = 0;
        for (size_t at = a.find("REG:"); at != std::string::npos; at = a.find("REG:", at + 1))
            ++count;
        std::string line = a;
        while (!line.empty() && (line.front() == '\r' || line.front() == '\n'))
            line.erase(0, 1);
        const std::string state = expected_after(row.expected, {"state=", "stat="}, " ,");
        if (count != 1 || !plain_registration(line) || state.empty())
            continue;
        const char *prefix = line.find("+CGREG:") != std::string::npos ? "+CGREG:" : "+CREG:";
        RegInfo reg{-9, false};
        ASSERT_TRUE(parse_reg(line.c_str(), prefix, &reg)) << row.source;
        const int want = std::isdigit(static_cast<unsigned char>(state[0])) != 0
                             ? std::stoi(state)
                             : state_number(state);
        EXPECT_EQ(reg.state, want) << row.source << " " << line;
        ++checked;
    }
    EXPECT_GE(checked, 20);
}

} // namespace
