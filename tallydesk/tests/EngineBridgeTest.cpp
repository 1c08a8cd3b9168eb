// The engine bridge against the simulated gateway over UDP: what the engine's
// threads report reaches the signals on the UI thread, copied.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QThread>
#include <memory>
#include <vector>

#include "DeskTestSupport.h"
#include "EngineBridge.h"

namespace {

using namespace desktest;

// Each test gets its own simulator, with two keypads answering on UDP, and its own engine and
// bridge, all built in SetUp and taken down in TearDown.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim = std::make_unique<gs::Simulator>(Classroom(gs::Transport::kUdp, 2));
        ASSERT_TRUE(sim->Start()) << sim->Error();
        engine = std::make_unique<DelvoInteraction>();
        // The engine reads an Open.ini of its own in the test folder, and sends to the port the
        // simulator actually bound.
        engine->SetIniPath(WriteIni(*sim, "bridge"));
        engine->SetSndToAddr(kLoopback, sim->BoundPort());
        bridge = std::make_unique<tallydesk::EngineBridge>(*engine);
        bridge->Register();
    }
    // The engine is closed first so its threads stop calling back. Then the bridge, which was
    // built on a reference to the engine, is destroyed before the engine. The simulator stops
    // last, so the engine never sends to a gateway that is gone.
    void TearDown() override {
        if (engine) engine->Close();
        bridge.reset();
        engine.reset();
        if (sim) sim->Stop();
    }

    std::unique_ptr<gs::Simulator> sim;
    std::unique_ptr<DelvoInteraction> engine;
    std::unique_ptr<tallydesk::EngineBridge> bridge;
};

TEST_F(BridgeTest, RegistrationAndResultRecordsArriveOnTheUiThreadCopied) {
    std::vector<QThread*> threads;
    std::vector<tallydesk::RegisterEvent> registrations;
    std::vector<tallydesk::DataEvent> records;
    std::vector<tallydesk::SessionEvent> sessions;
    // Each handler records the thread it runs on; the last loop of the test checks every one
    // against the test's own thread.
    QObject::connect(bridge.get(), &tallydesk::EngineBridge::registration, [&](const tallydesk::RegisterEvent& e) {
        threads.push_back(QThread::currentThread());
        registrations.push_back(e);
    });
    QObject::connect(bridge.get(), &tallydesk::EngineBridge::data, [&](const tallydesk::DataEvent& e) {
        threads.push_back(QThread::currentThread());
        records.push_back(e);
    });
    QObject::connect(bridge.get(), &tallydesk::EngineBridge::session, [&](const tallydesk::SessionEvent& e) {
        threads.push_back(QThread::currentThread());
        sessions.push_back(e);
    });
    // Keypad 1 votes 2, keypad 2 votes 3.
    sim->SetAnswerFunction(
        [](const gs::SessionRequest&, size_t index, const gs::DeviceId&) -> std::optional<std::vector<gs::Answer>> {
            // The index counts from zero, so the first keypad answers 2 and the second answers 3.
            return std::vector<gs::Answer>{{0ms, 0, static_cast<uint32_t>(index + 2)}};
        });

    ASSERT_EQ(engine->OpenUdp(kLoopback, 0), 1);
    ASSERT_TRUE(WaitUntil([&] { return !registrations.empty(); }));
    // The name field is compared over exactly ten bytes, the length of "gatewaysim", so no
    // terminating zero is needed.
    EXPECT_EQ(std::string(registrations[0].body.Name, 10), "gatewaysim");
    EXPECT_EQ(registrations[0].gateway.serial, sim->CurrentSettings().id.serial);

    const unsigned char vote[] = {0x01, 4, 0};
    ASSERT_NE(engine->sndSetSession(SESSION_VOTE, vote, sizeof vote, 7), 0);
    ASSERT_TRUE(WaitUntil([&] { return records.size() >= 2 && !sessions.empty(); }));
    EXPECT_EQ(sessions[0].reply.StatusCode, 0);
    // The extend bytes the bridge copies are the body length less two, which shows the copy is
    // sized from the header.
    EXPECT_EQ(sessions[0].extend.size(), sessions[0].header.BodyLen - 2);
    for (const auto& r : records) {
        // Each record's value holds exactly as many bytes as its head declares, and never none.
        EXPECT_EQ(r.value.size(), r.head.length);
        EXPECT_GT(r.head.length, 0);
    }
    for (QThread* t : threads) EXPECT_EQ(t, QThread::currentThread());
}

TEST_F(BridgeTest, NothingIsEmittedAfterTheBridgeIsGone) {
    int registrations = 0;
    QObject::connect(bridge.get(), &tallydesk::EngineBridge::registration,
                     [&](const tallydesk::RegisterEvent&) { ++registrations; });
    ASSERT_EQ(engine->OpenUdp(kLoopback, 0), 1);
    // The registration's call is queued (or about to be) when the bridge goes:
    // removing the handlers waits for the engine's call; the queued emission
    // is dropped with the bridge.
    ASSERT_TRUE(sim->WaitFor([](const gs::Observed& o) { return o.registered; }, std::chrono::milliseconds(kLimitMs)));
    // The simulator has already seen the registration, so the engine's report may already be
    // queued on the UI thread when the bridge goes.
    bridge.reset();
    // Queued events are run here; with the bridge gone, no handler runs and the count stays at
    // zero.
    QCoreApplication::processEvents();
    EXPECT_EQ(registrations, 0);
    engine->Close();
}

}  // namespace
