// Pictures of the five pages: the whole main window, each page in front,
// rendered offscreen after a real exchange with the simulated gateway
// (registration, a vote answered by the keypads, the gateway's and a keypad's
// information). Saved in the test's folder and checked; with
// TALLYDESK_PICTURES_DIR set (docs/images, say) also saved there:
//   TALLYDESK_PICTURES_DIR=$PWD/docs/images build/release/bin/tallydesk_picture_tests
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <memory>

#include "DeskTestSupport.h"
#include "EngineBridge.h"
#include "LogView.h"
#include "MainDlg2.h"
#include "RecordedMessages.h"
#include "iportlink/Log.h"

namespace {

using namespace desktest;

// A picture is more than a blank: some share of its pixels differ from the
// colour of its top-left corner.
bool HasContent(const QImage& image) {
    if (image.isNull()) return false;
    const QRgb background = image.pixel(0, 0);
    qint64 different = 0;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) different += image.pixel(x, y) != background ? 1 : 0;
    }
    return different > (image.width() / 4) * (image.height() / 4) / 50;
}

TEST(Pictures, EachPageAfterAnExchangeWithTheSimulatedGateway) {
    gs::Config config = Classroom(gs::Transport::kUdp, 8);
    auto sim = std::make_unique<gs::Simulator>(config);
    ASSERT_TRUE(sim->Start()) << sim->Error();
    DelvoInteraction engine;
    engine.SetIniPath(TestFolder() + "/none.ini");
    tallydesk::EngineBridge bridge(engine);
    tallydesk::DeskContext context{engine, bridge};
    CLog::SetLogOutMask(CLog::LOG_binerror | CLog::LOG_Errorinfo);  // as the program starts
    {
        tallydesk::MainDlg2 window(context);
        window.resize(1180, 820);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

        window.LogCheckBox(7)->setChecked(true);  // "更多": the engine's progress in the log view
        window.SetMode(1);
        const int lo = window.AdapterBox()->findData(QVariant(kLoopback));
        ASSERT_GE(lo, 0);
        window.AdapterBox()->setCurrentIndex(lo);
        window.GatewayIpEdit()->setText(QStringLiteral("127.0.0.1"));
        window.GatewayPortEdit()->setText(QString::number(sim->BoundPort()));
        window.ServerPortEdit()->setText(QStringLiteral("6688"));
        QTest::mouseClick(window.OpenCloseButton(), Qt::LeftButton);
        if (!window.IsOpen()) {  // 6688 taken on this machine: any other
            testsupport::TakeShown();
            window.ServerPortEdit()->setText(QStringLiteral("46688"));
            QTest::mouseClick(window.OpenCloseButton(), Qt::LeftButton);
        }
        ASSERT_TRUE(window.IsOpen());
        ASSERT_TRUE(
            sim->WaitFor([](const gs::Observed& o) { return o.registered; }, std::chrono::milliseconds(kLimitMs)));

        int replies = 0;
        QObject::connect(&bridge, &tallydesk::EngineBridge::hardwareInfo, [&](const auto&) { ++replies; });
        QObject::connect(&bridge, &tallydesk::EngineBridge::getIpInfo, [&](const auto&) { ++replies; });
        QObject::connect(&bridge, &tallydesk::EngineBridge::devHardwareInfo, [&](const auto&) { ++replies; });
        // A vote set on the session page that the eight keypads answer, the
        // gateway's information and the first keypad's.
        const auto press = [&window](const QString& caption) {
            for (QPushButton* button : window.findChildren<QPushButton*>()) {
                if (button->text() == caption && button->isVisible()) {
                    QTest::mouseClick(button, Qt::LeftButton);
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(press(QStringLiteral("投票")));
        ASSERT_TRUE(press(QStringLiteral("设置会话")));
        ASSERT_TRUE(sim->WaitFor([](const gs::Observed& o) { return o.recordsAcked >= 8; },
                                 std::chrono::milliseconds(kLimitMs)));
        ASSERT_NE(engine.sndGetHardwareInfo(nullptr), 0);
        ASSERT_NE(engine.sndDevGetNetIP(nullptr), 0);
        const TeshDevID_ keypad{0x58, 20, 1, 1, 1};
        ASSERT_NE(engine.sndGetDevHardwareInfo(nullptr, &keypad), 0);
        ASSERT_TRUE(WaitUntil([&] { return replies >= 3; }));

        const char* names[] = {"session", "gateway", "terminal", "numbering", "score-display"};
        const QString folder = QString::fromStdString(TestFolder());
        const QString publish = qEnvironmentVariable("TALLYDESK_PICTURES_DIR");
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(names[i]);
            window.Sheet()->setCurrentIndex(i);
            QCoreApplication::processEvents();
            const QPixmap picture = window.grab();
            const QString file = QStringLiteral("tallydesk-%1-%2.png").arg(i + 1).arg(QString::fromUtf8(names[i]));
            ASSERT_TRUE(picture.save(folder + QLatin1Char('/') + file));
            EXPECT_TRUE(HasContent(QImage(folder + QLatin1Char('/') + file)));
            if (!publish.isEmpty()) {
                QDir().mkpath(publish);
                ASSERT_TRUE(picture.save(publish + QLatin1Char('/') + file));
            }
        }
        window.close();
    }
    CLog::SetLogOutMask(0xFFFFFFFFu);
    testsupport::TakeShown();
    sim->Stop();
}

}  // namespace
