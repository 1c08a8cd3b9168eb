/*
 * Builds outgoing protocol frames inside a buffer the caller owns, and looks up printable names
 * for command and status codes. A frame is built in a fixed order. FormatBPMessage writes the
 * header and must come first, because every other CBPMessage method returns 0 or does nothing
 * until m_header is set. Then come SetDevId, GetBodyBuf and SetBPMessageBodySize. Crc16BPMessage
 * comes last and only once: it swaps header fields in place, so a second call would swap them
 * back.
 */
#include "delvocore/BPMessage.h"

#include <cstring>

namespace {

// Swaps the two bytes of a 16-bit value, so 0x1234 becomes 0x3412.
uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

}  // namespace

const char* BPCmdName(uint8_t cmd) {
    switch (cmd) {
        case CMD_DATA: return "DATA";
        case CMD_SET_SESSION: return "SET_SESSION";
        case CMD_REGISTER: return "REGISTER";
        case CMD_HEARTBEAR: return "HEARTBEAR";
        case CMD_SET_HARDWARE_INFO: return "SET_HARDWARE_INFO";
        case CMD_SET_CTRL_INFO: return "SET_CTRL_INFO";
        case CMD_SET_HARDWARE_UPDATE: return "SET_HARDWARE_UPDATE";
        case CMD_SET_IP_INFO: return "SET_IP_INFO";
        case CMD_RESTART_NETGATE: return "RESTART_NETGATE";
        case CMD_GET_IP_INFO: return "GET_IP_INFO";
        case CMD_GET_HARDWARE_INFO: return "GET_HARDWARE_INFO";
        case CMD_SET_DEV_HARDWARE_INFO: return "SET_DEV_HARDWARE_INFO";
        case CMD_SET_DEV_POW_OFF: return "SET_DEV_POW_OFF";
        case CMD_SET_DEV_LED_STATUS: return "SET_DEV_LED_STATUS";
        case CMD_SET_DEV_DISPLAY: return "SET_DEV_DISPLAY";
        case CMD_GET_DEV_HARDWARE_INFO: return "GET_DEV_HARDWARE_INFO";
        case CMD_GET_DEV_STATUS_INFO: return "GET_DEV_STATUS_INFO";
        case CMD_GET_DEV_RESULT: return "GET_DEV_RESULT";
        case CMD_LINK_TEST: return "LINK_TEST";
        case CMD_ACK: return "ACK";
    }
    // Unknown command codes give nullptr, so callers must test the result before printing it.
    return nullptr;
}

const char* BPStatusWord(uint8_t status) {
    switch (status) {
        case STATUS_SUCCESS: return "成功";
        case STATUS_SYSTEM_BUSY: return "系统忙";
        case STATUS_DEV_NOT_REGISTERED: return "设备未注册";
        case STATUS_DEV_BUSY: return "设备忙";
        case STATUS_PARAM_ERROR: return "参数错误";
        case STATUS_SESSION_NOT_EXIST: return "会话不存在";
    }
    // Unlike BPCmdName, this never returns null: any unlisted status gets the fallback word.
    return "未知";
}

// Swaps DevID.serial, SeqNo and BodyLen unconditionally, whatever the host's byte order.
void BPMessageHeader_tolitter(BPMessageHeader_* header) {
    header->DevID.serial = Swap16(header->DevID.serial);
    header->SeqNo = Swap16(header->SeqNo);
    header->BodyLen = Swap16(header->BodyLen);
}

int FormatBPRBody(unsigned char* buffer, int capacity, unsigned char resCmd, unsigned char statusCode,
                  const unsigned char* ext, int extLen) {
    // A negative extend length would otherwise pass the capacity check and write
    // two bytes into a buffer that may hold none.
    if (buffer == nullptr || extLen < 0 || extLen > capacity - 2) return 0;
    buffer[0] = resCmd;
    buffer[1] = statusCode;
    if (ext != nullptr && extLen >= 1) std::memcpy(buffer + 2, ext, static_cast<size_t>(extLen));
    return extLen + 2;
}

CBPMessage::CBPMessage(unsigned char* buffer, int capacity)
    : m_buffer(buffer),
      // Clamped rather than truncated: a negative capacity must not turn into
      // 65535 and let the builder write past a small buffer.
      m_capacity(static_cast<uint16_t>(capacity < 0        ? 0
                                       : capacity > 0xFFFF ? 0xFFFF
                                                           : capacity)),
      m_header(nullptr),
      m_frameSize(0) {}

int CBPMessage::FormatBPMessage(unsigned char cmd, unsigned short seqNo) {
    // kBPFrameOverhead is the header plus the CRC, so even an empty body needs this much room.
    // This check also guarantees that GetBodyBuf's subtraction cannot wrap.
    if (m_buffer == nullptr || m_capacity < kBPFrameOverhead) return 0;
    m_header = reinterpret_cast<BPMessageHeader_*>(m_buffer);
    m_header->Sync[0] = kBPSync0;
    m_header->Sync[1] = kBPSync1;
    m_header->Version = kBPVersion;
    m_header->Cmd = cmd;
    // SeqNo and BodyLen stay in host order here; Crc16BPMessage swaps them.
    m_header->SeqNo = seqNo;
    m_header->BodyLen = 0;
    m_frameSize = kBPFrameOverhead;
    return 1;
}

void CBPMessage::SetDevId(const TeshDevID_* id) {
    if (m_header != nullptr && id != nullptr) std::memcpy(&m_header->DevID, id, sizeof(TeshDevID_));
}

int CBPMessage::GetBodyBuf(unsigned char*& body, unsigned short& capacity) {
    if (m_header == nullptr) return 0;
    // The body space is what remains after the header and the CRC trailer.
    capacity = static_cast<unsigned short>(m_capacity - kBPFrameOverhead);
    if (capacity == 0) return 0;
    body = m_buffer + kBPHeaderSize;
    return 1;
}

int CBPMessage::SetBPMessageBodySize(int bodyLen) {
    if (m_header == nullptr || bodyLen < 0 || bodyLen > m_capacity - kBPFrameOverhead) return 0;
    m_header->BodyLen = static_cast<uint16_t>(bodyLen);
    // With a body of 10, the frame is 10 + kBPFrameOverhead bytes.
    m_frameSize = static_cast<uint16_t>(bodyLen + kBPFrameOverhead);
    return 1;
}

int CBPMessage::Crc16BPMessage() {
    if (m_header == nullptr) return 0;
    BPMessageHeader_tolitter(m_header);
    // The CRC covers the header after its swap, so it matches the bytes that are actually sent.
    const uint16_t crc = BPFrameCrc16(m_buffer, m_frameSize - kBPCrcSize);
    // The CRC is stored high byte first in the frame's last two bytes.
    m_buffer[m_frameSize - 2] = static_cast<unsigned char>(crc >> 8);
    m_buffer[m_frameSize - 1] = static_cast<unsigned char>(crc & 0xFF);
    return 1;
}

// Until SetBPMessageBodySize succeeds, this returns the overhead alone.
int CBPMessage::GetBPMessageSzie() const { return m_frameSize; }
