// The download state record in the configuration database.
#include "dl_conf.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cfgdb.h"
#include "logger.h"

namespace {

constexpr int kFlagSize = 6; // bytes of the flag key that are read

// One key of a column: where its value lives in the record, and its width
// in the database (texts: the field stored in `width` bytes; integers: 4).
struct DlKey {
    unsigned int key;
    size_t offset;
    size_t field_size; // size of the record's field
    int width;         // bytes stored; 0 for a 4-byte integer
};

#define DL_TEXT(k, rec, f, w) {k, offsetof(rec, f), sizeof(std::declval<rec>().f), w}
#define DL_INT(k, rec, f) {k, offsetof(rec, f), sizeof(std::declval<rec>().f), 0}

const DlKey kDownloadKeys[] = {
    DL_TEXT(0x300101u, TR_download, command_key, 32),
    DL_INT(0x300102u, TR_download, delay_seconds),
    DL_TEXT(0x300103u, TR_download, failure_url, 256),
    DL_TEXT(0x300104u, TR_download, file_type, 256),
    DL_INT(0x300105u, TR_download, file_size),
    DL_TEXT(0x300106u, TR_download, password, 256),
    DL_TEXT(0x300107u, TR_download, success_url, 256),
    DL_TEXT(0x300108u, TR_download, target_file_name, 256),
    DL_TEXT(0x300109u, TR_download, url, 256),
    DL_TEXT(0x30010Au, TR_download, username, 256),
};

const DlKey kTransferKeys[] = {
    DL_TEXT(0x300101u, TR_transfer, command_key, 32),
    DL_INT(0x300102u, TR_transfer, start_time),
    DL_INT(0x300103u, TR_transfer, complete_time),
    DL_INT(0x300104u, TR_transfer, fault_struct.fault_code),
    DL_TEXT(0x300105u, TR_transfer, fault_struct.fault_string, 256),
};

#undef DL_TEXT
#undef DL_INT

template <size_t N> bool write_column(int db, const DlKey (&keys)[N], const void *record)
{
    const auto *base = static_cast<const char *>(record);
    for (const DlKey &k : keys) {
        const char *field = base + k.offset;
        if (k.width == 0) {
            if (write_cfgdb(db, k.key, field, 4, CDB_W_NONE) < 0)
                return false;
            continue;
        }
        // The text in exactly `width` bytes, zero padded; a text that fills
        // them is stored without its NUL.
        char value[256] = {};
        const size_t len = strnlen(field, k.field_size);
        memcpy(value, field, len < static_cast<size_t>(k.width) ? len : static_cast<size_t>(k.width));
        if (write_cfgdb(db, k.key, value, k.width, CDB_W_NONE) < 0)
            return false;
    }
    return true;
}

template <size_t N> void read_column(int db, const DlKey (&keys)[N], void *record)
{
    auto *base = static_cast<char *>(record);
    for (const DlKey &k : keys) {
        char *field = base + k.offset;
        if (k.width == 0) {
            (void)read_cfgdb(db, k.key, field, 4, CDB_R_ZERO);
            continue;
        }
        // Read into the whole field: a stored text without its NUL that
        // fills its width still fits, with the NUL, into a field one wider.
        if (read_cfgdb(db, k.key, field, static_cast<int>(k.field_size), CDB_R_ZSTR | CDB_R_TRUNCZ) < 0)
            field[0] = '\0';
    }
}

// The flag key as a number; DL_FLAG_NONE when it is missing or empty.
int read_flag(int db)
{
    char text[kFlagSize + 1] = {};
    (void)read_cfgdb(db, CDBID_DL_FLAG, text, kFlagSize, CDB_R_ZERO);
    if (text[0] == '\0')
        return DL_FLAG_NONE;
    return atoi(text);
}

bool write_flag(int db, const char *text)
{
    return write_cfgdb(db, CDBID_DL_FLAG, text, static_cast<int>(strlen(text)) + 1, CDB_W_NONE) >= 0;
}

int open_db(void)
{
    const int db = open_cfgdb(nullptr, 0);
    if (db < 0)
        LOG(LOG_FAIL, MOD_DLCONF, "Can't open the configuration database\n");
    return db;
}

} // namespace

int write_dl_conf(const char *, int flag, const void *record)
{
    if ((flag != DL_FLAG_DOWNLOAD && flag != DL_FLAG_TRANSFER) || record == nullptr) {
        LOG(LOG_FAIL, MOD_DLCONF, "The flag write to dl configure file is not 0 or 1\n");
        return -1;
    }
    const int db = open_db();
    if (db < 0)
        return -1;
    // Every key is its own committed write: the flag goes to "-1" first and
    // names the new record only once all of its fields are stored, so a
    // power cut never pairs a flag with another record's fields.
    const bool ok = write_flag(db, "-1") &&
                    (flag == DL_FLAG_DOWNLOAD ? write_column(db, kDownloadKeys, record)
                                              : write_column(db, kTransferKeys, record)) &&
                    write_flag(db, flag == DL_FLAG_DOWNLOAD ? "0" : "1");
    (void)close_cfgdb(db);
    if (!ok)
        LOG(LOG_FAIL, MOD_DLCONF, "Can't store the download state record\n");
    return ok ? 0 : -1;
}

int read_dl_conf(const char *, DlConfRecord *out)
{
    memset(out, 0, sizeof *out);
    const int db = open_db();
    if (db < 0) {
        out->flag = DL_FLAG_NONE;
        return -1;
    }
    out->flag = read_flag(db);
    if (out->flag == DL_FLAG_DOWNLOAD)
        read_column(db, kDownloadKeys, &out->download);
    else if (out->flag == DL_FLAG_TRANSFER)
        read_column(db, kTransferKeys, &out->transfer);
    (void)close_cfgdb(db);
    return 0;
}

int clear_dl_conf(const char *)
{
    const int db = open_db();
    if (db < 0)
        return -1;
    const bool ok = write_cfgdb(db, CDBID_DL_FLAG, "-1\0\0\0", kFlagSize, CDB_W_NONE) >= 0;
    (void)close_cfgdb(db);
    return ok ? 0 : -1;
}

int flag_dl_conf(const char *)
{
    const int db = open_db();
    if (db < 0)
        return DL_FLAG_NONE;
    const int flag = read_flag(db);
    (void)close_cfgdb(db);
    return flag;
}
