#pragma once

// Layout of a work item: one frame on its way from the receive-queue thread to
// the work thread, in a pooled buffer (AppMempools):
//   0  uint32  source address (IPv4, network order)
//   4  int32   source port (host order)
//   8  14      header, host order
//  22  n       body
//  22+n 2      zero bytes, so that a handler's two-byte read of an empty body
//              still stays inside the buffer

#include <cstdint>
#include <cstring>

#include "delvocore/BPMessage.h"

inline constexpr int kWorkItemHeaderOffset = 8;
inline constexpr int kWorkItemBodyOffset = kWorkItemHeaderOffset + kBPHeaderSize;
inline constexpr int kWorkItemPad = 2;

inline int WorkItemSize(int bodyLength) { return kWorkItemBodyOffset + bodyLength + kWorkItemPad; }

inline void WriteWorkItem(unsigned char* item, uint32_t address, int port, const BPMessageHeader_* header,
                          const void* body) {
    const int32_t p = port;
    std::memcpy(item, &address, 4);
    std::memcpy(item + 4, &p, 4);
    std::memcpy(item + kWorkItemHeaderOffset, header, kBPHeaderSize);
    if (header->BodyLen > 0) std::memcpy(item + kWorkItemBodyOffset, body, header->BodyLen);
    std::memset(item + kWorkItemBodyOffset + header->BodyLen, 0, kWorkItemPad);
}

struct WorkItemView {
    uint32_t address;
    int port;
    const BPMessageHeader_* header;
    void* body;
};

inline WorkItemView ReadWorkItem(unsigned char* item) {
    WorkItemView v;
    int32_t p;
    std::memcpy(&v.address, item, 4);
    std::memcpy(&p, item + 4, 4);
    v.port = p;
    v.header = reinterpret_cast<const BPMessageHeader_*>(item + kWorkItemHeaderOffset);
    v.body = item + kWorkItemBodyOffset;
    return v;
}
