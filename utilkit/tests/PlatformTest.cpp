#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "utilkit/Ini.h"
#include "utilkit/Platform.h"

namespace {

std::string Executable() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string FolderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }

int g_objectInTheExecutable = 0;

TEST(GetModulePath, NullAndAddressesInsideModulesNameTheirFolders) {
    const std::string exeFolder = FolderOf(Executable());
    ASSERT_FALSE(exeFolder.empty());
    EXPECT_EQ(GetModulePath(nullptr), exeFolder);
    EXPECT_EQ(GetModulePath(), exeFolder);
    EXPECT_EQ(GetModulePath(&g_objectInTheExecutable), exeFolder);

    // An address inside libutilkit.so names the library's folder, whatever the
    // executable's; a C library function names the C library's.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&CIni::StringToBool), &info), 0);
    char* real = realpath(info.dli_fname, nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(GetModulePath(reinterpret_cast<void*>(&CIni::StringToBool)), FolderOf(real));
    free(real);
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&write), &info), 0);
    real = realpath(info.dli_fname, nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(GetModulePath(reinterpret_cast<void*>(&write)), FolderOf(real));
    EXPECT_NE(FolderOf(real), exeFolder);
    free(real);

    for (const std::string& folder : {GetModulePath(nullptr), GetModulePath(reinterpret_cast<void*>(&write))}) {
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(folder.front(), '/');
        EXPECT_NE(folder.back(), '/');
    }

    // Memory of no module: the heap, the stack.
    int onTheStack = 0;
    auto onTheHeap = std::make_unique<int>(0);
    EXPECT_EQ(GetModulePath(&onTheStack), "");
    EXPECT_EQ(GetModulePath(onTheHeap.get()), "");
}

}  // namespace
