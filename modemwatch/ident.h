// Modem identification: the model name from the card tables or the modem's
// own answers, and the information round run once the modem is up.
#ifndef QUILLON_MODEMWATCH_IDENT_H
#define QUILLON_MODEMWATCH_IDENT_H

#include <cstddef>
#include <cstdint>

// Where a card's model name comes from.
enum class ModelSource {
    kTable,    // name holds the table's name
    kAskModem, // ask "ATEI", then "AT+CGMM" / "AT+GMM"
    kKeep,     // keep the name stored for the slot
};
struct ModelChoice {
    ModelSource source;
    const char *name;
};
// The card tables by profile and ids. presents_usb_modem: the card shows a
// "USB Modem" product or interface (asked only of 1C9E:9000).
ModelChoice choose_model_name(int profile, uint32_t vendor, uint32_t product,
                              bool presents_usb_modem);

// The per-card corrections of a name read from an "ATEI" answer.
void correct_model_name(int profile, uint32_t vendor, uint32_t product, char *name, size_t size);

// Profile 18 asks again until it gets an answer; this many tries at most.
constexpr int kProfile18Tries = 20;

#endif
