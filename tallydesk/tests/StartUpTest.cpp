// The program's log as it starts: kvl.log beside the executable, mask 130.
// A program of its own, because the other test programs open a log first.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include "AppShell.h"
#include "iportlink/Log.h"

TEST(StartUp, TheLogIsKvlLogBesideTheProgramWithMask130) {
    int argc = 1;
    char name[] = "tallydesk_startup_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const QString file = QCoreApplication::applicationDirPath() + QStringLiteral("/kvl.log");
    const qint64 before = QFileInfo(file).exists() ? QFileInfo(file).size() : 0;
    tallydesk::StartLog();
    EXPECT_EQ(CLog::GetLogOutMask(), 130u);
    // An error record reaches the file, a general one does not.
    CLog::Writestr(0, CLog::LOG_general, "信息", "不写");
    CLog::Writestr(0, CLog::LOG_Errorinfo, "信息", "启动测试");
    CLog::AfxUnInitLog();
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    f.seek(before);
    const QString added = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(added.contains(QStringLiteral("[信息]启动测试")));
    EXPECT_FALSE(added.contains(QStringLiteral("不写")));
}
