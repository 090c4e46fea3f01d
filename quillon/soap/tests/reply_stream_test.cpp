// The streamed reply text against Mini-XML's serialisation of the same
// document built as a tree, byte for byte: line breaks in long start tags,
// escaping, empty arrays, counts of every length, faults in place of a
// dropped list, and envelopes added after the list.
#include "reply_stream.h"
#include "soap_fault.h"
#include "soapgen.h"
#include "xml_out.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Serialises with Mini-XML's own writer and frees the allocated string with free. A null result
// becomes "", so a failed save shows up as a mismatch.
std::string mxml_text(mxml_node_t *root)
{
    char *text = mxmlSaveAllocString(root, MXML_NO_CALLBACK);
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
}

// One entry of a list: element name, an optional attribute, text children.
struct Entry {
    std::string name;
    // Set on Value as its xsi:type attribute when not empty.
    std::string attr_value; // "" for none
    // Used as both the Name text and the Value text.
    std::string text;
};

// Builds one entry as tree nodes: the element, a Name child, and a Value child with the optional
// xsi:type. text_entry writes the same shape as text.
void tree_entry(mxml_node_t *list, const Entry &e)
{
    mxml_node_t *el = mxmlNewElement(list, e.name.c_str());
    mxmlNewOpaque(mxmlNewElement(el, "Name"), e.text.c_str());
    mxml_node_t *v = mxmlNewElement(el, "Value");
    if (!e.attr_value.empty())
        mxmlElementSetAttr(v, "xsi:type", e.attr_value.c_str());
    mxmlNewOpaque(v, e.text.c_str());
}

// The streamed twin of tree_entry: each element is opened, its attributes are added, and its start
// tag is ended before any child; elements are closed by name.
void text_entry(XmlOut *o, const Entry &e)
{
    xml_open(o, e.name.c_str());
    xml_open_end(o);
    xml_text_element(o, "Name", e.text.c_str());
    xml_open(o, "Value");
    if (!e.attr_value.empty())
        xml_attr(o, "xsi:type", e.attr_value.c_str());
    xml_open_end(o);
    xml_text(o, e.text.c_str());
    xml_close(o, "Value");
    xml_close(o, e.name.c_str());
}

// The column before the array element's count, the count's digits, the
// item type's length and the entries' widths all move the line breaks; a
// sweep over them compares the writer with Mini-XML.
TEST(XmlOut, ArrayWithLateCountMatchesMiniXmlAcrossColumnsAndDigits)
{
    // Counts range from zero up to ten digits, so the arrayType text grows from "[0]" to
    // "[1234567890]". The count need not match the number of entries written.
    const int counts[] = {0, 1, 9, 10, 99, 12345, 999999999, 1234567890};
    const std::string types[] = {"x", "cwmp:ParameterValueStruct"};
    int compared = 0;
    // 25 paddings × 2 types × 8 counts × 4 widths give 1600 compared documents.
    for (int pad = 0; pad <= 72; pad += 3) {
        for (const std::string &type : types) {
            for (const int count : counts) {
                for (int width = 1; width <= 40; width += 13) {
                    SCOPED_TRACE("pad " + std::to_string(pad) + " type " + type + " count " +
                                 std::to_string(count) + " width " + std::to_string(width));
                    std::vector<Entry> entries;
                    // A count of 0 writes no entries, which covers an empty array. Otherwise three
                    // entries are written, with xsi:type lengths width, width+1 and width+2 and
                    // texts of 0, 1 and 2 characters, the first empty.
                    if (count > 0)
                        for (int i = 0; i < 3; ++i)
                            entries.push_back({"E", std::string(static_cast<size_t>(width + i), 't'),
                                               std::string(static_cast<size_t>(i), 'n')});
                    const std::string array_type = type + "[" + std::to_string(count) + "]";
                    const std::string padding(static_cast<size_t>(pad), 'p');

                    // The expected text: the tree sets arrayType only after the entries, just as
                    // the stream supplies the count only at xml_end_count.
                    mxml_node_t *root = mxmlNewElement(MXML_NO_PARENT, "R");
                    mxmlElementSetAttr(root, "a", padding.c_str());
                    mxml_node_t *list = mxmlNewElement(root, "L");
                    mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
                    for (const Entry &e : entries)
                        tree_entry(list, e);
                    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", array_type.c_str());
                    // An element after the list checks that the text following a late count also
                    // matches.
                    mxmlElementSetAttr(mxmlNewElement(root, "After"), "b", "after the list");
                    const std::string expected = mxml_text(root);
                    mxmlDelete(root);

                    // One writer sequence runs twice, once building text and once only measuring,
                    // so both modes see identical calls.
                    const auto write = [&](XmlOut *o) {
                        xml_open(o, "R");
                        xml_attr(o, "a", padding.c_str());
                        xml_open_end(o);
                        xml_open(o, "L");
                        xml_attr(o, "xsi:type", "SOAP-ENC:Array");
                        XmlArray a;
                        // Begun after xsi:type and before the entries. The count, given later to
                        // xml_end_count, must still land in L's start tag to match the tree.
                        xml_begin_count(o, &a, "L", type.c_str());
                        for (const Entry &e : entries)
                            text_entry(o, e);
                        xml_end_count(o, &a, count);
                        xml_open(o, "After");
                        xml_attr(o, "b", "after the list");
                        xml_empty_end(o);
                        xml_close(o, "R");
                        xml_finish(o);
                    };
                    XmlOut o;
                    // false: the writer keeps the text, which is compared byte for byte.
                    xml_out_init(&o, false);
                    write(&o);
                    ASSERT_FALSE(o.failed);
                    EXPECT_EQ(std::string(o.text, o.len), expected);
                    xml_out_free(&o);
                    // Measuring only gives the same length.
                    XmlOut counted;
                    // true: nothing is stored and text stays null, but len must still reach the
                    // full length.
                    xml_out_init(&counted, true);
                    write(&counted);
                    EXPECT_EQ(counted.len, expected.size());
                    EXPECT_EQ(counted.text, nullptr);
                    ++compared;
                }
            }
        }
    }
    // Guards against the loops never running and the test passing with nothing checked.
    EXPECT_GT(compared, 0);
}

// Whole trees of every node kind the agent's messages hold.
TEST(XmlOut, TreeMatchesMiniXml)
{
    // The declaration written as an element name, the same way gen_xml_header makes it.
    mxml_node_t *root = mxmlNewElement(MXML_NO_PARENT, "?xml version=\"1.0\" encoding=\"UTF-8\"?");
    mxml_node_t *env = mxmlNewElement(root, "SOAP-ENV:Envelope");
    mxmlElementSetAttr(env, "xmlns:SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/");
    // An attribute that needs escapes and is long enough to cross the writer's line margin.
    mxmlElementSetAttr(env, "xmlns:x", "a \"quoted\" & <angled> value that runs well past the margin");
    // Opaque text containing every character that needs escaping, a tab, a newline and non-ASCII
    // bytes.
    mxmlNewOpaque(mxmlNewElement(env, "Text"), "a&b<c>\"d' \n\t\xc3\xa9");
    // An empty text child, and next to it an element with no child at all; both must come out as
    // Mini-XML writes them.
    mxmlNewOpaque(mxmlNewElement(env, "Empty"), "");
    mxmlNewElement(env, "NoChildren");
    mxml_node_t *ints = mxmlNewElement(env, "Ints");
    // Integer nodes, one of them negative.
    mxmlNewInteger(ints, -12);
    mxmlNewInteger(ints, 7);
    mxml_node_t *words = mxmlNewElement(env, "Words");
    // Text nodes: the second argument asks for whitespace before the word, and the 80-character
    // word is longer than a line.
    mxmlNewText(words, 0, "first");
    mxmlNewText(words, 1, "second");
    mxmlNewText(words, 1, std::string(80, 'w').c_str());
    mxmlNewText(words, 1, "after a long word");
    // Mini-XML writes an element named "!-- ... --" as a comment.
    mxmlNewElement(env, "!-- a comment --");
    const std::string expected = mxml_text(root);
    XmlOut o;
    xml_out_init(&o, false);
    // xml_tree walks the whole tree, declaration included, into the writer.
    xml_tree(&o, root);
    xml_finish(&o);
    EXPECT_EQ(std::string(o.text, o.len), expected);
    xml_out_free(&o);
    mxmlDelete(root);
}

// A reply built the old way (every entry a node) and streamed, for the
// lists the agent streams.
class Stream : public ::testing::Test {
protected:
    // Frames get a SOAP header unless a row turns it off.
    void SetUp() override { have_soap_head = 1; }
    void TearDown() override
    {
        // Deletes a document left behind by an assertion that stopped a test early. It then clears
        // the shared reply text and the header flag, so later tests start with no document and no
        // header.
        if (xmlroot != nullptr)
            mxmlDelete(xmlroot);
        xmlroot = nullptr;
        reply_text_clear();
        have_soap_head = 0;
    }

    using TreeFill = std::function<void(mxml_node_t *list)>;
    using TextFill = std::function<void(XmlOut *o)>;

    // The reply document as a tree: frame, list (xsi:type set before the
    // entries when typed_first), entries, arrayType; then `after` adds to
    // the document.
    static std::string tree_reply(const char *method, bool typed, bool typed_first, const char *item, int count,
                                  const TreeFill &fill, const std::function<void()> &after)
    {
        // gen_xml_header sets xmlroot, which gen_soap_frame builds under; the frame returns the
        // method element that then holds ParameterList.
        EXPECT_NE(gen_xml_header(), nullptr);
        mxml_node_t *list = mxmlNewElement(gen_soap_frame(method), "ParameterList");
        // When typed, xsi:type is set either before or after the entries, and arrayType is always
        // set last. Both build orders are compared against the one streamed form.
        if (typed && typed_first)
            mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
        fill(list);
        if (typed && !typed_first)
            mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
        const std::string array_type = std::string(item) + "[" + std::to_string(count) + "]";
        mxmlElementSetAttr(list, "SOAP-ENC:arrayType", array_type.c_str());
        // Runs after the list is complete, so anything it adds follows the list in the document.
        after();
        const std::string out = mxml_text(xmlroot);
        // The root is deleted and cleared so the streamed build can make its own.
        mxmlDelete(xmlroot);
        xmlroot = nullptr;
        return out;
    }

    static std::string streamed_reply(const char *method, bool typed, const char *item, int count,
                                      const TextFill &fill, const std::function<void()> &after)
    {
        EXPECT_NE(gen_xml_header(), nullptr);
        mxml_node_t *list = mxmlNewElement(gen_soap_frame(method), "ParameterList");
        // The stream always sets xsi:type before the list begins, whatever typed_first says for
        // the tree.
        if (typed)
            mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
        ReplyList r;
        // The list node is handed to reply_list_begin; the entries then go as text into the shared
        // reply_text, not into the tree.
        EXPECT_EQ(reply_list_begin(&r, list, item, 2u << 20), 0);
        fill(&reply_text);
        // The count is known only after the entries, as in the sweep above.
        EXPECT_EQ(reply_list_end(&r, count), 0);
        after();
        // Taken before the allocation; the prediction must equal the length of the text produced.
        const size_t predicted = reply_document_size();
        char *text = reply_document_alloc();
        const std::string out = text != nullptr ? text : "";
        std::free(text);
        EXPECT_EQ(predicted, out.size());
        mxmlDelete(xmlroot);
        xmlroot = nullptr;
        // Cleared here as well as in TearDown, so each row of a table starts with empty reply
        // text.
        reply_text_clear();
        return out;
    }
};

TEST_F(Stream, ListsMatchTheTreeSerialisation)
{
    const std::vector<Entry> values = {
        {"ParameterValueStruct", "xsd:string", "InternetGatewayDevice.DeviceInfo.Manufacturer"},
        {"ParameterValueStruct", "xsd:string", "a&b<c>\"d' \n\ttext with every escape"},
        {"ParameterValueStruct", "xsd:unsignedInt", ""},
        {"ParameterValueStruct", "xsd:boolean", "1"},
        {"ParameterValueStruct", "xsd:string", std::string(300, 'v')},
    };
    const auto no_more = [] {};
    struct Row {
        const char *what;
        // Null turns have_soap_head off and empties header_id_val.
        const char *header_id; // null: no SOAP header
        const char *method;
        const char *item;
        bool typed;
        // Matters only when typed; it chooses when the tree sets xsi:type.
        bool typed_first;
        std::vector<Entry> entries;
    };
    const Row rows[] = {
        {"values", "1", "GetParameterValuesResponse", "cwmp:ParameterValueStruct", true, false, values},
        {"values without a header", nullptr, "GetParameterValuesResponse", "cwmp:ParameterValueStruct", true, false,
         values},
        {"values with a long ID", "an-id-long-enough-to-move-every-column-of-the-frame-0123456789",
         "GetParameterValuesResponse", "cwmp:ParameterValueStruct", true, false, values},
        {"empty values", "1", "GetParameterValuesResponse", "cwmp:ParameterValueStruct", true, false, {}},
        {"empty names", "7", "GetParameterNamesResponse", "cwmp:ParameterInfoStruct", true, true, {}},
        {"one value", "x", "GetParameterValuesResponse", "cwmp:ParameterValueStruct", true, false, {values[0]}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Both globals are set for each row before either build, so the tree and the stream see
        // the same header.
        have_soap_head = row.header_id != nullptr ? 1 : 0;
        std::snprintf(header_id_val, sizeof header_id_val, "%s", row.header_id != nullptr ? row.header_id : "");
        // The count written is the number of entries, so every arrayType here matches its list.
        const int n = static_cast<int>(row.entries.size());
        const std::string expected = tree_reply(
            row.method, row.typed, row.typed_first, row.item, n,
            [&](mxml_node_t *list) {
                for (const Entry &e : row.entries)
                    tree_entry(list, e);
            },
            no_more);
        const std::string got = streamed_reply(
            row.method, row.typed, row.item, n,
            [&](XmlOut *o) {
                for (const Entry &e : row.entries)
                    text_entry(o, e);
            },
            no_more);
        EXPECT_EQ(got, expected);
    }
}

TEST_F(Stream, NamesAndAttributesMatchTheTreeSerialisation)
{
    // have_soap_head is 1 from SetUp, so both replies carry cwmp:ID 42.
    std::snprintf(header_id_val, sizeof header_id_val, "%s", "42");
    const std::vector<std::string> names = {"InternetGatewayDevice.", "InternetGatewayDevice.LANDevice.1.Enable",
                                            "X.<odd>&\"name\""};
    const auto no_more = [] {};
    const std::string gpn_tree = tree_reply(
        "GetParameterNamesResponse", true, true, "cwmp:ParameterInfoStruct", 3,
        [&](mxml_node_t *list) {
            for (size_t i = 0; i < names.size(); ++i) {
                mxml_node_t *info = mxmlNewElement(list, "ParameterInfoStruct");
                mxmlNewOpaque(mxmlNewElement(info, "Name"), names[i].c_str());
                // Writable alternates 0, 1, 0 as integer nodes; the stream writes the same values
                // with xml_int.
                mxmlNewInteger(mxmlNewElement(info, "Writable"), static_cast<int>(i % 2));
            }
        },
        no_more);
    const std::string gpn_text = streamed_reply(
        "GetParameterNamesResponse", true, "cwmp:ParameterInfoStruct", 3,
        [&](XmlOut *o) {
            for (size_t i = 0; i < names.size(); ++i) {
                xml_open(o, "ParameterInfoStruct");
                xml_open_end(o);
                xml_text_element(o, "Name", names[i].c_str());
                xml_open(o, "Writable");
                xml_open_end(o);
                xml_int(o, static_cast<long>(i % 2));
                xml_close(o, "Writable");
                xml_close(o, "ParameterInfoStruct");
            }
        },
        no_more);
    EXPECT_EQ(gpn_text, gpn_tree);

    // An untyped list: ParameterList gets only arrayType, and each entry nests a fixed one-item
    // AccessList array.
    const std::string gpa_tree = tree_reply(
        "GetParameterAttributesResponse", false, false, "cwmp:ParameterAttributeStruct", 3,
        [&](mxml_node_t *list) {
            for (const std::string &name : names) {
                mxml_node_t *pas = mxmlNewElement(list, "ParameterAttributeStruct");
                mxmlNewOpaque(mxmlNewElement(pas, "Name"), name.c_str());
                mxmlNewInteger(mxmlNewElement(pas, "Notification"), 2);
                mxml_node_t *acl = mxmlNewElement(pas, "AccessList");
                mxmlElementSetAttr(acl, "SOAP-ENC:arrayType", "xsd:string[1]");
                mxmlNewOpaque(mxmlNewElement(acl, "string"), "Subscriber");
            }
        },
        no_more);
    const std::string gpa_text = streamed_reply(
        "GetParameterAttributesResponse", false, "cwmp:ParameterAttributeStruct", 3,
        [&](XmlOut *o) {
            for (const std::string &name : names) {
                xml_open(o, "ParameterAttributeStruct");
                xml_open_end(o);
                xml_text_element(o, "Name", name.c_str());
                xml_open(o, "Notification");
                xml_open_end(o);
                xml_int(o, 2);
                xml_close(o, "Notification");
                xml_open(o, "AccessList");
                xml_attr(o, "SOAP-ENC:arrayType", "xsd:string[1]");
                xml_open_end(o);
                xml_text_element(o, "string", "Subscriber");
                xml_close(o, "AccessList");
                xml_close(o, "ParameterAttributeStruct");
            }
        },
        no_more);
    EXPECT_EQ(gpa_text, gpa_tree);
}

// Envelopes added to the document after the streamed list (a request of
// the agent's) follow it in the text as they would in the tree.
TEST_F(Stream, EnvelopesAfterTheListFollowIt)
{
    std::snprintf(header_id_val, sizeof header_id_val, "%s", "9");
    const Entry e{"ParameterValueStruct", "xsd:string", "InternetGatewayDevice.ManagementServer.URL"};
    // Adds a second envelope under the same xmlroot, after the first one's list, in both builds.
    const auto more = [] { ASSERT_NE(gen_soap_frame("TransferComplete"), nullptr); };
    const std::string expected = tree_reply(
        "GetParameterValuesResponse", true, false, "cwmp:ParameterValueStruct", 1,
        [&](mxml_node_t *list) { tree_entry(list, e); }, more);
    const std::string got = streamed_reply(
        "GetParameterValuesResponse", true, "cwmp:ParameterValueStruct", 1, [&](XmlOut *o) { text_entry(o, e); },
        more);
    EXPECT_EQ(got, expected);
}

// A list dropped half-way (a fault of one of its values) leaves the
// document as the tree would be with the list's envelope deleted and the
// fault added.
TEST_F(Stream, DroppedListLeavesTheFaultAlone)
{
    std::snprintf(header_id_val, sizeof header_id_val, "%s", "3");
    // The expected document is the declaration and a fault alone, with no response frame.
    ASSERT_NE(gen_xml_header(), nullptr);
    ASSERT_NE(gen_method_fault(xmlroot, "GetParameterValues", 9005), nullptr);
    const std::string expected = mxml_text(xmlroot);
    mxmlDelete(xmlroot);
    xmlroot = nullptr;

    ASSERT_NE(gen_xml_header(), nullptr);
    mxml_node_t *list = mxmlNewElement(gen_soap_frame("GetParameterValuesResponse"), "ParameterList");
    ReplyList r;
    // The list is started, and one entry is streamed before it is dropped.
    ASSERT_EQ(reply_list_begin(&r, list, "cwmp:ParameterValueStruct", 2u << 20), 0);
    text_entry(&reply_text, {"ParameterValueStruct", "xsd:string", "written before the fault"});
    reply_list_drop(&r);
    // The fault is added after the drop, under the same root as the dropped list.
    ASSERT_NE(gen_method_fault(xmlroot, "GetParameterValues", 9005), nullptr);
    // The predicted size must still agree after text was streamed and then discarded.
    EXPECT_EQ(reply_document_size(), expected.size());
    char *text = reply_document_alloc();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), expected);
    // The second root and the reply text are left for TearDown to remove.
    std::free(text);
}

} // namespace
