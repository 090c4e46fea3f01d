// SMS codec: the conversions between what 3GPP modems (PDU mode) and
// CDMA2000 modems ("^HCMGR"/"AT^HCMGS") carry and the UTF-8 text of the SMS
// store. GSM 03.38 default alphabet and extension table, GSM 03.40 septet
// packing, SMS-SUBMIT building, SMS-DELIVER and "^HCMGR" parsing, UTF-8 and
// UTF-16 conversion.
//
// Pure functions over caller buffers: no I/O, no globals but constant tables.
// Every length read from a PDU is checked against the input it came from and
// against the field it fills; input that does not add up is refused.
#ifndef QUILLON_MODEMWATCH_SMS_CODEC_H
#define QUILLON_MODEMWATCH_SMS_CODEC_H

#include <cstddef>
#include <cstdint>

// ---- the SMS record and the store table ----
constexpr int kSmsRecords = 120;
constexpr size_t kSmsSenderSize = 32;
constexpr size_t kSmsTimeSize = 71;
constexpr size_t kSmsTextSize = 1600;

// One received message. The store keeps kSmsRecords of them, written to its
// file as raw bytes in host byte order, so the layout is fixed.
struct SmsRecord {
    uint16_t index;                   // storage index in the modem
    uint8_t sender_kind;              // kSenderNumber or kSenderAlphanumeric
    uint8_t reserved;                 // 0
    int32_t status;                   // 0 unread, 1 read; -1 free record
    char sender[kSmsSenderSize];      // "+" in front when international
    char time_stamp[kSmsTimeSize];    // "YYYY/MM/DD hh:mm:ss"
    char text[kSmsTextSize];          // UTF-8, NUL-terminated
};
// What the sender field holds. The byte was padding in tables written before
// it existed, always 0 there: such senders read as numbers, as they did.
constexpr uint8_t kSenderNumber = 0;
constexpr uint8_t kSenderAlphanumeric = 1; // type of number 101: a name, never a phone number
static_assert(sizeof(SmsRecord) == 1712, "SMS record layout of the store file");
static_assert(offsetof(SmsRecord, sender_kind) == 2 && offsetof(SmsRecord, status) == 4 &&
                  offsetof(SmsRecord, sender) == 8,
              "SMS record layout of the store file");
static_assert(sizeof(SmsRecord) * kSmsRecords == 205440, "SMS store file size");

// Status key of slot i (0x801E2C20 + i): result of the last 3GPP send, 1 sent,
// 2 failed. The send service writes it (also on the conversion failures
// kSmsBadFirstChar and kSmsBadChar below).
constexpr uint32_t kKeySmsSendStatus = 0x801E2C20;

// Marks every record free (all zero, status -1).
void sms_table_clear(SmsRecord *table);
// Position of the first free record, or -1 when all are in use.
[[nodiscard]] int sms_table_free_slot(const SmsRecord *table);

// ---- result codes ----
constexpr int kSmsNoRoom = -1;        // input over 512 bytes, or no free record
constexpr int kSmsMalformed = -2;     // the PDU or answer does not add up
constexpr int kSmsConvertFailed = -3; // UTF-16 to UTF-8 conversion failed
constexpr int kSmsIllegalUtf8 = -4;   // converted text is not legal UTF-8
constexpr int kSmsBadFirstChar = -6;  // text does not start with legal UTF-8
constexpr int kSmsBadChar = -7;       // a character of the text is not legal UTF-8
constexpr int kSmsTooLong = -8;       // over what one message holds
constexpr int kSmsBadNumber = -9;     // a recipient that is not a phone number

// ---- GSM 03.38 alphabet ----
constexpr uint8_t kGsmEscape = 27;
// Code points of the septets 0..127 (the escape maps to 0).
extern const uint16_t kGsmDefault[128];
// Code points of the septet after an escape; 0 where the table has none.
extern const uint16_t kGsmExtension[128];

// 1 when every code point of text (n units) can be sent in 7-bit coding: in
// the default table or one of the nine extension characters sent with an
// escape ("[", "\\", "]", "^", "{", "|", "}", "~", euro sign).
[[nodiscard]] int gsm7_sendable(const uint16_t *text, size_t n);

// Maps text (n code points, a 0 ends it early) to septets, two for the
// extension characters, dropping code points outside both tables. Returns the
// septet count, or kSmsTooLong when more than cap septets would be needed.
[[nodiscard]] int text_to_septets(const uint16_t *text, size_t n, uint8_t *septets, size_t cap);

// Packs n septets least significant bit first (GSM 03.40) into
// n - n / 8 octets (spare bits zero). Returns the octet count.
size_t pack_septets(const uint8_t *septets, size_t n, uint8_t *octets);

// Reads septet k of packed user data that holds size octets (the septets are
// counted from the first octet, so a header's fill bits are skipped by
// starting at the first whole septet after it). -1 when it is past the data.
[[nodiscard]] int unpack_septet(const uint8_t *octets, size_t size, size_t k);

// Writes the text of n septets as UTF-8 into out (cap bytes, NUL-terminated).
// An escape selects the extension table for the next septet; an escape whose
// extension entry is empty reads as the default character of that septet, an
// escape at the very end as nothing. Returns the byte count, or -1 when the
// text does not fit.
[[nodiscard]] int septets_to_utf8(const uint8_t *septets, size_t n, char *out, size_t cap);

// Hex text of packed 7-bit user data (hex_len digits) to UTF-8 text:
// header_octets octets of user data header (0 for none) and their fill bits
// are skipped, then septets - header septets characters are read. Returns the
// byte count, or kSmsMalformed for odd or bad hex, or lengths the data does
// not hold, or -1 when out is too small.
[[nodiscard]] int gsm7_hex_to_text(const char *hex, size_t hex_len, size_t septets,
                                   size_t header_octets, char *out, size_t cap);

// ---- UTF-8 and UTF-16 (as the Unicode reference conversion routines) ----
enum UtfResult {
    kUtfOk = 0,
    kUtfSourceExhausted = 1, // source ends in the middle of a character
    kUtfTargetExhausted = 2, // no room left in the target
    kUtfSourceIllegal = 3,   // illegal source
};
enum UtfMode {
    kUtfStrict,  // stop at an unpaired surrogate
    kUtfLenient, // write U+FFFD for an unpaired surrogate
};

// UTF-16 units to UTF-8 (not NUL-terminated). *used and *written count what
// was converted before the result.
[[nodiscard]] UtfResult utf16_to_utf8(const uint16_t *src, size_t n, size_t *used, char *dst,
                                      size_t cap, size_t *written, UtfMode mode);
// UTF-8 bytes to UTF-16 units; characters beyond U+FFFF become surrogate
// pairs. Overlong forms, encoded surrogates and values over U+10FFFF are
// illegal.
[[nodiscard]] UtfResult utf8_to_utf16(const char *src, size_t n, size_t *used, uint16_t *dst,
                                      size_t cap, size_t *written);
// Byte length of the legal UTF-8 character at text (n bytes), or 0.
[[nodiscard]] size_t utf8_char_length(const char *text, size_t n);

// UTF-8 text (NUL-terminated) to UTF-16 units for sending: 0 and the unit
// count in *count, kSmsBadFirstChar when the first character is not legal
// UTF-8, kSmsBadChar when a later one is not, kSmsTooLong when cap units do
// not hold it.
[[nodiscard]] int utf8_text_to_units(const char *text, uint16_t *units, size_t cap, size_t *count);

// ---- sending ----
enum SmsCoding { kSmsGsm7, kSmsUcs2 };

constexpr size_t kSmsSeptetsMax = 160;  // one 7-bit message
constexpr size_t kSmsUcs2UnitsMax = 70; // one UCS-2 message (140 octets)
constexpr size_t kSubmitHexSize = 2 * (3 + 12 + 3 + 140) + 1;

// Number of units of text (n units) that go into the next piece when a long
// text is sent as independent messages: in 7-bit coding as many code points
// as fill 160 septets (160 without escapes; an escaped character is never
// cut from its escape), in UCS-2 70 units, one less when the 70th would split
// a surrogate pair.
[[nodiscard]] size_t sms_piece_length(const uint16_t *text, size_t n, SmsCoding coding);

// Semi-octet address field of a phone number: blanks ignored, a leading "+"
// selects type 91 (else 81), then 1 to 20 of the characters 0-9 * #.
// Writes the length, type and swapped digits as upper-case hex into hex (cap
// bytes, NUL-terminated). Returns the hex length or kSmsBadNumber.
[[nodiscard]] int encode_address(const char *number, char *hex, size_t cap);

// SMS-SUBMIT PDU for number in upper-case hex, starting with the empty
// service centre octet: first octet 11, reference 00, address, PID 00, then
// in 7-bit coding DCS 00, validity FF, the septet count and the packed text
// (over 160 septets: kSmsTooLong); in UCS-2 DCS 08, validity FF, the octet
// count and the units high byte first (over 70 units: kSmsTooLong). Returns
// the hex length; kSmsBadNumber for a number encode_address refuses.
[[nodiscard]] int build_submit_pdu(const char *number, const uint16_t *text, size_t n,
                                   SmsCoding coding, char *hex, size_t cap);
// The length "AT+CMGS=%d" gives for a PDU of hex_len digits: its octets
// without the service centre octet.
[[nodiscard]] int submit_cmgs_length(int hex_len);

// CDMA2000 UCS-2 payload: the UTF-8 text as UTF-16 units, high byte first,
// into out (cap bytes). Returns the byte count; kSmsBadFirstChar,
// kSmsBadChar, or kSmsTooLong when its hex form would exceed 283 digits.
[[nodiscard]] int cdma_ucs2_payload(const char *text, uint8_t *out, size_t cap);
// CDMA2000 text payload: kSmsTooLong when the text is over 160 bytes, else 0.
[[nodiscard]] int cdma_text_check(const char *text);

// ---- receiving ----
// One decoded TPDU (SMS-DELIVER, or an SMS-SUBMIT read back from storage).
struct SmsPdu {
    int type;                       // 0 SMS-DELIVER, 1 SMS-SUBMIT
    uint8_t first_octet;
    char address[kSmsSenderSize];   // originator or destination
    uint8_t address_type;
    uint8_t pid;
    uint8_t dcs;
    char time_stamp[kSmsTimeSize];  // SMS-DELIVER only
    int has_header;                 // user data header present
    int concat_ref;                 // concatenation reference, -1 when none
    int concat_total;
    int concat_seq;
    int text_ok;                    // 0: coding without text ("Unsupport!")
    char text[kSmsTextSize];
};

// Decodes a PDU in hex (hex_len digits) as "+CMGL"/"+CMGR" give it: service
// centre field first. tpdu_length is the TPDU octet count of the listing
// header, or -1 to take the rest of the input; octets beyond it must be FF
// padding. Returns 0, kSmsMalformed, kSmsConvertFailed or kSmsIllegalUtf8.
[[nodiscard]] int decode_pdu(const char *hex, size_t hex_len, int tpdu_length, SmsPdu *pdu);

// Parses one "+CMGL:" entry (header line "+CMGL: index,stat,[alpha],length",
// then the PDU hex lines) of n bytes into the first free record of table.
// Only SMS-DELIVER PDUs are taken. Returns the record's position, or
// kSmsNoRoom, kSmsMalformed, kSmsConvertFailed, kSmsIllegalUtf8; a refused
// entry leaves the table as it was.
[[nodiscard]] int parse_cmgl_entry(const char *entry, size_t n, SmsRecord *table);

// Parses an answer to "AT^HCMGR=%d" of n bytes from its "^HCMGR:" on into
// the first free record, with the given index and status: header fields
// caller, year, month, day, hour, minute, second, language, format, length;
// format 1 is text, any other UTF-16 high byte first. Returns the record's
// position or a code as parse_cmgl_entry.
[[nodiscard]] int parse_hcmgr(const char *answer, size_t n, int index, int status,
                              SmsRecord *table);

#endif
