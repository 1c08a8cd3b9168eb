#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utilkit/Ini.h"

namespace {

// A temporary folder with one INI file in it, removed afterwards.
class IniFile : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/utilkit-ini-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/test.ini";
        m_ini.SetPathName(m_path.c_str());
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    void Put(const std::string& content) {
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string Content() const {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string m_dir;
    std::string m_path;
    CIni m_ini;
};

TEST_F(IniFile, ReadsValuesIgnoringCaseAndBlanks) {
    Put("; comment\n[Serial]\n  Port = 3 \nPath=/dev/ttyUSB0\n\n[TLV]\nEnable=yes\n");
    EXPECT_EQ(m_ini.GetString("serial", "PORT"), "3");
    EXPECT_EQ(m_ini.GetString(" SERIAL ", "path"), "/dev/ttyUSB0");
    EXPECT_EQ(m_ini.GetInt("Serial", "Port", 9), 3);
    EXPECT_EQ(m_ini.GetBool("tlv", "enable", 0), 1);
    EXPECT_EQ(m_ini.GetBool("tlv", "absent", 7), 7);
    EXPECT_EQ(m_ini.GetString("TLV", "absent", "dflt"), "dflt");
    EXPECT_EQ(m_ini.GetString("Nope", "Port"), "");
}

}  // namespace
