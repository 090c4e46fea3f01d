// Fuzzes every SIM and PIN answer parser with one answer text and checks
// what they give back: results from their sets, IMSIs of digits within their
// buffer, frame text only for valid PINs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "imsi_parse.h"
#include "sim_parse.h"

namespace {

bool known_check(int r)
{
    return r == kSimUsable || r == kSimPinNeeded || r == kSimAbsent || r == kSimUnknown ||
           r == kSimAskAgain;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *answer = text.c_str();

    if (!known_check(parse_cpin_answer(answer, false)) || !known_check(parse_cpin_answer(answer, true)))
        abort();
    const int cad = parse_cad_answer(answer);
    if (cad != kSimUsable && cad != kSimPinNeeded && cad != kSimUnknown)
        abort();
    const int entry = chv1_entry_result(answer);
    if (entry < -1 || entry > 1)
        abort();
    Chv1Flags flags{};
    if (parse_chv1_flags(answer, &flags) &&
        (flags.sim == ',' || flags.blocked == ',' || flags.third == ',' || flags.pin == ','))
        abort();
    int a = -1;
    int b = -1;
    if (parse_skt_pin(answer, &a, &b) && (a < 0 || b < 0))
        abort();
    if (parse_number_after(answer, "CFUN:", &a) && a < 0)
        abort();

    char imsi[kImsiSize];
    if (parse_cimi_answer(answer, imsi, sizeof imsi)) {
        const size_t n = strnlen(imsi, sizeof imsi);
        if (n < kImsiMinDigits || n > kImsiMaxDigits || strspn(imsi, "0123456789") != n)
            abort();
    } else if (imsi[0] != '\0') {
        abort();
    }
    const char *provider = hspn_provider_imsi(answer);
    if (provider != nullptr && strlen(provider) != 9)
        abort();

    // The same bytes as a configured PIN.
    char frame[17];
    const std::string pin = text.substr(0, 12);
    const int framed = pin_frame_text(pin.c_str(), "ff", frame, sizeof frame);
    if ((framed == 0) != pin_is_valid(pin.c_str()))
        abort();
    if (framed == 0 && strlen(frame) != 16)
        abort();
    return 0;
}
