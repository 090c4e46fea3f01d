// The parameter and object RPCs over the shipped models (etc/param.xml,
// etc/param_tr181.xml) and the reference device library: typed values read
// back from the device, writes, the ParameterKey, attributes kept in
// attri.conf and its database copy, PortMapping instances, and whole-tree
// replies against the size of a send buffer.
#include "rpc_env.h"


#include <map>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cfgdb.h"
#include "comm.h"
#include "get_param_val.h"
#include "httpgen.h"
#include "qbuf.h"

namespace {

constexpr const char *kMs = "InternetGatewayDevice.ManagementServer.";
constexpr const char *kPm =
    "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.PortMapping.";

std::string gpv(const std::string &name)
{
    return "<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType=\"xsd:string[1]\"><string>" + name +
           "</string></ParameterNames></cwmp:GetParameterValues>";
}

std::string set_attr(const std::string &name, int noti, const std::string &acl_change = "0",
                     const std::string &acl = "")
{
    return "<cwmp:SetParameterAttributes><ParameterList SOAP-ENC:arrayType=\"cwmp:SetParameterAttributesStruct[1]\">"
           "<SetParameterAttributesStruct><Name>" +
           name + "</Name><NotificationChange>" + (noti >= 0 ? "1" : "0") + "</NotificationChange><Notification>" +
           std::to_string(noti < 0 ? 0 : noti) + "</Notification><AccessListChange>" + acl_change +
           "</AccessListChange><AccessList><string>" + acl +
           "</string></AccessList></SetParameterAttributesStruct></ParameterList></cwmp:SetParameterAttributes>";
}

constexpr const char kSetAttrOk[] = "<cwmp:SetParameterAttributesResponse />";

class SampleTree : public RpcEnv {
protected:
    void SetUp() override
    {
        RpcEnv::SetUp();
        load_sample();
    }

    // The database copy of attri.conf, chunk after chunk up to the first
    // missing key.
    static std::string attri_copy()
    {
        const int h = open_cfgdb(nullptr, 0);
        EXPECT_GT(h, 0);
        std::string out;
        for (unsigned key = CDBID_ATTRI_CONF;; ++key) {
            char buf[ATTRI_CONF_CHUNK];
            const int n = read_cfgdb(h, key, buf, sizeof buf, CDB_R_NONE);
            if (n < 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        close_cfgdb(h);
        return out;
    }
};

TEST_F(SampleTree, TypedValuesFromTheDevice)
{
    const std::string names[] = {std::string(kMs) + "PeriodicInformInterval", std::string(kMs) + "PeriodicInformEnable",
                                 std::string(kMs) + "PeriodicInformTime", std::string(kMs) + "URL"};
    EXPECT_EQ(call(process_get_param_val, gpv(names[0])),
              "<cwmp:GetParameterValuesResponse><ParameterList xsi:type=\"SOAP-ENC:Array\" "
              "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[1]\"><ParameterValueStruct><Name>"
              "InternetGatewayDevice.ManagementServer.PeriodicInformInterval</Name>"
              "<Value xsi:type=\"xsd:unsignedInt\">3600</Value></ParameterValueStruct></ParameterList>"
              "</cwmp:GetParameterValuesResponse>");
    expect_valid();
    EXPECT_NE(call(process_get_param_val, gpv(names[1])).find("<Value xsi:type=\"xsd:boolean\">1</Value>"),
              std::string::npos);
    // The device's 0 is the Unknown Time.
    EXPECT_NE(call(process_get_param_val, gpv(names[2]))
                  .find("<Value xsi:type=\"xsd:dateTime\">0001-01-01T00:00:00Z</Value>"),
              std::string::npos);
    expect_valid();
    // Write-only passwords read as empty strings, also in the whole object,
    // so that a server can read all of ManagementServer.
    const std::string password = std::string(kMs) + "Password";
    EXPECT_EQ(value_of(call(process_get_param_val, gpv(password)), password), "");
    const std::string ms = call(process_get_param_val, gpv(kMs));
    for (const char *name : {"Password", "ConnectionRequestPassword", "STUNPassword"})
        EXPECT_EQ(value_of(ms, std::string(kMs) + name), "") << name;
    EXPECT_EQ(value_of(ms, names[0]), "3600");
    expect_valid();
    // Values written come back through the device, in their types.
    EXPECT_EQ(call(process_set_param_val,
                   "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[3]\">"
                   "<ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer.PeriodicInformInterval</Name>"
                   "<Value xsi:type=\"xsd:unsignedInt\">600</Value></ParameterValueStruct>"
                   "<ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer.PeriodicInformTime</Name>"
                   "<Value xsi:type=\"xsd:dateTime\">2013-04-24T13:10:11Z</Value></ParameterValueStruct>"
                   "<ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer.PeriodicInformEnable</Name>"
                   "<Value xsi:type=\"xsd:boolean\">false</Value></ParameterValueStruct>"
                   "</ParameterList><ParameterKey>pk-1</ParameterKey></cwmp:SetParameterValues>"),
              "<cwmp:SetParameterValuesResponse><Status>0</Status></cwmp:SetParameterValuesResponse>");
    expect_valid();
    for (const auto &[name, want] : {std::pair<std::string, std::string>{names[0], "600"},
                                     {names[1], "0"},
                                     {names[2], "2013-04-24T13:10:11"},
                                     {std::string(kMs) + "ParameterKey", "pk-1"}})
        EXPECT_EQ(value_of(call(process_get_param_val, gpv(name)), name), want) << name;

    // A time before 1970 and the Unknown Time go through the device and back.
    for (const auto &[sent, back] : {std::pair<std::string, std::string>{"1955-11-05T06:15:00Z", "1955-11-05T06:15:00"},
                                     {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"}}) {
        EXPECT_EQ(call(process_set_param_val,
                       "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[1]\">"
                       "<ParameterValueStruct><Name>" + names[2] + "</Name><Value xsi:type=\"xsd:dateTime\">" + sent +
                       "</Value></ParameterValueStruct></ParameterList><ParameterKey>pk-2</ParameterKey>"
                       "</cwmp:SetParameterValues>"),
                  "<cwmp:SetParameterValuesResponse><Status>0</Status></cwmp:SetParameterValuesResponse>")
            << sent;
        EXPECT_EQ(value_of(call(process_get_param_val, gpv(names[2])), names[2]), back) << sent;
    }
}

TEST_F(SampleTree, BadBooleanFaultsOnlyItsEntry)
{
    const std::string cust = "InternetGatewayDevice.DeviceInfo.Customerid";
    EXPECT_EQ(call(process_set_param_val,
                   "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[2]\">"
                   "<ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer.PeriodicInformEnable</Name>"
                   "<Value xsi:type=\"xsd:boolean\">yes</Value></ParameterValueStruct>"
                   "<ParameterValueStruct><Name>" + cust + "</Name>"
                   "<Value xsi:type=\"xsd:string\">cust-9</Value></ParameterValueStruct>"
                   "</ParameterList><ParameterKey>never</ParameterKey></cwmp:SetParameterValues>"),
              fault("9003", "Invalid arguments",
                    "<SetParameterValuesFault><ParameterName>InternetGatewayDevice.ManagementServer.PeriodicInformEnable"
                    "</ParameterName><FaultCode>9007</FaultCode><FaultString>Invalid parameter value</FaultString>"
                    "</SetParameterValuesFault>"));
    expect_valid();
    EXPECT_EQ(value_of(call(process_get_param_val, gpv(cust)), cust), "cust-9");
    EXPECT_EQ(value_of(call(process_get_param_val, gpv(std::string(kMs) + "ParameterKey")),
                       std::string(kMs) + "ParameterKey"),
              "");
}

// A connected TCP socket over loopback of family (the listener closes at
// once); -1 when none could be made.
int loopback_connection(int family)
{
    const int l = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    ss.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr = in6addr_loopback;
    else
        reinterpret_cast<sockaddr_in *>(&ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const int c = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = l >= 0 && c >= 0 && bind(l, reinterpret_cast<sockaddr *>(&ss), len) == 0 && listen(l, 1) == 0 &&
                    getsockname(l, reinterpret_cast<sockaddr *>(&ss), &len) == 0 &&
                    connect(c, reinterpret_cast<sockaddr *>(&ss), len) == 0;
    if (l >= 0)
        close(l);
    if (!ok && c >= 0)
        close(c);
    return ok ? c : -1;
}

// ConnectionRequestURL carries the device library's URL until a session
// ran, then the address that session's connection had here, with the
// library's port and path.
TEST_F(SampleTree, ConnectionRequestUrlNamesTheSessionsLocalAddress)
{
    const std::string name = std::string(kMs) + "ConnectionRequestURL";
    const std::string board = value_of(call(process_get_param_val, gpv(name)), name);
    const size_t host_end = board.find(':', strlen("http://"));
    ASSERT_EQ(board.rfind("http://", 0), 0u) << board;
    ASSERT_NE(host_end, std::string::npos) << board;

    for (const auto &[family, host] : {std::pair{AF_INET6, "[::1]"}, std::pair{AF_INET, "127.0.0.1"}}) {
        const int fd = loopback_connection(family);
        ASSERT_GE(fd, 0);
        note_session_addresses(fd);
        close(fd);
        EXPECT_EQ(value_of(call(process_get_param_val, gpv(name)), name),
                  "http://" + std::string(host) + board.substr(host_end));
    }

    const int fd = loopback_connection(AF_INET6);
    ASSERT_GE(fd, 0);
    note_session_addresses(fd);
    close(fd);
    const struct {
        const char *name, *value, *want;
        size_t size;
    } rows[] = {
        {"ConnectionRequestURL", "http://192.0.2.1:7547/0", "http://[::1]:7547/0", 64},
        {"ConnectionRequestURL", "http://[2001:db8::5]:30005/0", "http://[::1]:30005/0", 64},
        {"ConnectionRequestURL", "http://cpe.example/0", "http://[::1]/0", 64},
        {"ConnectionRequestURL", "no url", "no url", 64},
        {"ConnectionRequestURL", "http://[2001:db8::5/0", "http://[2001:db8::5/0", 64},
        {"ConnectionRequestURL", "http://192.0.2.1:7547/0", "http://192.0.2.1:7547/0", 19}, // does not fit
        {"URL", "http://192.0.2.1:7547/0", "http://192.0.2.1:7547/0", 64},
    };
    for (const auto &r : rows) {
        char value[64];
        copy_field(value, sizeof value, r.value);
        reachable_param_value(r.name, value, r.size);
        EXPECT_STREQ(value, r.want) << r.value;
    }
}

TEST_F(SampleTree, RebootNeededGivesStatusOne)
{
    EXPECT_EQ(call(process_set_param_val,
                   "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[1]\">"
                   "<ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer.X_00005E_ConnectionRequestPort"
                   "</Name><Value xsi:type=\"xsd:unsignedInt\">7548</Value></ParameterValueStruct>"
                   "</ParameterList><ParameterKey></ParameterKey></cwmp:SetParameterValues>"),
              "<cwmp:SetParameterValuesResponse><Status>1</Status></cwmp:SetParameterValuesResponse>");
    EXPECT_EQ(tasks(), std::vector<std::string>{"dev_reboot"});
}

TEST_F(SampleTree, NotificationRecordsInAttriConf)
{
    const std::string name = "InternetGatewayDevice.DeviceInfo.Customerid";
    const std::string noti_path = name;
    // Notification 2 on a default-0 parameter: one record, copied.
    EXPECT_EQ(call(process_set_para_attr, set_attr(name, 2)), kSetAttrOk);
    expect_valid();
    auto recs = attri_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, name);
    EXPECT_EQ(recs[0].noti, 2);
    EXPECT_STREQ(recs[0].access_list, "Subscriber");
    EXPECT_EQ(attri_copy(), read_file(dir + "/attri.conf"));
    // A second record, then an access list change on the first.
    EXPECT_EQ(call(process_set_para_attr, set_attr(std::string(kMs) + "URL", 1)), kSetAttrOk);
    EXPECT_EQ(call(process_set_para_attr, set_attr(name, -1, "true", "")), kSetAttrOk);
    recs = attri_records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_STREQ(recs[0].access_list, "");
    EXPECT_EQ(recs[0].noti, 2);
    // Passive again on a passive parameter with no list change: no write.
    const std::string before = read_file(dir + "/attri.conf");
    EXPECT_EQ(call(process_set_para_attr, set_attr(std::string(kMs) + "URL", 1)), kSetAttrOk);
    EXPECT_EQ(read_file(dir + "/attri.conf"), before);
    // Back to 0: the record goes; the next append lands after the last
    // record that counts.
    EXPECT_EQ(call(process_set_para_attr, set_attr(name, 0)), kSetAttrOk);
    recs = attri_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, std::string(kMs) + "URL");
    EXPECT_EQ(call(process_set_para_attr, set_attr(std::string(kMs) + "Username", 2)), kSetAttrOk);
    recs = attri_records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].name, std::string(kMs) + "Username");
    EXPECT_EQ(attri_copy(), read_file(dir + "/attri.conf"));
    // The tree reads the same.
    const std::string body = call(process_get_para_attr,
                                  "<cwmp:GetParameterAttributes><ParameterNames SOAP-ENC:arrayType=\"xsd:string[2]\">"
                                  "<string>" + name + "</string><string>InternetGatewayDevice.ManagementServer.Username"
                                  "</string></ParameterNames></cwmp:GetParameterAttributes>");
    EXPECT_EQ(body, "<cwmp:GetParameterAttributesResponse><ParameterList "
                    "SOAP-ENC:arrayType=\"cwmp:ParameterAttributeStruct[2]\"><ParameterAttributeStruct><Name>"
                    "InternetGatewayDevice.DeviceInfo.Customerid</Name><Notification>0</Notification>"
                    "<AccessList SOAP-ENC:arrayType=\"xsd:string[1]\"><string></string></AccessList>"
                    "</ParameterAttributeStruct><ParameterAttributeStruct><Name>"
                    "InternetGatewayDevice.ManagementServer.Username</Name><Notification>2</Notification>"
                    "<AccessList SOAP-ENC:arrayType=\"xsd:string[1]\"><string>Subscriber</string></AccessList>"
                    "</ParameterAttributeStruct></ParameterList></cwmp:GetParameterAttributesResponse>");
}

// SetParameterAttributes over many parameters writes attri.conf and its
// database copy once, and leaves byte for byte what the same changes made
// one by one through edit_attri_conf leave (stale records after the count
// included).
TEST_F(SampleTree, AttributeRequestLeavesWhatOneByOneEditsLeave)
{
    // The ManagementServer parameters the server may change, in walk order.
    std::vector<std::string> names;
    const std::string listed = call(process_get_para_attr,
                                    "<cwmp:GetParameterAttributes><ParameterNames><string>" + std::string(kMs) +
                                    "</string></ParameterNames></cwmp:GetParameterAttributes>");
    for (size_t at = listed.find("<Name>"); at != std::string::npos; at = listed.find("<Name>", at + 1)) {
        const std::string name = listed.substr(at + 6, listed.find("</Name>", at) - at - 6);
        if (static_cast<TRFParam *>(param_search(name.c_str()))->noti_rw != 0)
            names.push_back(name);
    }
    ASSERT_GE(names.size(), 15u);
    ASSERT_EQ(call(process_set_para_attr, set_attr(names[3], 1)), kSetAttrOk);

    using Change = std::pair<std::string, int>; // path, new notification
    auto request = [](const std::vector<Change> &changes) {
        std::string m = "<cwmp:SetParameterAttributes><ParameterList>";
        for (const auto &[path, noti] : changes)
            m += "<SetParameterAttributesStruct><Name>" + path + "</Name><NotificationChange>1</NotificationChange>"
                 "<Notification>" + std::to_string(noti) + "</Notification><AccessListChange>0</AccessListChange>"
                 "<AccessList/></SetParameterAttributesStruct>";
        return m + "</ParameterList></cwmp:SetParameterAttributes>";
    };
    std::vector<Change> all_active;
    for (const auto &n : names)
        all_active.emplace_back(n, 2);
    std::vector<Change> mixed;
    for (size_t i = 0; i < 10; ++i)
        mixed.emplace_back(names[i], 0); // removals from the front
    mixed.emplace_back(names[12], 1);
    mixed.emplace_back("InternetGatewayDevice.DeviceInfo.Customerid", 2);
    mixed.emplace_back(names[1], 1); // back again, after the removals

    for (const auto &changes : {all_active, mixed}) {
        const std::string before = read_file(dir + "/attri.conf");
        std::map<std::string, int> noti;
        for (const auto &[path, n] : changes)
            noti[path] = static_cast<TRFParam *>(param_search(path.c_str()))->noti;
        ASSERT_EQ(call(process_set_para_attr, request(changes)), kSetAttrOk);
        const std::string batched = read_file(dir + "/attri.conf");
        EXPECT_EQ(attri_copy(), batched);

        // The same changes one by one from the same file.
        write("attri.conf", before);
        ASSERT_EQ(copy_attr_conf_to_cdb(), 0);
        for (const auto &[path, n] : changes) {
            const int old = std::exchange(noti[path], n);
            if (old == n)
                continue;
            const int k = param_in_attri_conf(path.c_str());
            ASSERT_NE(k, -1);
            if (n == 0) {
                if (k >= 0) {
                    ASSERT_EQ(edit_attri_conf(ATTRI_REMOVE, k, nullptr), 0);
                }
                continue;
            }
            TR_param_attr rec{};
            copy_field(rec.name, sizeof rec.name, path.c_str());
            rec.noti = n;
            copy_field(rec.access_list, sizeof rec.access_list, "Subscriber");
            ASSERT_EQ(edit_attri_conf(k >= 0 ? ATTRI_REPLACE : ATTRI_APPEND, k, &rec), 0);
        }
        EXPECT_EQ(read_file(dir + "/attri.conf"), batched);
        EXPECT_EQ(attri_copy(), batched);
    }
    std::map<std::string, int> kept;
    for (const auto &r : attri_records())
        kept[r.name] = r.noti;
    EXPECT_EQ(kept.count(names[0]), 0u);
    EXPECT_EQ(kept[names[1]], 1);
    EXPECT_EQ(kept[names[12]], 1);
    EXPECT_EQ(kept["InternetGatewayDevice.DeviceInfo.Customerid"], 2);
}

// When attri.conf cannot be read, the request fails and no parameter keeps
// a new attribute.
TEST_F(SampleTree, UnwritableAttributesChangeNothing)
{
    const std::string url = std::string(kMs) + "URL";
    std::filesystem::remove(dir + "/attri.conf");
    EXPECT_EQ(call(process_set_para_attr,
                   "<cwmp:SetParameterAttributes><ParameterList><SetParameterAttributesStruct><Name>" + url +
                   "</Name><NotificationChange>1</NotificationChange><Notification>2</Notification>"
                   "<AccessListChange>1</AccessListChange><AccessList><string>x</string></AccessList>"
                   "</SetParameterAttributesStruct></ParameterList></cwmp:SetParameterAttributes>"),
              fault("9002", "Internal error"));
    const auto *p = static_cast<TRFParam *>(param_search(url.c_str()));
    EXPECT_EQ(p->noti, 0);
    EXPECT_STREQ(p->access_list, "Subscriber");
}

TEST_F(SampleTree, LockedNotificationInAnObjectRefusesEverything)
{
    // DeviceInfo holds SoftwareVersion with noti_rw 0.
    EXPECT_EQ(call(process_set_para_attr,
                   "<cwmp:SetParameterAttributes><ParameterList>"
                   "<SetParameterAttributesStruct><Name>InternetGatewayDevice.ManagementServer.URL</Name>"
                   "<NotificationChange>1</NotificationChange><Notification>2</Notification>"
                   "<AccessListChange>0</AccessListChange><AccessList/></SetParameterAttributesStruct>"
                   "<SetParameterAttributesStruct><Name>InternetGatewayDevice.DeviceInfo.</Name>"
                   "<NotificationChange>1</NotificationChange><Notification>1</Notification>"
                   "<AccessListChange>0</AccessListChange><AccessList/></SetParameterAttributesStruct>"
                   "</ParameterList></cwmp:SetParameterAttributes>"),
              fault("9009", "notification request rejected"));
    EXPECT_TRUE(attri_records().empty());
    EXPECT_EQ(static_cast<TRFParam *>(param_search("InternetGatewayDevice.ManagementServer.URL"))->noti, 0);
}

TEST_F(SampleTree, AttributesOfAnObjectAndBelow)
{
    const std::string body = call(process_get_para_attr,
                                  "<cwmp:GetParameterAttributes><ParameterNames><string>"
                                  "InternetGatewayDevice.ManagementServer.</string></ParameterNames>"
                                  "</cwmp:GetParameterAttributes>");
    expect_valid();
    const size_t n = occurrences(body, "<ParameterAttributeStruct><Name>InternetGatewayDevice.ManagementServer.");
    EXPECT_GT(n, 10u);
    EXPECT_EQ(occurrences(body, "<AccessList SOAP-ENC:arrayType=\"xsd:string[1]\"><string>Subscriber</string>"
                                "</AccessList></ParameterAttributeStruct>"),
              n);
    EXPECT_EQ(occurrences(body, "<ParameterAttributeStruct>"), n);
    EXPECT_NE(body.find("cwmp:ParameterAttributeStruct[" + std::to_string(n) + "]"), std::string::npos);
    EXPECT_EQ(call(process_get_para_attr,
                   "<cwmp:GetParameterAttributes><ParameterNames></ParameterNames></cwmp:GetParameterAttributes>"),
              "<cwmp:GetParameterAttributesResponse><ParameterList "
              "SOAP-ENC:arrayType=\"cwmp:ParameterAttributeStruct[0]\" />"
              "</cwmp:GetParameterAttributesResponse>");
    EXPECT_EQ(call(process_get_para_attr,
                   "<cwmp:GetParameterAttributes><ParameterNames><string>InternetGatewayDevice.Nope</string>"
                   "</ParameterNames></cwmp:GetParameterAttributes>"),
              fault("9005", "Invalid parameter name"));
}

TEST_F(SampleTree, PortMappingAddAndDelete)
{
    const std::string add = "<cwmp:AddObject><ObjectName>" + std::string(kPm) +
                            "</ObjectName><ParameterKey>add-1</ParameterKey></cwmp:AddObject>";
    EXPECT_EQ(call(process_addobj, add),
              "<cwmp:AddObjectResponse><InstanceNumber>1</InstanceNumber><Status>0</Status></cwmp:AddObjectResponse>");
    EXPECT_EQ(call(process_addobj, add),
              "<cwmp:AddObjectResponse><InstanceNumber>2</InstanceNumber><Status>0</Status></cwmp:AddObjectResponse>");
    const std::string inst = std::string(kPm) + "2.";
    EXPECT_EQ(call(process_set_para_attr, set_attr(inst + "ExternalPort", 2)), kSetAttrOk);
    EXPECT_EQ(call(process_set_para_attr, set_attr(std::string(kPm) + "1.ExternalPort", 2)), kSetAttrOk);
    EXPECT_EQ(call(process_delobj, "<cwmp:DeleteObject><ObjectName>" + inst +
                                       "</ObjectName><ParameterKey>del-1</ParameterKey></cwmp:DeleteObject>"),
              "<cwmp:DeleteObjectResponse><Status>0</Status></cwmp:DeleteObjectResponse>");
    EXPECT_EQ(param_search(inst.c_str()), nullptr);
    const auto recs = attri_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, std::string(kPm) + "1.ExternalPort");
    EXPECT_EQ(attri_copy(), read_file(dir + "/attri.conf"));
    EXPECT_EQ(value_of(call(process_get_param_val, gpv(std::string(kMs) + "ParameterKey")),
                       std::string(kMs) + "ParameterKey"),
              "del-1");
    // GetParameterNames lists instance 1 and never the template.
    const std::string names = call(process_getparamname, "<cwmp:GetParameterNames><ParameterPath>" + std::string(kPm) +
                                                             "</ParameterPath><NextLevel>true</NextLevel>"
                                                             "</cwmp:GetParameterNames>");
    EXPECT_NE(names.find("<Name>" + std::string(kPm) + "1.</Name>"), std::string::npos);
    EXPECT_EQ(names.find(std::string(kPm) + "0."), std::string::npos);
    EXPECT_NE(names.find("cwmp:ParameterInfoStruct[1]"), std::string::npos);
}

// A whole-tree reply goes out whole or as the fault 9004, never cut.
TEST_F(SampleTree, WholeTreeRepliesFitTheSendBufferOr9004)
{
    // Many instances make the replies large.
    const std::string add = "<cwmp:AddObject><ObjectName>" + std::string(kPm) +
                            "</ObjectName><ParameterKey></ParameterKey></cwmp:AddObject>";
    for (int i = 0; i < 16; ++i)
        (void)call(process_addobj, add);
    EXPECT_NE(param_search((std::string(kPm) + "16.").c_str()), nullptr);

    // Every DeviceInfo value thousands of times over is far beyond one
    // buffer.
    std::string huge = "<cwmp:GetParameterValues><ParameterNames>";
    for (int i = 0; i < 2000; ++i)
        huge += "<string>InternetGatewayDevice.DeviceInfo.</string>";
    huge += "</ParameterNames></cwmp:GetParameterValues>";
    const struct {
        RpcHandler handler;
        std::string method;
        bool fits;
    } rows[] = {
        {process_getparamname, "<cwmp:GetParameterNames><ParameterPath></ParameterPath><NextLevel>0</NextLevel>"
                               "</cwmp:GetParameterNames>", true},
        {process_getparamname, "<cwmp:GetParameterNames><ParameterPath>Device.</ParameterPath><NextLevel>0"
                               "</NextLevel></cwmp:GetParameterNames>", true},
        {process_get_param_val, gpv(kPm), true},
        {process_get_param_val, gpv("InternetGatewayDevice.DeviceInfo."), true},
        {process_get_para_attr, "<cwmp:GetParameterAttributes><ParameterNames><string></string>"
                                "</ParameterNames></cwmp:GetParameterAttributes>", true},
        {process_get_param_val, huge, false},
    };
    std::vector<char> buffer(QBUF_DATA_SIZE);
    for (const auto &[handler, method, fits] : rows) {
        XmlPtr top(mxmlLoadString(nullptr, method.c_str(), MXML_OPAQUE_CALLBACK));
        ASSERT_EQ(handler(top.get()), 0) << method;
        const int len = save_to_sendbuf(xmlroot, buffer.data());
        ASSERT_GT(len, 0) << method;
        const std::string sent(buffer.data(), static_cast<size_t>(len));
        const bool whole = sent.find("Response>") != std::string::npos;
        const bool too_large = sent.find("<FaultCode>9004</FaultCode>") != std::string::npos;
        EXPECT_EQ(whole, fits) << method.substr(0, 200);
        EXPECT_EQ(too_large, !fits) << method.substr(0, 200);
        EXPECT_EQ(sent.substr(sent.size() - 21), "</SOAP-ENV:Envelope>\n") << method.substr(0, 200);
        ASSERT_EQ(xmlroot, nullptr);
        ASSERT_NE(gen_xml_header(), nullptr);
    }
}

} // namespace
