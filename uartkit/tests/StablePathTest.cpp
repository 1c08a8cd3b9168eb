// The stable by-id name of a serial device, in a by-id folder of the test's own
// with links to real pseudo-terminals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "PtyPair.h"
#include "uartkit/StablePath.h"

namespace {

namespace fs = std::filesystem;

class StablePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/uartkit-byid-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        byId = root + "/by-id";
        fs::create_directory(byId);
    }
    void TearDown() override { fs::remove_all(root); }

    std::string root;
    std::string byId;
    uarttest::PtyPair first;
    uarttest::PtyPair second;
};

TEST_F(StablePathTest, FindsTheLinkOfTheSameDeviceOrKeepsThePath) {
    fs::create_symlink(second.path(), byId + "/usb-Other_Adapter-if00-port0");
    fs::create_symlink(first.path(), byId + "/usb-Gateway_Adapter_A1-if00-port0");
    fs::create_symlink(first.path(), byId + "/usb-Zz_Second_Name-if00-port0");
    fs::create_symlink(root + "/gone", byId + "/usb-Dangling-if00-port0");
    // A link outside the folder that leads to the device (an Open.ini entry, say).
    fs::create_symlink(first.path(), root + "/gateway");

    struct Case {
        std::string device;
        std::string folder;
        std::string expected;
    } cases[] = {
        // The first link in name order that leads to the device.
        {first.path(), byId, byId + "/usb-Gateway_Adapter_A1-if00-port0"},
        {root + "/gateway", byId, byId + "/usb-Gateway_Adapter_A1-if00-port0"},
        {second.path(), byId, byId + "/usb-Other_Adapter-if00-port0"},
        // Already a by-id name: kept.
        {byId + "/usb-Zz_Second_Name-if00-port0", byId, byId + "/usb-Zz_Second_Name-if00-port0"},
        // No folder, a missing device, no character device: the path as given.
        {first.path(), root + "/none", first.path()},
        {root + "/missing", byId, root + "/missing"},
        {root, byId, root},
        {"", byId, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uartkit::StableSerialPath(c.device, c.folder), c.expected) << c.device << " in " << c.folder;
}

TEST_F(StablePathTest, ADeviceWithoutALinkKeepsItsPath) {
    fs::create_symlink(second.path(), byId + "/usb-Other_Adapter-if00-port0");
    EXPECT_EQ(uartkit::StableSerialPath(first.path(), byId), first.path());
}

}  // namespace
