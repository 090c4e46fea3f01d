// attri.conf: creation, its database copy, applying it at start-up and
// removing the records of a deleted instance.
#include "tree_env.h"

#include <cstdint>
#include <cstring>

#include "c_alloc.h"
#include "cfgdb.h"
#include "param_attri.h"

namespace {

// The fixture writes attri.conf images by hand, then checks them against read_attr_conf, the tree
// built by init_fixtures, and the chunked copy in the config database.
class AttriTest : public TreeEnv {
protected:
    // A record as a test describes it before file_image lays it out in the fixed 332-byte form.
    struct Rec {
        std::string name;
        int32_t noti;
        std::string access; // up to 68 bytes, stored without a NUL when 68 long
    };

    // The file as the agent writes it: count, then 332-byte records.
    static std::string file_image(const std::vector<Rec> &recs, int32_t count)
    {
        // The count goes first as 4 raw bytes in host order. The records come after it: the name
        // occupies bytes 0 to 255 and bytes 256 to 259 stay zero, so even a 256-byte name still
        // ends in a NUL. noti sits at 260 and access fills 264 to 331. For example, 4 records take
        // 4 + 4 * 332 = 1332 bytes.
        std::string out(reinterpret_cast<const char *>(&count), 4);
        for (const Rec &r : recs) {
            char rec[332] = {};
            std::memcpy(rec, r.name.data(), std::min<size_t>(r.name.size(), 256));
            std::memcpy(rec + 260, &r.noti, 4);
            std::memcpy(rec + 264, r.access.data(), std::min<size_t>(r.access.size(), 68));
            out.append(rec, sizeof rec);
        }
        return out;
    }

    void write_attri(const std::vector<Rec> &recs) const
    {
        // The header count always equals the number of records, unlike the images in ReadAttrConf,
        // which set their own count.
        write("attri.conf", file_image(recs, static_cast<int32_t>(recs.size())));
    }

    // Names of the records that count, read back through read_attr_conf.
    static std::vector<std::string> record_names()
    {
        // The count is preset to -1 and the result is checked, so a failed read cannot pass as an
        // empty table.
        int count = -1;
        TR_param_attr *raw = nullptr;
        EXPECT_EQ(read_attr_conf(ATTR_CONF_RECORDS, &count, &raw), 0);
        // CPtr takes the array returned by read_attr_conf, so it is released on every path out of
        // the function.
        CPtr<TR_param_attr> recs(raw);
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.emplace_back(recs.get()[i].name);
        return out;
    }

    static std::string cdb_read(unsigned int key, int *rc)
    {
        const int h = open_cfgdb(nullptr, 0);
        EXPECT_GE(h, 0);
        char buf[2048] = {};
        *rc = read_cfgdb(h, key, buf, sizeof buf, CDB_R_NONE);
        EXPECT_EQ(close_cfgdb(h), 0);
        return *rc > 0 ? std::string(buf, static_cast<size_t>(*rc)) : std::string();
    }

    static void cdb_write(unsigned int key, const std::string &value)
    {
        const int h = open_cfgdb(nullptr, 0);
        ASSERT_GE(h, 0);
        EXPECT_EQ(write_cfgdb(h, key, value.data(), static_cast<int>(value.size()), CDB_W_NONE),
                  static_cast<int>(value.size()));
        EXPECT_EQ(close_cfgdb(h), 0);
    }
};

TEST_F(AttriTest, CreatedWithCountZeroAndCopiedToTheDatabase)
{
    // A stale second chunk is planted first, so the test shows that the copy also deletes chunk
    // keys beyond the new image.
    cdb_write(0x300032, "stale chunk of an older, longer copy");
    ASSERT_EQ(init_fixtures(), 0) << log();
    // A missing file is created holding only a zero count, which is 4 zero bytes.
    EXPECT_EQ(read_file(dir + "/attri.conf"), std::string(4, '\0'));
    EXPECT_NE(log().find("The configure file " + dir + "/attri.conf doesn't exit, create it\n"), std::string::npos);
    int rc = 0;
    EXPECT_EQ(cdb_read(0x300031, &rc), std::string(4, '\0'));
    cdb_read(0x300032, &rc);
    EXPECT_EQ(rc, CDB_RC_NOID);
}

TEST_F(AttriTest, DatabaseCopyIsChunked)
{
    std::vector<Rec> recs;
    for (int i = 0; i < 4; ++i) // 4 + 4 * 332 = 1332 bytes: two chunks
        recs.push_back({"InternetGatewayDevice.P" + std::to_string(i), 1, "Subscriber"});
    write_attri(recs);
    // Only two chunks are needed here, so the third key must be removed by the copy.
    cdb_write(0x300033, "stale");
    ASSERT_EQ(copy_attr_conf_to_cdb(), 0);
    const std::string image = read_file(dir + "/attri.conf");
    int rc = 0;
    // The image is split into 1024-byte chunks under consecutive keys starting at 0x300031; 1332
    // bytes become 1024 + 308.
    EXPECT_EQ(cdb_read(0x300031, &rc), image.substr(0, 1024));
    EXPECT_EQ(cdb_read(0x300032, &rc), image.substr(1024));
    cdb_read(0x300033, &rc);
    EXPECT_EQ(rc, CDB_RC_NOID);
}

TEST_F(AttriTest, RecordsAreAppliedAtStartUp)
{
    write_attri({
        {"InternetGatewayDevice.DeviceInfo.P1", 2, "Subscriber,Admin"},
        {"Device.DeviceInfo.Manufacturer", 1, ""},
        // An instance the device library reports at start-up.
        {"InternetGatewayDevice.WANDevice.2.WANConnectionDevice.6.Q2", 1, std::string(68, 'x')},
    });
    // init_fixtures builds the trees and then applies each record's notification and access list
    // to the parameter it names.
    ASSERT_EQ(init_fixtures(), 0) << log();
    const TRFParam *p1 = par("InternetGatewayDevice.DeviceInfo.P1");
    EXPECT_EQ(p1->noti, 2);
    EXPECT_STREQ(p1->access_list, "Subscriber,Admin");
    const TRFParam *m = par("Device.DeviceInfo.Manufacturer");
    EXPECT_EQ(m->noti, 1);
    EXPECT_STREQ(m->access_list, "");
    const TRFParam *q2 = par("InternetGatewayDevice.WANDevice.2.WANConnectionDevice.6.Q2");
    EXPECT_EQ(q2->noti, 1);
    EXPECT_EQ(std::string(q2->access_list), std::string(65, 'x')); // the field holds 65
    // Untouched parameters keep the file's values.
    EXPECT_EQ(par("InternetGatewayDevice.DeviceInfo.P3")->noti, 2);
    EXPECT_STREQ(par("InternetGatewayDevice.DeviceInfo.P2")->access_list, "Subscriber");
}

// A record naming no parameter in either tree makes init_fixtures fail. The log reports j=0 for an
// InternetGatewayDevice path and j=1 for a Device path.
TEST_F(AttriTest, RecordsNotInTheTreeStopTheBuild)
{
    struct Row {
        const char *path;
        const char *message;
    };
    const Row rows[] = {
        {"InternetGatewayDevice.DeviceInfo.Gone", "Do not find match parameter j=0 [j=0(tr098) j=1(tr181)]"},
        {"InternetGatewayDevice.WANDevice.3.WANAccessType", "Do not find match parameter j=0"},
        {"Device.DeviceInfo.Gone", "Do not find match parameter j=1 [j=0(tr098) j=1(tr181)]"},
        {"InternetGatewayDevice.DeviceInfo.", "Do not find match parameter j=0"}, // an object, not a parameter
        {"", "Do not find match parameter j=0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        // fresh() gives the log offset from which this row's messages are searched.
        const size_t before = fresh();
        // The first record is valid, so the failure can only come from the second one.
        write_attri({{"InternetGatewayDevice.DeviceInfo.P1", 2, "Subscriber"}, {row.path, 1, "Subscriber"}});
        EXPECT_EQ(init_fixtures(), -1);
        EXPECT_NE(log().find(row.message, before), std::string::npos) << log().substr(before);
    }
}

TEST_F(AttriTest, ReadAttrConf)
{
    const std::vector<Rec> two = {{"InternetGatewayDevice.A", 1, "Subscriber"}, {"InternetGatewayDevice.B", 2, ""}};
    struct Row {
        const char *what;
        std::string image;
        int rc;
        int count; // for mode 5
    };
    const Row rows[] = {
        {"count and records", file_image(two, 2), 0, 2},
        {"only the first count records count", file_image(two, 1), 0, 1},
        {"empty table", file_image({}, 0), 0, 0},
        {"count beyond the file", file_image(two, 3), -1, 0},
        {"huge count", file_image(two, 0x7fffffff), -1, 0},
        {"negative count", file_image(two, -1), -1, 0},
        {"short count", std::string(3, '\0'), -1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        write("attri.conf", row.image);
        // The count is preset to -5 so each row shows that read_attr_conf overwrites it, with 0 on
        // every failure.
        int count = -5;
        TR_param_attr *raw = nullptr;
        EXPECT_EQ(read_attr_conf(ATTR_CONF_RECORDS, &count, &raw), row.rc);
        CPtr<TR_param_attr> recs(raw);
        EXPECT_EQ(count, row.count);
        // The array is null exactly when no records are returned, both for an empty table and for
        // a refused file.
        EXPECT_EQ(raw == nullptr, row.count == 0);
        if (row.count > 0) {
            EXPECT_STREQ(recs.get()[0].name, "InternetGatewayDevice.A");
            EXPECT_EQ(recs.get()[0].noti, 1);
        }
    }
    write("attri.conf", file_image(two, 3));
    int count = 0;
    // ATTR_CONF_COUNT returns the header as it stands: it reports 3 although only two records
    // follow, and it needs no array pointer.
    EXPECT_EQ(read_attr_conf(ATTR_CONF_COUNT, &count, nullptr), 0);
    EXPECT_EQ(count, 3);
    std::filesystem::remove(dir + "/attri.conf");
    EXPECT_EQ(read_attr_conf(ATTR_CONF_COUNT, &count, nullptr), -1);
    EXPECT_NE(log().find("open attr_conf file failed\n"), std::string::npos);
}

TEST_F(AttriTest, DelAttriConfRemovesTheInstanceRecordsOnly)
{
    write_attri({
        {"InternetGatewayDevice.WANDevice.1.WANAccessType", 1, "Subscriber"},
        {"InternetGatewayDevice.WANDevice.12.WANAccessType", 1, "Subscriber"},
        {"InternetGatewayDevice.WANDevice.1.WANConnectionDevice.5.Q1", 2, "Subscriber"},
        {"InternetGatewayDevice.DeviceInfo.VendorConfigFile.1.Name", 1, "Subscriber"},
        {"Device.DeviceInfo.VendorConfigFile.1.Name", 1, "Subscriber"},
    });
    // A record is removed only if its name starts with the instance path including the final dot,
    // so "WANDevice.12." and paths elsewhere in the tree stay.
    ASSERT_EQ(del_attri_conf("InternetGatewayDevice.WANDevice.1.", nullptr), 0);
    EXPECT_EQ(record_names(), (std::vector<std::string>{
                                  "InternetGatewayDevice.WANDevice.12.WANAccessType",
                                  "InternetGatewayDevice.DeviceInfo.VendorConfigFile.1.Name",
                                  "Device.DeviceInfo.VendorConfigFile.1.Name",
                              }));
    // The TR-181 path lies inside the TR-098 one; only its own record goes.
    ASSERT_EQ(del_attri_conf("Device.DeviceInfo.VendorConfigFile.1.", nullptr), 0);
    EXPECT_EQ(record_names(), (std::vector<std::string>{
                                  "InternetGatewayDevice.WANDevice.12.WANAccessType",
                                  "InternetGatewayDevice.DeviceInfo.VendorConfigFile.1.Name",
                              }));
    // The file is rewritten with the new count: 4 + 2 * 332 = 668 bytes.
    EXPECT_EQ(read_file(dir + "/attri.conf").size(), 4u + 2 * 332);
    // Nothing to remove: the file stays as it is.
    const std::string image = read_file(dir + "/attri.conf");
    EXPECT_EQ(del_attri_conf("InternetGatewayDevice.WANDevice.3.", nullptr), 0);
    EXPECT_EQ(read_file(dir + "/attri.conf"), image);
    // The rewrite leaves no file whose name starts with "attri.conf." in the directory.
    for (const auto &e : std::filesystem::directory_iterator(dir)) // no temporary file left
        EXPECT_EQ(e.path().filename().string().rfind("attri.conf.", 0), std::string::npos) << e.path();

    // An instance path without its final dot would take instance 12 along.
    EXPECT_EQ(del_attri_conf("InternetGatewayDevice.WANDevice.1", nullptr), -1);
    EXPECT_EQ(read_file(dir + "/attri.conf"), image);

    std::filesystem::remove(dir + "/attri.conf");
    // With attri.conf gone, removal fails with -1 rather than treating the file as empty.
    EXPECT_EQ(del_attri_conf("InternetGatewayDevice.WANDevice.12.", nullptr), -1);
}

} // namespace
