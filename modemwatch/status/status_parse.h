// Pure parsers of the modem's status answers: signal (CSQ, CIND),
// operator (COPS), registration (CREG, CGREG), radio technology (ERAT,
// *QCNR, SYSINFO), packet context (CGACT) and model name (ATEI, CGMM, GMM),
// and the operator name rules. No I/O: each takes the text as received and
// fills plain values.
#ifndef QUILLON_MODEMWATCH_STATUS_PARSE_H
#define QUILLON_MODEMWATCH_STATUS_PARSE_H

#include <cstddef>

// Operator names of 100 characters or more are not taken.
constexpr size_t kOperatorNameMax = 100;
// Model names read from the modem are shorter than this.
constexpr size_t kModelNameMax = 100;

// "+CSQ: <rssi>,<ber>" (also "CSQ:<rssi>," without the blank): the first
// number after "CSQ:". False when there is no "CSQ:" or no number.
[[nodiscard]] bool parse_csq(const char *text, int *value);

// CSQ value to percent as the status query maps it: 0-30 scale to
// value * 100 / 31, 31 is 100, 99 (unknown) is 0; other values are kept but
// the result never leaves 0-100.
int csq_status_percent(int value);

// Signal reading of the signal strength reader: 0-100 (CSQ value: 99 is 0,
// 0-30 scale, 31-100 are 100) or 101-199 (value - 99). False for any other
// value, which is no reading.
[[nodiscard]] bool csq_reader_percent(int value, int *percent);

// What the signal strength reader finds in an answer to "AT+CSQ".
enum class CsqAnswer {
    kValue, // value holds the number after "CSQ:", or the number before the first comma
    kError, // no "CSQ:", and "ERROR" in the answer
    kNone,  // neither a value nor an error
};
CsqAnswer parse_csq_answer(const char *answer, int *value);

// "+CIND: <a>,<b>,...": the second number. False when two numbers are not there.
[[nodiscard]] bool parse_cind_signal(const char *answer, int *level);

// The number after "CFUN:" (blanks skipped). False when there is none.
[[nodiscard]] bool parse_cfun(const char *answer, int *state);

// One "+COPS:" answer line.
enum class CopsResult {
    kName,     // name filled; has_act tells whether a number followed the name
    kNoQuotes, // no quoted name (not registered, or numeric only)
    kBad,      // unterminated quote or a name of kOperatorNameMax characters or more
};
struct CopsInfo {
    char name[kOperatorNameMax];
    bool has_act;
    int act; // the number after the closing quote (",%d")
};
CopsResult parse_cops(const char *line, CopsInfo *out);

// The field between the first and second comma of a "+COPS:" answer is
// "0" or "2" (long or numeric format, which some cards must be switched off).
[[nodiscard]] bool cops_format_is_0_or_2(const char *answer);

// The operator name table: the name for an operator code or IMSI beginning
// with one of its five-digit prefixes, or nullptr.
const char *operator_table_name(const char *code);

// Name rules of the status query: a name containing "Telstra" becomes
// "Telstra", then the operator table applies. Rewrites name (size bytes).
void status_operator_name(char *name, size_t size);
// Name rule of the network name reader: a name containing "MTS", "MegaFon"
// or "Telstra" becomes exactly that word.
void reader_operator_name(char *name, size_t size);

// "+CREG:" / "+CGREG:" line (prefix gives which). With a comma after the
// prefix both "<mode>,<state>" must be read; without one the single number
// is the state.
struct RegInfo {
    int state;
    bool query_now; // mode 2 or state 0 in the two-field form; always in the one-field form
};
[[nodiscard]] bool parse_reg(const char *line, const char *prefix, RegInfo *out);

// "+ERAT: <n>,": radio technology text and service type (2G 0, 3G 2).
struct EratInfo {
    const char *text; // "" for an unknown number
    int type;         // the number itself for an unknown one
};
[[nodiscard]] bool parse_erat(const char *line, EratInfo *out);

// "*QCNR:" line: service type 2 with "WCDMA", else 0.
int qcnr_service_type(const char *line);

// "+CGACT: 1,<state>": the state of context 1.
[[nodiscard]] bool parse_cgact1(const char *line, int *state);

// "^SYSINFO: <srv_status>,<srv_domain>,<roam>,<sys_mode>,...": the third
// and fourth field. False when four numbers are not there.
struct SysinfoInfo {
    bool roaming;     // third field 1
    int service_type; // fourth field 3 gives 0 (2G), any other 2 (3G)
};
[[nodiscard]] bool parse_sysinfo(const char *answer, SysinfoInfo *out);

// "ATEI" answer: the text from 7 characters after "Model" or "MODEL" to the
// next carriage return, cut to size. False when neither word is there.
[[nodiscard]] bool parse_atei_model(const char *answer, char *name, size_t size);

// "AT+CGMM" / "AT+GMM" answer.
enum class GmmResult {
    kName,       // name filled (not yet checked for usability)
    kNoResponse, // 2 characters or less
    kTooLong,    // the name is kModelNameMax characters or more
};
// With "+CGMM:" or "+GMM:" the name is the text after the colon and one blank
// up to the next CR or LF; without either, an answer of more than 2
// characters gives the text from its third character on.
GmmResult parse_gmm(const char *answer, char *name, size_t size);

// ---- the status query's answer parser ----

// What one answer line is, by the first rule that matches it.
enum class StatusKind {
    kOther,      // no rule
    kSmsNotice,  // "+CMTI:" (a new SMS)
    kRing,       // "RING", "+CRING" or "+CLIP" (a call)
    kQcnr,       // "*QCNR:": value is the service type
    kPacketReg,  // "+CGREG:": reg
    kCircuitReg, // "+CREG:": reg
    kSignal,     // "CSQ:": value is the CSQ value
    kOperator,   // "+COPS:": cops_result, cops
    kRadio,      // "+ERAT:": erat
    kContext,    // "CGACT: 1": value is the state of context 1
};

// Lines are at most as long as the answer buffer they come from.
constexpr size_t kStatusLineMax = 8192;

struct StatusLine {
    StatusKind kind;
    bool ok; // the kind's parser took the line (kQcnr, kSmsNotice, kRing: always)
    int value;
    RegInfo reg;
    CopsResult cops_result;
    CopsInfo cops;
    EratInfo erat;
    char text[kStatusLineMax]; // the line with its "\n", NUL-terminated, cut to fit
};

// Status query answer parser: from answer[*pos] on (the answer ends at its
// NUL), the next line (up to and including its "\n") that is longer than
// two characters and holds neither "AT\r" nor "OK\r", classified and
// parsed into out; *pos moves past it. False when no line is left.
[[nodiscard]] bool next_status_line(const char *answer, size_t *pos, StatusLine *out);

#endif
