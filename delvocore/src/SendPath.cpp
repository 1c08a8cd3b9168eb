// The send path of DelvoInteraction. Every frame the engine sends is built by
// BuildFrame and goes out through SendFrame: requests sent once (SendRequest),
// keypad requests sent repeatedly (SendKeypadRequest, macSendRepeat), the
// replies of the acknowledgement gate (sndAskBPR_NoExtendData) and raw bytes
// (sndBuf, sndHexStr).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "delvocore/DelvoInteraction.h"
#include "iportlink/Log.h"

using namespace CLog;

namespace {

constexpr int kHexStrMaxBytes = 4096;

}  // namespace

// Writes a whole frame into `frame`: the header with cmd and seqNo, the body copied in, the device
// identifier, the body size and then the CRC. Returns the frame size, or 0 when any step fails or
// the body exceeds the room GetBodyBuf reports.
int DelvoInteraction::BuildFrame(unsigned char* frame, int capacity, uint8_t cmd, unsigned short seqNo,
                                 const TeshDevID_* device, const void* body, int bodyLength) {
    // A negative length, or a positive one with no body, is refused before the buffer is touched.
    if (bodyLength < 0 || (bodyLength > 0 && body == nullptr)) return 0;
    CBPMessage msg(frame, capacity);
    if (!msg.FormatBPMessage(cmd, seqNo)) return 0;
    if (bodyLength > 0) {
        unsigned char* out = nullptr;
        unsigned short room = 0;
        if (!msg.GetBodyBuf(out, room) || room < bodyLength) return 0;
        std::memcpy(out, body, static_cast<size_t>(bodyLength));
    }
    // A null device gets the identifier that SetDevidFF fills in.
    TeshDevID_ dev;
    if (device != nullptr)
        dev = *device;
    else
        SetDevidFF(&dev);
    msg.SetDevId(&dev);
    if (!msg.SetBPMessageBodySize(bodyLength) || !msg.Crc16BPMessage()) return 0;
    return msg.GetBPMessageSzie();
}

// Checks the body against capacity minus kBPFrameOverhead before taking a sequence number, so a
// refused request uses none. On success seqNo holds the number written into the frame.
int DelvoInteraction::PrepareRequest(unsigned char* frame, int capacity, uint8_t cmd, const TeshDevID_* device,
                                     const void* body, int bodyLength, const char* title, unsigned short& seqNo) {
    const bool fits =
        bodyLength >= 0 && (bodyLength == 0 || body != nullptr) && bodyLength <= capacity - kBPFrameOverhead;
    if (!fits) {
        WriteLog(1, LOG_Errorinfo, "错误", "%s,报文体%d字节超出发送缓冲区(%d字节),未发送!", title ? title : "",
                 bodyLength, capacity);
        return 0;
    }
    seqNo = GetSeqNoAuto();
    const int size = BuildFrame(frame, capacity, cmd, seqNo, device, body, bodyLength);
    // The dump happens only for a built frame; a failed build returns 0, which SendFrame turns
    // into false.
    if (size > 0) DumpMem(1, LOG_bin | LOG_general, title, frame, size);
    return size;
}

// Counts as sent only when the link reports the whole frame written; size 0 or a short write gives
// false.
bool DelvoInteraction::SendFrame(IPortLink& link, const unsigned char* frame, int size, uint32_t address, int port) {
    return size > 0 && link.macSend(frame, size, address, port) == size;
}

DelvoInteraction::SentRequest DelvoInteraction::SendRequest(uint8_t cmd, const TeshDevID_* device, const void* body,
                                                            int bodyLength, const char* title, int capacity) {
    return SendRequestTo(GetSndToAddr(), GetSndToPort(), cmd, device, body, bodyLength, title, capacity);
}

DelvoInteraction::SentRequest DelvoInteraction::SendRequestTo(uint32_t address, int port, uint8_t cmd,
                                                              const TeshDevID_* device, const void* body,
                                                              int bodyLength, const char* title, int capacity) {
    SentRequest result;
    std::shared_ptr<IPortLink> link = Link();
    if (!link) return result;
    // The caller's capacity is forced into [kBPFrameOverhead, kBPMaxFrameSize], so the stack
    // buffer below, sized for the maximum, always covers it.
    capacity = std::clamp(capacity, kBPFrameOverhead, kBPMaxFrameSize);
    unsigned char frame[kBPMaxFrameSize];
    const int size = PrepareRequest(frame, capacity, cmd, device, body, bodyLength, title, result.seqNo);
    result.sent = SendFrame(*link, frame, size, address, port);
    return result;
}

// Returns the request's sequence number or 0; each text is logged only when given.
unsigned short DelvoInteraction::SendOnce(uint8_t cmd, const TeshDevID_* gateway, const void* body, int bodyLength,
                                          const char* title, const char* successText, const char* failureText) {
    if (!Link()) return 0;
    const SentRequest r = SendRequest(cmd, gateway, body, bodyLength, title);
    if (!r.sent) {
        if (failureText != nullptr) Writestr(1, LOG_Errorinfo, "错误", failureText);
        return 0;
    }
    if (successText != nullptr) Writestr(1, LOG_general, "信息", successText);
    return r.seqNo;
}

// Sends one frame up to ReMacSendMaxCount times, sleeping ReMacSendSleeptime ms between sends but
// not after the last, and stops at the first failed send. One send is tried even when the count is
// 0 or less. Example: with a count of 3 and a failure on the second send, it returns 1.
int DelvoInteraction::macSendRepeat(const unsigned char* frame, int size) {
    std::shared_ptr<IPortLink> link = Link();
    if (!link || frame == nullptr || size <= 0) return 0;
    int successes = 0;
    for (int attempts = 1;; ++attempts) {
        // The target is read on every attempt, so a change between sends applies to the remaining
        // ones.
        if (!SendFrame(*link, frame, size, GetSndToAddr(), GetSndToPort())) break;
        ++successes;
        if (attempts >= ReMacSendMaxCount) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(ReMacSendSleeptime));
    }
    return successes;
}

unsigned short DelvoInteraction::SendKeypadRequest(uint8_t cmd, const TeshDevID_* device, const void* body,
                                                   int bodyLength, const char* title, const char* successFormat,
                                                   const char* failureText) {
    if (!Link()) return 0;
    unsigned char frame[kFrameBufferSize];
    unsigned short seqNo = 0;
    // All repeats carry this one sequence number, which is what the caller gets back.
    const int size = PrepareRequest(frame, kFrameBufferSize, cmd, device, body, bodyLength, title, seqNo);
    if (size == 0) return 0;
    const int successes = macSendRepeat(frame, size);
    if (successes > 0) {
        // The format is the command's own text with one %d, given by the engine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        WriteLog(1, LOG_general, "信息", successFormat ? successFormat : "发送成功%d次!", successes);
#pragma GCC diagnostic pop
        return seqNo;
    }
    Writestr(1, LOG_Errorinfo, "错误", failureText);
    return 0;
}

// Acknowledges a received request. The reply reuses askSeqNo rather than taking a new number, and
// it goes straight to addr and port instead of the default target. Its body is the answered
// command and a status, with no extended data.
unsigned short DelvoInteraction::sndAskBPR_NoExtendData(uint32_t addr, int port, const TeshDevID_* device,
                                                        unsigned short askSeqNo, unsigned char resCmd,
                                                        unsigned char statusCode) {
    std::shared_ptr<IPortLink> link = Link();
    if (!link) return 0;
    // Aggregate initialisation zeroes every byte of the body after the two given.
    const unsigned char body[sizeof(BPRbody_)] = {resCmd, statusCode};
    unsigned char frame[kFrameBufferSize];
    const int size = BuildFrame(frame, sizeof frame, CMD_ACK, askSeqNo, device, body, sizeof body);
    char title[128];
    std::snprintf(title, sizeof title, "回应ResCmd=0x%02X,askSeqNo=%d,StatusCode=0x%02X(无ExtendData)", resCmd,
                  askSeqNo, statusCode);
    if (size > 0) DumpMem(1, LOG_bin | LOG_general, title, frame, size);
    // A failed build also ends here with the failure log, since SendFrame refuses size 0.
    if (!SendFrame(*link, frame, size, addr, port)) {
        WriteLog(1, LOG_Errorinfo, "错误", "回应ResCmd=0x%02X,askSeqNo=%d,StatusCode=0x%02X(无ExtendData),发送失败!",
                 resCmd, askSeqNo, statusCode);
        return 0;
    }
    return askSeqNo;
}

// Builds a heartbeat acknowledgement without sending it: CMD_ACK with the given seqNo, and a reply
// body for CMD_HEARTBEAR with success status and the one-byte interval as its extra data.
int FormatHeartBPRMessage(unsigned char* buffer, int capacity, const TeshDevID_* device, unsigned short seqNo,
                          unsigned char interval) {
    // A buffer smaller than kHeartReplyFrameSize is refused before any byte is written.
    if (buffer == nullptr || device == nullptr || capacity < kHeartReplyFrameSize) return 0;
    CBPMessage msg(buffer, capacity);
    unsigned char* body = nullptr;
    unsigned short room = 0;
    if (!msg.FormatBPMessage(CMD_ACK, seqNo) || !msg.GetBodyBuf(body, room)) return 0;
    const int n = FormatBPRBody(body, room, CMD_HEARTBEAR, STATUS_SUCCESS, &interval, 1);
    // The device is set before the size and CRC, in the same order as BuildFrame.
    msg.SetDevId(device);
    if (n == 0 || !msg.SetBPMessageBodySize(n) || !msg.Crc16BPMessage()) return 0;
    return msg.GetBPMessageSzie();
}

// Sends the bytes as given, with no framing or CRC, to the current target; returns 1 only when all
// were written.
int DelvoInteraction::sndBuf_(const unsigned char* bytes, int length) {
    if (bytes == nullptr || length <= 0) return 0;
    std::shared_ptr<IPortLink> link = Link();
    if (!link) return 0;
    return SendFrame(*link, bytes, length, GetSndToAddr(), GetSndToPort()) ? 1 : 0;
}

int DelvoInteraction::sndBuf(const unsigned char* bytes, int length) { return sndBuf_(bytes, length); }

int DelvoInteraction::sndHexStr(const char* text, int length) {
    if (text == nullptr || length <= 0) return 0;
    // Reads at most length characters and stops at the first NUL, so text need not be terminated
    // within length.
    const std::string scanned(text, strnlen(text, static_cast<size_t>(length)));
    std::vector<uint8_t> bytes;
    HexStrToBinary(scanned.c_str(), bytes);
    // Converted bytes beyond kHexStrMaxBytes are dropped without any log.
    if (bytes.size() > kHexStrMaxBytes) bytes.resize(kHexStrMaxBytes);
    return sndBuf_(bytes.data(), static_cast<int>(bytes.size()));
}
