// The download state record: keys, widths, the flag and loading once.
#include "task_env.h"

#include "cfgdb.h"
#include "dl_conf.h"

namespace {

class DlConf : public TaskEnv {
protected:
    // The stored bytes of a key; "<missing>" when there is none.
    static std::string raw(unsigned int key)
    {
        const int db = open_cfgdb(nullptr, 0);
        EXPECT_GE(db, 0);
        char buf[1024];
        const int len = read_cfgdb(db, key, buf, sizeof buf, CDB_R_NONE);
        (void)close_cfgdb(db);
        return len < 0 ? "<missing>" : std::string(buf, static_cast<size_t>(len));
    }

    static TR_download download()
    {
        TR_download d{};
        (void)copy_field(d.command_key, sizeof d.command_key, "key");
        (void)copy_field(d.file_type, sizeof d.file_type, "1 Firmware Upgrade Image");
        (void)copy_field(d.url, sizeof d.url, "http://127.0.0.1/fw.bin");
        (void)copy_field(d.username, sizeof d.username, "user");
        (void)copy_field(d.password, sizeof d.password, "pass");
        (void)copy_field(d.target_file_name, sizeof d.target_file_name, "fw.bin");
        (void)copy_field(d.success_url, sizeof d.success_url, "http://ok");
        (void)copy_field(d.failure_url, sizeof d.failure_url, "http://bad");
        d.file_size = 123456;
        d.delay_seconds = 300;
        return d;
    }

    static TR_transfer transfer()
    {
        TR_transfer t{};
        (void)copy_field(t.command_key, sizeof t.command_key, "tc");
        t.fault_struct.fault_code = 9010;
        (void)copy_field(t.fault_struct.fault_string, sizeof t.fault_struct.fault_string, "Download failure");
        t.start_time = 1700000000;
        t.complete_time = 1700000042;
        return t;
    }
};

std::string text_of(const char *s, size_t width)
{
    std::string out(width, '\0');
    out.replace(0, strlen(s), s);
    return out;
}

std::string int_of(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

TEST_F(DlConf, DownloadKeysAndWidths)
{
    const TR_download d = download();
    ASSERT_EQ(write_dl_conf(dl_conf_path, DL_FLAG_DOWNLOAD, &d), 0);
    const struct {
        unsigned int key;
        std::string bytes;
    } rows[] = {
        {0x300100, std::string("0", 2)},
        {0x300101, text_of("key", 32)},
        {0x300102, int_of(300)},
        {0x300103, text_of("http://bad", 256)},
        {0x300104, text_of("1 Firmware Upgrade Image", 256)},
        {0x300105, int_of(123456)},
        {0x300106, text_of("pass", 256)},
        {0x300107, text_of("http://ok", 256)},
        {0x300108, text_of("fw.bin", 256)},
        {0x300109, text_of("http://127.0.0.1/fw.bin", 256)},
        {0x30010A, text_of("user", 256)},
    };
    for (const auto &row : rows)
        EXPECT_EQ(raw(row.key), row.bytes) << std::hex << row.key;
    EXPECT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_DOWNLOAD);

    DlConfRecord r;
    ASSERT_EQ(read_dl_conf(dl_conf_path, &r), 0);
    EXPECT_EQ(r.flag, DL_FLAG_DOWNLOAD);
    EXPECT_EQ(std::memcmp(&r.download, &d, sizeof d), 0);
    EXPECT_EQ(raw(0x300100), std::string("0", 2));
    ASSERT_EQ(clear_dl_conf(dl_conf_path), 0);
    EXPECT_EQ(raw(0x300100), std::string("-1\0\0\0\0", 6));
}

TEST_F(DlConf, TransferKeysAndWidths)
{
    const TR_transfer t = transfer();
    ASSERT_EQ(write_dl_conf(dl_conf_path, DL_FLAG_TRANSFER, &t), 0);
    EXPECT_EQ(raw(0x300100), std::string("1", 2));
    EXPECT_EQ(raw(0x300101), text_of("tc", 32));
    EXPECT_EQ(raw(0x300102), int_of(1700000000));
    EXPECT_EQ(raw(0x300103), int_of(1700000042));
    EXPECT_EQ(raw(0x300104), int_of(9010));
    EXPECT_EQ(raw(0x300105), text_of("Download failure", 256));

    DlConfRecord r;
    ASSERT_EQ(read_dl_conf(dl_conf_path, &r), 0);
    EXPECT_EQ(r.flag, DL_FLAG_TRANSFER);
    EXPECT_EQ(std::memcmp(&r.transfer, &t, sizeof t), 0);
}

// A command key of the full 32 characters is stored without its NUL and
// read back whole; texts filling their 256 bytes likewise.
TEST_F(DlConf, FullWidthTextsRoundTrip)
{
    TR_download d = download();
    const std::string key(32, 'k');
    const std::string url(256, 'u');
    (void)copy_field(d.command_key, sizeof d.command_key, key.c_str());
    (void)copy_field(d.url, sizeof d.url, url.c_str());
    ASSERT_EQ(write_dl_conf(dl_conf_path, DL_FLAG_DOWNLOAD, &d), 0);
    EXPECT_EQ(raw(0x300101), key);
    EXPECT_EQ(raw(0x300109), url);
    DlConfRecord r;
    ASSERT_EQ(read_dl_conf(dl_conf_path, &r), 0);
    EXPECT_EQ(r.download.command_key, key);
    EXPECT_EQ(r.download.url, url);
}

// Loading keeps the record: a crash before its work is stored elsewhere
// loses nothing. Only clearing lets it go.
TEST_F(DlConf, KeptUntilCleared)
{
    const TR_transfer t = transfer();
    ASSERT_EQ(write_dl_conf(dl_conf_path, DL_FLAG_TRANSFER, &t), 0);
    DlConfRecord first;
    ASSERT_EQ(read_dl_conf(dl_conf_path, &first), 0);
    EXPECT_EQ(first.flag, DL_FLAG_TRANSFER);
    DlConfRecord again;
    ASSERT_EQ(read_dl_conf(dl_conf_path, &again), 0);
    EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0);
    ASSERT_EQ(clear_dl_conf(dl_conf_path), 0);
    DlConfRecord second;
    std::memset(&second, 0x5a, sizeof second);
    ASSERT_EQ(read_dl_conf(dl_conf_path, &second), 0);
    EXPECT_EQ(second.flag, DL_FLAG_NONE);
    EXPECT_STREQ(second.transfer.command_key, "");
    EXPECT_STREQ(second.download.command_key, "");
    EXPECT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_NONE);
}

TEST_F(DlConf, StoringReplacesTheOtherColumn)
{
    const TR_transfer t = transfer();
    const TR_download d = download();
    ASSERT_EQ(write_dl_conf(dl_conf_path, DL_FLAG_TRANSFER, &t), 0);
    ASSERT_EQ(write_dl_conf(dl_conf_path, DL_FLAG_DOWNLOAD, &d), 0);
    DlConfRecord r;
    ASSERT_EQ(read_dl_conf(dl_conf_path, &r), 0);
    EXPECT_EQ(r.flag, DL_FLAG_DOWNLOAD);
    EXPECT_STREQ(r.download.url, d.url);
}

TEST_F(DlConf, Flag)
{
    // Missing: nothing pending.
    EXPECT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_NONE);
    DlConfRecord r;
    ASSERT_EQ(read_dl_conf(dl_conf_path, &r), 0);
    EXPECT_EQ(r.flag, DL_FLAG_NONE);
    const int db = open_cfgdb(nullptr, 0);
    ASSERT_GE(db, 0);
    const struct {
        std::string stored;
        int flag;
    } rows[] = {{std::string("", 1), DL_FLAG_NONE}, {std::string("-1", 3), DL_FLAG_NONE},
                {std::string("1", 2), DL_FLAG_TRANSFER}, {std::string("0", 2), DL_FLAG_DOWNLOAD},
                {"7", 7}, {"1234567", 123456}};
    for (const auto &row : rows) {
        ASSERT_GE(write_cfgdb(db, CDBID_DL_FLAG, row.stored.data(), static_cast<int>(row.stored.size()), CDB_W_NONE),
                  0);
        EXPECT_EQ(flag_dl_conf(dl_conf_path), row.flag) << row.stored;
    }
    (void)close_cfgdb(db);
    const TR_transfer t = transfer();
    EXPECT_EQ(write_dl_conf(dl_conf_path, 2, &t), -1);
    EXPECT_EQ(write_dl_conf(dl_conf_path, -1, &t), -1);
}

} // namespace
