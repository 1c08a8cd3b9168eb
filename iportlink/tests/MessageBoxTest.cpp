/*
 * Tests the message-box hook. A handler installed with SetMessageBoxHandler receives each
 * ShowMessageBox call's caption, text and type, and it chooses the returned button. Once the
 * handler is cleared with null, the default prints to standard error and answers by itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iportlink/MessageBox.h"

namespace {

struct Shown {
    std::string caption;
    std::string text;
    unsigned type;
};

int Record(void* user, const char* caption, const char* text, unsigned type) {
    // A null caption is stored as "(null)" so that the check on shown[1] can tell it apart from an
    // empty caption.
    static_cast<std::vector<Shown>*>(user)->push_back({caption ? caption : "(null)", text ? text : "", type});
    return IDCANCEL;
}

TEST(MessageBox, InstalledHandlerSeesEveryMessageAndChoosesTheButton) {
    std::vector<Shown> shown;
    // These are seeded with non-null values so that the check below proves SetMessageBoxHandler
    // wrote the earlier handler back.
    MessageBoxHandler previous = Record;
    void* previousUser = &shown;
    SetMessageBoxHandler(Record, &shown, &previous, &previousUser);
    EXPECT_EQ(previous, nullptr);  // the default was installed
    EXPECT_EQ(ShowMessageBox("错误", "打开失败!", MB_OK | MB_ICONERROR), IDCANCEL);
    EXPECT_EQ(ShowMessageBox(nullptr, "Buffer拷贝数组越界!"), IDCANCEL);
    SetMessageBoxHandler(nullptr, nullptr);

    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].caption, "错误");
    EXPECT_EQ(shown[0].text, "打开失败!");
    EXPECT_EQ(shown[0].type, static_cast<unsigned>(MB_OK | MB_ICONERROR));
    EXPECT_EQ(shown[1].caption, "(null)");

    // The default writes to standard error and answers at once.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ShowMessageBox("系统", "hello"), IDOK);
    EXPECT_EQ(ShowMessageBox(nullptr, "question", MB_YESNO), IDYES);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "系统: hello\nquestion\n");
    // Still two: the cleared handler saw neither of the default's calls.
    EXPECT_EQ(shown.size(), 2u);
}

}  // namespace
