// The SIM's subscriber identity: read from the modem (CIMI, or the provider
// name of the cards that report one) and kept in a cache file per slot.
#include "imsi.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "at_channel.h"
#include "fixed_str.h"
#include "imsi_parse.h"
#include "lib_at_daemon.h"
#include "mw_sys.h"
#include "router_root.h"

namespace {

constexpr uint32_t card_id(uint32_t vendor, uint32_t product) { return vendor << 16 | product; }

// The cached IMSI: the file's first line when it is 5 to 15 digits.
bool read_imsi_cache(int i, char *imsi, size_t size)
{
    char path[4096];
    if (imsi_cache_path(i, path, sizeof path) != 0)
        return false;
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[64];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    text[strcspn(text, "\r\n")] = '\0';
    const size_t len = strlen(text);
    if (len < kImsiMinDigits || len > kImsiMaxDigits || strspn(text, "0123456789") != len || len >= size)
        return false;
    (void)copy_field(imsi, size, text);
    return true;
}

void write_imsi_cache(int i, const char *imsi)
{
    char name[32];
    (void)snprintf(name, sizeof name, "/var/config/imsi_%d", i);
    if (mw_write_file(name, imsi) != 0)
        syslog(LOG_USER | LOG_ERR, "can not write %s", name);
}

} // namespace

int imsi_cache_path(int i, char *path, size_t size)
{
    char name[32];
    (void)snprintf(name, sizeof name, "/var/config/imsi_%d", i);
    return router_path(path, size, name);
}

int imsi_from_modem(int i, uint32_t vendor, uint32_t product, const char *at_path, char *imsi, size_t size)
{
    if (imsi == nullptr || size == 0)
        return -1;
    imsi[0] = '\0';
    if (i < 0 || i >= k3gSlots || at_path == nullptr)
        return -1;
    const uint32_t id = card_id(vendor, product);
    if (id == card_id(0x1726, 0x1000))
        return copy_field(imsi, size, "510090000") == 0 ? 0 : -1;
    char answer[kAnswerSize];
    if (vendor == 0x0EAB) {
        (void)mw_at(at_path, "AT*GW*UIM:HSPN?\r", answer, sizeof answer, 1, 0);
        const char *provider = hspn_provider_imsi(answer);
        if (provider != nullptr && copy_field(imsi, size, provider) == 0) {
            syslog(LOG_USER | LOG_INFO, "GET GROWELL CARD IMSI = %s", imsi);
            write_imsi_cache(i, imsi);
            return 0;
        }
        imsi[0] = '\0';
    }
    if (id == card_id(0x19D2, 0x0031))
        (void)mw_at(at_path, "AT\r", answer, sizeof answer, 1, 0);
    if (mw_at(at_path, "AT+CIMI\r", answer, sizeof answer, 1, 0) <= 0)
        return -1;
    if (!parse_cimi_answer(answer, imsi, size))
        return -1;
    write_imsi_cache(i, imsi);
    return 0;
}

int read_imsi(int i, uint32_t vendor, uint32_t product, const char *at_path, char *imsi, size_t size)
{
    if (imsi == nullptr || size == 0)
        return -1;
    imsi[0] = '\0';
    if (i < 0 || i >= k3gSlots)
        return -1;
    if (read_imsi_cache(i, imsi, size))
        return 0;
    return imsi_from_modem(i, vendor, product, at_path, imsi, size);
}
