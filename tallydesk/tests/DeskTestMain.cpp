// main() of the operator tool's GUI test programs: GoogleTest inside a
// QApplication on the offscreen platform, so widgets work without a display.
// The log goes to a folder of the program's own and message boxes are
// recorded (tests/support/RecordedMessages.h).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QSettings>
#include <filesystem>
#include <string>

#include "RecordedMessages.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

// Fontconfig keeps patterns that Qt's font database never hands back; they
// are the system library's, not ours (LeakSanitizer reads this in ASan builds).
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    std::string folder = "/tmp/tallydesk-test-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return 2;
    // A runtime folder of the program's own (mkdtemp makes it 0700).
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(folder));
    QApplication app(argc, argv);
    qputenv("TALLYDESK_TEST_FOLDER", QByteArray::fromStdString(folder));
    // Settings of the program's own, in the folder.
    QCoreApplication::setOrganizationName(QStringLiteral("tallydesk-test"));
    QCoreApplication::setApplicationName(QStringLiteral("tallydesk-test"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(folder));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(folder));
    CLog::AfxInitLog(folder.c_str(), "test.log");
    CLog::SetLogOutMask(0xFFFFFFFFu);
    SetMessageBoxHandler(testsupport::RecordMessage, nullptr);
    const int result = RUN_ALL_TESTS();
    SetMessageBoxHandler(nullptr, nullptr);
    CLog::AfxUnInitLog();
    std::filesystem::remove_all(folder);
    return result;
}
