#pragma once

// Engine callbacks reach the operator tool's widgets only through this
// bridge. The engine calls its owner's handlers on its own threads; each
// handler here copies what the callback points at (the pointers are valid only
// during the call) into an event value and queues a call onto the thread the
// bridge lives on, the user-interface thread, which emits the matching signal.
// No widget is ever touched from an engine thread.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>

#include "delvocore/BPMessage.h"
#include "delvocore/DelvoInteraction.h"
#include "delvocore/GatewayCmd.h"
#include "delvocore/KeypadCmd.h"
#include "delvocore/NetgateMessage.h"
#include "delvocore/TLVData.h"

namespace tallydesk {

// Kind 0: a gateway's registration request.
struct RegisterEvent {
    TeshDevID_ gateway{};
    RegisterBody_ body{};
};
// Kind 1: an engine error.
struct ErrorEvent {
    int code = 0;
    QString text;
};
// Kind 2: reply to reading a keypad's hardware information.
struct DevHardwareInfoEvent {
    BPRbody_ reply{};
    bool hasInfo = false;
    GetDevHardwareInfoBPRExtendData_ info{};
};
// Kind 3: link-test reply.
struct LinkTestEvent {
    BPMessageHeader_ header{};
    LinkTestBPRBody_ body{};
};
// Kind 4: one result record (answer data, keypad status, stored-result reply).
struct DataEvent {
    uint16_t seqNo = 0;
    TLVHEAD_ head{};
    QByteArray value;  // head.length bytes
};
// Kind 5: reply to setting a keypad's hardware information.
struct SetDevHardwareInfoEvent {
    BPRbody_ reply{};
    bool hasInfo = false;
    SetDevHardwareInfoExtendData_ info{};
};
// Kind 6: reply to setting the gateway's hardware information.
struct SetHardwareInfoEvent {
    BPRbody_ reply{};
    bool hasInfo = false;
    SetHardwareInfoExtendDataEx_ info{};
};
// Kind 7: reply to setting the gateway's IP information.
struct SetIpInfoEvent {
    BPMessageHeader_ header{};
    BPRbody_ reply{};
};
// Kind 8: reply to reading the gateway's IP information.
struct GetIpInfoEvent {
    BPMessageHeader_ header{};
    BPRbody_ reply{};
    bool hasIp = false;
    NetGateIP_ ip{};
};
// Kind 9: reply to setting a keypad's LED.
struct LedEvent {
    BPMessageHeader_ header{};
    BPRbody_ reply{};
    TeshDevID_ keypad{};
};
// Kind 10: reply to a set-session.
struct SessionEvent {
    uint32_t address = 0;  // network order
    int port = 0;
    BPMessageHeader_ header{};
    BPRbody_ reply{};
    QByteArray extend;  // the reply's extend data (header.BodyLen - 2 bytes)
};
// Kind 12: reply to setting a keypad's (score) display.
struct DisplayEvent {
    BPMessageHeader_ header{};
    BPRbody_ reply{};
    TeshDevID_ keypad{};
};
// Kind 13: reply to the control information (ResCmd 0x21) or a keypad power-off (0x41).
struct AckEvent {
    BPMessageHeader_ header{};
    BPRbody_ reply{};
    QByteArray extend;
};
// Kind 14: reply to reading the gateway's hardware information.
struct HardwareInfoEvent {
    BPMessageHeader_ header{};
    BPRbody_ reply{};
    bool hasInfo = false;
    HardwareInfoExtendData_ info{};
};

class EngineBridge : public QObject {
    Q_OBJECT
public:
    // The bridge belongs to the thread that creates it (the user-interface
    // thread); signals are emitted there.
    explicit EngineBridge(DelvoInteraction& engine, QObject* parent = nullptr);
    // Removes the handlers (waiting for calls in progress).
    ~EngineBridge() override;

    // Registers the handlers of kinds 0 to 10 and 12 to 14 (kind 11, the
    // heartbeat, is not registered).
    void Register();

    DelvoInteraction& Engine() { return m_engine; }

signals:
    void registration(const tallydesk::RegisterEvent& e);
    void engineError(const tallydesk::ErrorEvent& e);
    void devHardwareInfo(const tallydesk::DevHardwareInfoEvent& e);
    void linkTest(const tallydesk::LinkTestEvent& e);
    void data(const tallydesk::DataEvent& e);
    void setDevHardwareInfo(const tallydesk::SetDevHardwareInfoEvent& e);
    void setHardwareInfo(const tallydesk::SetHardwareInfoEvent& e);
    void setIpInfo(const tallydesk::SetIpInfoEvent& e);
    void getIpInfo(const tallydesk::GetIpInfoEvent& e);
    void led(const tallydesk::LedEvent& e);
    void session(const tallydesk::SessionEvent& e);
    void display(const tallydesk::DisplayEvent& e);
    void ack(const tallydesk::AckEvent& e);
    void hardwareInfo(const tallydesk::HardwareInfoEvent& e);

private:
    DelvoInteraction& m_engine;
};

}  // namespace tallydesk
