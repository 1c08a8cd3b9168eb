/*
 * Drives CXMLReader through files in a fresh temporary folder per test. CXMLReader loads an XML
 * file into a pugixml document, answers XPath queries, edits values and nodes, and writes the file
 * back. Calls return 1 for success and 0 for failure, and a failed query clears its text output
 * instead of throwing. After a failed load IsEmpty is 1 and every other call fails. A document
 * keeps the path it was loaded from, or the one SaveAs gave it, for later Save calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "utilkit/XMLReader.h"

namespace fs = std::filesystem;

namespace {

// Shared document: the second student's score has spaces around it, a nick element splits that
// student's text, and the teacher's text sits in CDATA.
constexpr const char* kClass = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- the class list -->
<class name="三年级二班" size="3" ratio="0.75">
	<student id="1" score="95">张三</student>
	<student id="2" score=" -7 ">李四<nick>小李</nick>!</student>
	<student id="3">王五</student>
	<teacher><![CDATA[a < b]]></teacher>
</class>
)";

// Gives each test its own folder from mkdtemp and removes the folder with all its contents
// afterwards.
class XMLReaderTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/utilkit-xml-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string Put(const std::string& name, const std::string& content) {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string m_dir;
};

// Each path fails in its own way: a FIFO that a plain open would block on, a missing file, a
// folder, a device with no content, files with no root element, broken markup, two roots, CDATA
// outside the root and a name starting with a digit.
TEST_F(XMLReaderTest, LoadRefusesMissingAndBrokenFiles) {
    const std::string fifo = m_dir + "/fifo.xml";  // must not block the load
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string cases[] = {
        fifo,
        m_dir + "/missing.xml",
        m_dir,  // a folder
        "/dev/null",
        Put("empty.xml", ""),
        Put("blank.xml", "  \n"),
        Put("comment-only.xml", "<!-- nothing -->"),
        Put("unclosed.xml", "<a><b></a>"),
        Put("truncated.xml", "<a><b>text</b"),
        Put("bad-attribute.xml", "<a x=1/>"),
        Put("two-roots-unclosed.xml", "<a/><b>"),
        Put("two-roots.xml", "<a/><b/>"),
        Put("top-level-cdata.xml", "<![CDATA[x]]><a/>"),
        Put("bad-name.xml", "<1a/>"),
    };
    for (const std::string& path : cases) {
        CXMLReader reader;
        // CreateDefault puts a document in place first, so the test shows that a failed Load drops
        // it rather than keeping it.
        ASSERT_EQ(reader.CreateDefault(), 1);
        EXPECT_EQ(reader.Load(path.c_str()), 0) << path;
        EXPECT_EQ(reader.IsEmpty(), 1) << path;
        EXPECT_EQ(reader.GetXMlDoc(), nullptr);
        EXPECT_EQ(reader.Save(), 0) << "a failed load leaves no path to save to";
        const CXMLReader constructed(path.c_str());
        EXPECT_EQ(constructed.IsEmpty(), 1) << path;
    }
    CXMLReader reader;
    EXPECT_EQ(reader.Load(nullptr), 0);
    EXPECT_EQ(reader.Load(""), 0);
}

// Without a document every query, edit and save fails; the string form still clears its output,
// and SaveAs creates no file.
TEST_F(XMLReaderTest, EmptyReaderFailsEverything) {
    CXMLReader reader;
    EXPECT_EQ(reader.IsEmpty(), 1);
    EXPECT_EQ(reader.GetNodeValue("/a"), "");
    std::string text = "x";
    EXPECT_EQ(reader.GetNodeValue("/a", text), 0);
    EXPECT_EQ(text, "");
    char buffer[8];
    EXPECT_EQ(reader.GetNodeValue("/a", buffer, sizeof buffer), 0);
    EXPECT_EQ(reader.SetNodeValue("/a", "x"), 0);
    EXPECT_EQ(reader.GetNodeLength("/a"), 0);
    EXPECT_EQ(reader.AddNode("/", "a", "x"), 0);
    EXPECT_EQ(reader.Save(), 0);
    EXPECT_EQ(reader.SaveAs((m_dir + "/x.xml").c_str()), 0);
    EXPECT_FALSE(fs::exists(m_dir + "/x.xml"));
}

TEST_F(XMLReaderTest, ReadsThroughXPath) {
    const CXMLReader reader(Put("class.xml", kClass).c_str());
    ASSERT_EQ(reader.IsEmpty(), 0);
    struct Case {
        const char* path;
        const char* text;
    };
    // A value is the concatenated text of the first match, descendants included; an attribute
    // gives its value and a comment its text. The document node gives the element texts without
    // the comment or the whitespace between elements. A path that matches nothing gives an empty
    // text but still returns 1.
    const Case cases[] = {
        {"/class/@name", "三年级二班"},
        {"/class/student", "张三"},           // the first in document order
        {"//student[@id='2']", "李四小李!"},  // all the text inside
        {"/class/student[3]", "王五"},
        {"class/student[@id=3]/text()", "王五"},
        {"//teacher", "a < b"},
        {"//nick", "小李"},
        {"/class/nobody", ""},
        {"//comment()", " the class list "},
        {"/", "张三李四小李!王五a < b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reader.GetNodeValue(c.path), c.text) << c.path;
        std::string text = "x";
        EXPECT_EQ(reader.GetNodeValue(c.path, text), 1) << c.path;
        EXPECT_EQ(text, c.text) << c.path;
    }
    EXPECT_EQ(reader.GetNodeLength("//student"), 3);
    EXPECT_EQ(reader.GetNodeLength("//student/@id"), 3);
    EXPECT_EQ(reader.GetNodeLength("//student[@score]"), 2);
    EXPECT_EQ(reader.GetNodeLength("/none"), 0);
}

// These paths are malformed, or are expressions whose result is a number or a string rather than
// nodes. All fail alike, with the text cleared and a count of 0.
TEST_F(XMLReaderTest, BadPathsAreFailuresNotExceptions) {
    const CXMLReader reader(Put("class.xml", kClass).c_str());
    ASSERT_EQ(reader.IsEmpty(), 0);
    for (const char* path :
         {"///", "/class[", "", "count(//student)", "string(/class/@name)", "1 + 1", "$x", "unknown-function()"}) {
        std::string text = "x";
        EXPECT_EQ(reader.GetNodeValue(path, text), 0) << path;
        EXPECT_EQ(text, "");
        EXPECT_EQ(reader.GetNodeValue(path), "");
        EXPECT_EQ(reader.GetNodeLength(path), 0);
    }
    std::string text;
    EXPECT_EQ(reader.GetNodeValue(nullptr, text), 0);
}

// The size includes the NUL, and only whole UTF-8 characters are copied. Size 4 holds one
// three-byte character and its NUL, size 6 still holds one, and size 15 holds four (13 bytes),
// since all five need 16.
TEST_F(XMLReaderTest, BufferFormCutsAtACharacterBoundary) {
    const CXMLReader reader(Put("class.xml", kClass).c_str());
    struct Case {
        size_t size;
        const char* text;
    };
    // "三年级二班": five characters of three bytes each.
    const Case cases[] = {{1, ""}, {3, ""}, {4, "三"}, {6, "三"}, {7, "三年"}, {15, "三年级二"}, {16, "三年级二班"}};
    for (const Case& c : cases) {
        std::unique_ptr<char[]> buffer(new char[c.size]);
        ASSERT_EQ(reader.GetNodeValue("/class/@name", buffer.get(), c.size), 1) << c.size;
        EXPECT_STREQ(buffer.get(), c.text) << c.size;
    }
    // A null buffer or a size of 0 fails without writing anything.
    EXPECT_EQ(reader.GetNodeValue("/class/@name", nullptr, 16), 0);
    char one[1] = {'x'};
    EXPECT_EQ(reader.GetNodeValue("/class/@name", one, 0), 0);
    EXPECT_EQ(one[0], 'x');
}

// Prefixes declared in the document work in paths, and an element in the default namespace matches
// by its plain name; namespace-uri() tells the two item elements apart.
TEST_F(XMLReaderTest, Namespaces) {
    const std::string path = Put("ns.xml", R"(<root xmlns="urn:plain" xmlns:k="urn:keypad">
  <k:item k:id="7">prefixed</k:item>
  <item>plain</item>
</root>)");
    const CXMLReader reader(path.c_str());
    ASSERT_EQ(reader.IsEmpty(), 0);
    EXPECT_EQ(reader.GetNodeValue("/root/k:item"), "prefixed");
    EXPECT_EQ(reader.GetNodeValue("/root/k:item/@k:id"), "7");
    EXPECT_EQ(reader.GetNodeValue("/root/item"), "plain");
    EXPECT_EQ(reader.GetNodeValue("//*[local-name()='item' and namespace-uri()='urn:keypad']"), "prefixed");
    EXPECT_EQ(reader.GetNodeValue("//*[local-name()='item' and namespace-uri()='urn:plain']"), "plain");
    EXPECT_EQ(reader.GetNodeLength("//*[local-name()='item']"), 2);
    // A prefix the document does not use selects nothing; it is no error.
    std::string text = "x";
    EXPECT_EQ(reader.GetNodeValue("//x:item", text), 1);
    EXPECT_EQ(text, "");
}

TEST_F(XMLReaderTest, OtherEncodingsAreReadAsUtf8) {
    // "<a>汉</a>" in UTF-16LE with a byte-order mark, and in Latin-1 declared.
    const std::string utf16("\xFF\xFE<\0a\0>\0\x49\x6C<\0/\0a\0>\0", 18);
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>";
    CXMLReader reader;
    ASSERT_EQ(reader.Load(Put("utf16.xml", utf16).c_str()), 1);
    EXPECT_EQ(reader.GetNodeValue("/a"), "汉");
    ASSERT_EQ(reader.Load(Put("latin1.xml", latin1).c_str()), 1);
    EXPECT_EQ(reader.GetNodeValue("/a"), "café");
}

// Setting an element's value replaces all of its children with one text, which is why the nick
// disappears; a null value empties the node. The reload below reads the special characters back
// unchanged.
TEST_F(XMLReaderTest, SetNodeValue) {
    const std::string path = Put("class.xml", kClass);
    CXMLReader reader(path.c_str());
    ASSERT_EQ(reader.IsEmpty(), 0);
    EXPECT_EQ(reader.SetNodeValue("//student[@id='2']", "赵六 & <co>"), 1);  // replaces the nick too
    EXPECT_EQ(reader.GetNodeLength("//nick"), 0);
    EXPECT_EQ(reader.SetNodeValue("/class/@size", "4"), 1);
    EXPECT_EQ(reader.SetNodeValue("//teacher", nullptr), 1);
    EXPECT_EQ(reader.SetNodeValue("//comment()", "changed"), 1);
    ASSERT_EQ(reader.Save(), 1);

    const CXMLReader again(path.c_str());
    ASSERT_EQ(again.IsEmpty(), 0);
    EXPECT_EQ(again.GetNodeValue("//student[@id='2']"), "赵六 & <co>");
    EXPECT_EQ(again.GetNodeValue("/class/@size"), "4");
    EXPECT_EQ(again.GetNodeValue("//teacher"), "");
    EXPECT_EQ(again.GetNodeValue("//comment()"), "changed");
    EXPECT_EQ(again.GetNodeValue("/class/student"), "张三");

    // Refused, and nothing changed.
    struct Case {
        const char* path;
        const char* text;
    };
    // Refused: a path that matches nothing, the document node, text that is not valid UTF-8,
    // comment text that would break the comment syntax, and a malformed path. The values read
    // afterwards are unchanged.
    const Case refused[] = {
        {"/class/nobody", "x"},           {"/", "x"},  // the document itself
        {"/class/@name", "\xE4\xB8"},                  // cut UTF-8
        {"/class/@name", "\xC0\x80"},                  // overlong
        {"/class/@name", "\xED\xA0\x80"},              // a surrogate
        {"//comment()", "a -- b"},                     // would end the comment
        {"//comment()", "ends-"},         {"[", "x"},
    };
    for (const Case& c : refused) EXPECT_EQ(reader.SetNodeValue(c.path, c.text), 0) << c.path << " " << c.text;
    EXPECT_EQ(reader.GetNodeValue("/class/@name"), "三年级二班");
    EXPECT_EQ(reader.GetNodeValue("//comment()"), "changed");
}

// CreateDefault gives a document with no element. The first AddNode under "/" creates the root,
// and a second root is refused.
TEST_F(XMLReaderTest, AddNodeBuildsADocument) {
    CXMLReader reader;
    ASSERT_EQ(reader.CreateDefault(), 1);
    EXPECT_EQ(reader.IsEmpty(), 0);
    EXPECT_EQ(reader.GetNodeLength("/*"), 0);
    ASSERT_EQ(reader.AddNode("/", "gateways", nullptr), 1);
    EXPECT_EQ(reader.AddNode("/", "second", ""), 0);  // one root element only
    ASSERT_EQ(reader.AddNode("/gateways", "gateway", "网关一"), 1);
    ASSERT_EQ(reader.AddNodeChild("/gateways", "gateway", "网关二"), 1);
    ASSERT_EQ(reader.AddNodeChild("/gateways/gateway[2]", "名称", "二"), 1);  // non-ASCII names are names

    struct Case {
        const char* path;
        const char* name;
    };
    // Refused targets are a path that matches nothing and a text node. Refused names are empty,
    // start with a digit or a hyphen, contain a space, '<' or '&', are null, or are not valid
    // UTF-8.
    const Case refused[] = {
        {"/nothing", "a"},      {"/gateways/gateway/text()", "a"},
        {"/gateways", ""},      {"/gateways", "1a"},
        {"/gateways", "a b"},   {"/gateways", "a<b"},
        {"/gateways", "-a"},    {"/gateways", "a&b"},
        {"/gateways", nullptr}, {"/gateways", "\xFF"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(reader.AddNode(c.path, c.name, "x"), 0) << c.path << " " << (c.name ? c.name : "(null)");
    }
    // A cut UTF-8 value is refused too, leaving four elements: gateways, two gateway and 名称.
    EXPECT_EQ(reader.AddNode("/gateways", "a", "\xC3"), 0);
    EXPECT_EQ(reader.GetNodeLength("//*"), 4);

    // A document made from nothing has no path until SaveAs gives it one.
    EXPECT_EQ(reader.Save(), 0);
    const std::string path = m_dir + "/gateways.xml";
    ASSERT_EQ(reader.SaveAs(path.c_str()), 1);
    ASSERT_EQ(reader.SetNodeValue("/gateways/gateway[1]", "改"), 1);
    ASSERT_EQ(reader.Save(), 1);

    const CXMLReader again(path.c_str());
    ASSERT_EQ(again.IsEmpty(), 0);
    EXPECT_EQ(again.GetNodeLength("/gateways/gateway"), 2);
    EXPECT_EQ(again.GetNodeValue("/gateways/gateway[1]"), "改");
    EXPECT_EQ(again.GetNodeValue("/gateways/gateway[2]/名称"), "二");
    EXPECT_EQ(Read(path).rfind("<?xml version=\"1.0\"?>", 0), 0u);
}

// Save writes through the symlink to the file it names and keeps that file's mode 0640, its
// comment, its CDATA section and its encoding declaration.
TEST_F(XMLReaderTest, SaveReplacesTheFileWhole) {
    const std::string path = Put("class.xml", kClass);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const std::string link = m_dir + "/link.xml";
    fs::create_symlink(path, link);
    CXMLReader reader(link.c_str());
    ASSERT_EQ(reader.IsEmpty(), 0);
    ASSERT_EQ(reader.SetNodeValue("/class/@size", "9"), 1);
    ASSERT_EQ(reader.Save(), 1);
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays; the file it names is replaced";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(CXMLReader(path.c_str()).GetNodeValue("/class/@size"), "9");
    // Comments, the declaration and CDATA are kept.
    const std::string saved = Read(path);
    EXPECT_NE(saved.find("<!-- the class list -->"), std::string::npos);
    EXPECT_NE(saved.find("<![CDATA[a < b]]>"), std::string::npos);
    EXPECT_NE(saved.find("encoding=\"UTF-8\""), std::string::npos);

    // A save that cannot be written leaves no file behind and keeps the path.
    EXPECT_EQ(reader.SaveAs((m_dir + "/no/such/folder.xml").c_str()), 0);
    EXPECT_EQ(reader.SaveAs(nullptr), 0);
    // Only class.xml and link.xml remain, so a failed SaveAs leaves no partial file, and the Save
    // after it still goes through the link.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m_dir)) ++files;
    EXPECT_EQ(files, 2u);
    ASSERT_EQ(reader.SetNodeValue("/class/@size", "10"), 1);
    ASSERT_EQ(reader.Save(), 1);
    EXPECT_EQ(CXMLReader(path.c_str()).GetNodeValue("/class/@size"), "10");
}

// GetNumNode stores an attribute as an int or a float only when the whole value parses, with
// spaces around it allowed; on failure the output keeps its -99.
TEST_F(XMLReaderTest, AttributesAsNumbersAndText) {
    CXMLReader reader;
    ASSERT_EQ(reader.Load(Put("a.xml", R"(<a i="42" neg=" -7 " plus="+5" big="2147483648" hex="0x10" mixed="12ab"
        f="0.75" fe="1e3" inf="inf" nan="nan" huge="1e99" empty="" blank="  " twosign="+-1" t="中文"/>)")
                              .c_str()),
              1);
    const pugi::xml_node a = reader.GetXMlDoc()->document_element();
    struct IntCase {
        const char* name;
        int ok;
        int value;
    };
    // An optional sign is accepted. Values past int range such as 2147483648, hex, trailing
    // letters, decimals, empty or blank text and two signs are refused.
    const IntCase ints[] = {{"i", 1, 42},    {"neg", 1, -7},    {"plus", 1, 5},  {"big", 0, 0},
                            {"hex", 0, 0},   {"mixed", 0, 0},   {"f", 0, 0},     {"empty", 0, 0},
                            {"blank", 0, 0}, {"twosign", 0, 0}, {"absent", 0, 0}};
    for (const IntCase& c : ints) {
        int value = -99;
        EXPECT_EQ(CXMLReader::GetNumNode(a, value, c.name), c.ok) << c.name;
        EXPECT_EQ(value, c.ok ? c.value : -99) << c.name;
    }
    struct FloatCase {
        const char* name;
        int ok;
        float value;
    };
    // Floats accept exponents and integer text, but refuse infinity, NaN and 1e99, which lies
    // beyond float range.
    const FloatCase floats[] = {{"f", 1, 0.75f}, {"fe", 1, 1000.0f}, {"i", 1, 42.0f}, {"neg", 1, -7.0f},
                                {"inf", 0, 0},   {"nan", 0, 0},      {"huge", 0, 0},  {"mixed", 0, 0},
                                {"empty", 0, 0}, {"absent", 0, 0}};
    for (const FloatCase& c : floats) {
        float value = -99.0f;
        EXPECT_EQ(CXMLReader::GetNumNode(a, value, c.name), c.ok) << c.name;
        EXPECT_EQ(value, c.ok ? c.value : -99.0f) << c.name;
    }
    // An empty attribute counts as found. A missing attribute, a null name or an empty node
    // returns 0 and leaves the text as it was.
    std::string text = "keep";
    EXPECT_EQ(CXMLReader::GetTextNode(a, text, "t"), 1);
    EXPECT_EQ(text, "中文");
    EXPECT_EQ(CXMLReader::GetTextNode(a, text, "empty"), 1);
    EXPECT_EQ(text, "");
    text = "keep";
    EXPECT_EQ(CXMLReader::GetTextNode(a, text, "absent"), 0);
    EXPECT_EQ(CXMLReader::GetTextNode(a, text, nullptr), 0);
    EXPECT_EQ(CXMLReader::GetTextNode(pugi::xml_node(), text, "t"), 0);
    EXPECT_EQ(text, "keep");
}

// 200000 nested elements: both the load and the queries must finish and count every level.
TEST_F(XMLReaderTest, DeepDocumentsAreReadWithoutRecursion) {
    std::string deep;
    constexpr int kDepth = 200000;
    for (int i = 0; i < kDepth; ++i) deep += "<d>";
    deep += "x";
    for (int i = 0; i < kDepth; ++i) deep += "</d>";
    CXMLReader reader;
    ASSERT_EQ(reader.Load(Put("deep.xml", deep).c_str()), 1);
    EXPECT_EQ(reader.GetNodeValue("/d"), "x");
    EXPECT_EQ(reader.GetNodeLength("//d"), kDepth);
}

}  // namespace
