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

// The model name of slot i's card (written to its key): from the tables,
// or asked of the modem at at_path. 0 or -1.
int get_card_model_name(int i, const char *at_path, uint32_t vendor, uint32_t product,
                        long seconds, long microseconds);
// The information round of the modem on USB port u bound to slot i.
// Returns the total score (model name 1, signal 3, network name 5).
int get_modem_info(int u, int i);

#endif
