#pragma once

// Settings of the packet client, section LUMO of <data folder>/bromini/Open.ini
// (utilkit GetDataFolder: TALLY_HOME or the executable's folder), read when a
// client is created:
//
//   MaxPacketLength  largest total payload length a received packet may
//                    announce, in bytes (default 16777216 = 16 MiB; 0 allows
//                    only empty packets; values above 1 GiB count as 1 GiB)
//   SendTimeoutMs    time a packet send may take in all, in ms (default 5000;
//                    values below 1 count as 1)
//   ReceiveBufferSize bytes one receive call may take besides the payload of
//                    the packet being read (default 65536; 64 .. 1048576).
//                    Small packets cost one receive call per buffer: with
//                    4096 bytes a 4 KiB packet costs one call, which halves
//                    the throughput of small packets.

#include <cstdint>

namespace lumolink {

inline constexpr uint32_t kDefaultMaxPacketLength = 16u * 1024u * 1024u;
inline constexpr uint32_t kMaxPacketLengthCeiling = 1u << 30;
inline constexpr int kDefaultSendTimeoutMs = 5000;
inline constexpr uint32_t kDefaultReceiveBufferSize = 65536;
inline constexpr uint32_t kMinReceiveBufferSize = 64;
inline constexpr uint32_t kMaxReceiveBufferSize = 1u << 20;

struct LumoConfig {
    uint32_t maxPacketLength = kDefaultMaxPacketLength;
    int sendTimeoutMs = kDefaultSendTimeoutMs;
    uint32_t receiveBufferSize = kDefaultReceiveBufferSize;

    static LumoConfig Load();
};

}  // namespace lumolink
