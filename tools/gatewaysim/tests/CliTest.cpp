// The program's options, runtime commands and frame lines.
#include <gtest/gtest.h>

#include "gatewaysim/Cli.h"

namespace gatewaysim {
namespace {

// Wraps ParseOptions so cases can pass a brace list and, if they want, capture the error text.
std::optional<Options> Parse(std::vector<std::string> args, std::string* errorOut = nullptr) {
    std::string error;
    std::optional<Options> o = ParseOptions(args, error);
    if (errorOut) *errorOut = error;
    return o;
}

// Covers both transports and the value each option sets.
TEST(ParseOptions, TransportsAndTheirAddresses) {
    const std::optional<Options> udp =
        Parse({"--udp", "--bind", "127.0.0.1:4000", "--engine", "localhost:5000", "--id", "88-210315-42"});
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->config.transport, Transport::kUdp);
    EXPECT_EQ(udp->config.bindAddress, "127.0.0.1");
    EXPECT_EQ(udp->config.bindPort, 4000);
    // localhost given for the engine is stored as 127.0.0.1.
    EXPECT_EQ(udp->config.engineAddress, "127.0.0.1");
    EXPECT_EQ(udp->config.enginePort, 5000);
    // The id text is decimal, so type 88 is 0x58, and 210315 splits into year 21, month 3 and day
    // 15.
    EXPECT_EQ(udp->config.id, (DeviceId{0x58, 21, 3, 15, 42}));

    const std::optional<Options> serial = Parse({"--serial",    "--name",
                                                 "room 7",      "--feature",
                                                 "F1",          "--firmware",
                                                 "2.1.0.9",     "--channel",
                                                 "31",          "--heartbeat",
                                                 "3",           "--register-every",
                                                 "250",         "--split",
                                                 "4",           "--garbage",
                                                 "--bad-crc",   "2",
                                                 "--duplicate", "1",
                                                 "--drop",      "3",
                                                 "--cut",       "1",
                                                 "--silent",    "--no-register",
                                                 "--first-seq", "65535",
                                                 "--hex",       "--quiet"});
    ASSERT_TRUE(serial);
    const Options& o = *serial;
    EXPECT_EQ(o.config.transport, Transport::kPty);
    EXPECT_EQ(o.config.name, "room 7");
    EXPECT_EQ(o.config.featureCode, "F1");
    EXPECT_EQ(o.config.firmware, (std::array<uint8_t, 4>{2, 1, 0, 9}));
    EXPECT_EQ(o.config.channel, 31);
    EXPECT_EQ(o.config.heartbeatSeconds, 3);
    EXPECT_EQ(o.config.registerRepeat, std::chrono::milliseconds(250));
    // --no-register turns registerAtStart off.
    EXPECT_FALSE(o.config.registerAtStart);
    // 65535 is accepted as the first SeqNo, while 0 is refused in RefusesWhatCannotRun.
    EXPECT_EQ(o.config.firstSeqNo, 65535);
    EXPECT_EQ(o.split, 4u);
    EXPECT_TRUE(o.garbage);
    EXPECT_EQ(o.badCrc, 2u);
    EXPECT_EQ(o.duplicate, 1u);
    EXPECT_EQ(o.drop, 3u);
    EXPECT_EQ(o.cut, 1u);
    EXPECT_TRUE(o.silent && o.hex && o.quiet);

    // UDP with --follow-sender needs no --engine address, whereas --udp alone is refused below.
    const std::optional<Options> follow = Parse({"--udp", "--follow-sender"});
    ASSERT_TRUE(follow);
    EXPECT_TRUE(follow->config.followSender);
    EXPECT_TRUE(Parse({"--help"})->help);
}

// Keypad options go into config.keypads, while the keypad fault options go on Options itself.
TEST(ParseOptions, KeypadsAndTheirFaults) {
    const std::optional<Options> o = Parse({"--udp",
                                            "--follow-sender",
                                            "--keypads",
                                            "2000",
                                            "--keypad-first",
                                            "88-201128-100",
                                            "--seed",
                                            "18446744073709551615",
                                            "--answer-window-ms",
                                            "500",
                                            "--change-percent",
                                            "10",
                                            "--election-keys",
                                            "6",
                                            "--records-per-frame",
                                            "145",
                                            "--collect-ms",
                                            "0",
                                            "--resend-ms",
                                            "50",
                                            "--tries",
                                            "3",
                                            "--overlong-record",
                                            "2",
                                            "--overcount",
                                            "1",
                                            "--refuse-keypad",
                                            "4",
                                            "--refuse-status",
                                            "5",
                                            "--refuse-own-code"});
    ASSERT_TRUE(o);
    const KeypadConfig& k = o->config.keypads;
    EXPECT_EQ(k.count, 2000u);
    EXPECT_EQ(k.first, (DeviceId{0x58, 20, 11, 28, 100}));
    // The seed takes the full unsigned 64-bit range; -1 is refused below.
    EXPECT_EQ(k.seed, 18446744073709551615ull);
    EXPECT_EQ(k.answerWindow, std::chrono::milliseconds(500));
    EXPECT_EQ(k.changePercent, 10u);
    EXPECT_EQ(k.electionKeys, 6);
    EXPECT_EQ(k.recordsPerFrame, 145u);
    EXPECT_EQ(k.collectDelay, std::chrono::milliseconds(0));
    EXPECT_EQ(k.resendAfter, std::chrono::milliseconds(50));
    EXPECT_EQ(k.tries, 3u);
    EXPECT_EQ(o->overlong, 2u);
    EXPECT_EQ(o->overcount, 1u);
    EXPECT_EQ(o->refuse, 4u);
    EXPECT_EQ(o->refuseStatus, 5);
    EXPECT_TRUE(o->refuseOwnCode);
    // Without --keypads, the keypad count stays 0.
    EXPECT_EQ(Parse({"--serial"})->config.keypads.count, 0u);
}

TEST(ParseOptions, RefusesWhatCannotRun) {
    // Every case must fail with a non-empty error. Many sit just past an accepted limit: channel
    // 32 against 31, records-per-frame 146 against 145, heartbeat 0 and 256, engine port 0 and
    // 65536, and ten keypads starting at serial 65530, which would pass 65535.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--udp"},
        {"--udp", "--serial", "--engine", "127.0.0.1:5000"},
        {"--udp", "--engine", "127.0.0.1"},
        {"--udp", "--engine", "127.0.0.1:0"},
        {"--udp", "--engine", "127.0.0.1:65536"},
        {"--udp", "--engine", "gateway.example:5000"},
        {"--serial", "--id", "88-2011-1"},
        {"--serial", "--id", "88-201128-x"},
        {"--serial", "--channel", "32"},
        {"--serial", "--heartbeat", "0"},
        {"--serial", "--heartbeat", "256"},
        {"--serial", "--register-every", "0"},
        {"--serial", "--firmware", "1.2.3"},
        {"--serial", "--firmware", "1.2.3.256"},
        {"--serial", "--first-seq", "0"},
        {"--serial", "--split", "-1"},
        {"--serial", "--name"},
        {"--serial", "--frobnicate"},
        {"--serial", "--keypads", "65536"},
        {"--serial", "--keypads", "10", "--keypad-first", "88-200101-65530"},
        {"--serial", "--keypad-first", "255-991231-65535"},
        {"--serial", "--change-percent", "101"},
        {"--serial", "--records-per-frame", "0"},
        {"--serial", "--records-per-frame", "146"},
        {"--serial", "--resend-ms", "0"},
        {"--serial", "--tries", "0"},
        {"--serial", "--election-keys", "0"},
        {"--serial", "--refuse-status", "0"},
        {"--serial", "--seed", "-1"},
    };
    // The arguments are joined into the failure message so that a failing case can be identified.
    for (const auto& args : cases) {
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        std::string error;
        EXPECT_FALSE(Parse(args, &error)) << joined;
        EXPECT_FALSE(error.empty()) << joined;
    }
}

TEST(RunCommand, SwitchesFaultsAndRefusesNonsense) {
    Config config;
    config.enginePort = 9;
    Simulator sim(config);  // not started: the switches still take
    bool quit = false;
    // An empty line gives an empty answer, and main prints nothing for one.
    EXPECT_EQ(RunCommand(sim, "", quit), "");
    EXPECT_NE(RunCommand(sim, "silent", quit).find("silent"), std::string::npos);
    // Snapshot reflects the switch at once.
    EXPECT_TRUE(sim.Snapshot().silent);
    RunCommand(sim, "resume", quit);
    EXPECT_FALSE(sim.Snapshot().silent);
    for (const char* line : {"cut", "cut 2", "bad-crc 3", "duplicate 1", "drop 4", "split 8", "split 0", "garbage on",
                             "garbage off", "register", "status"}) {
        // An answer counts as accepted when it does not contain unknown.
        EXPECT_EQ(RunCommand(sim, line, quit).find("unknown"), std::string::npos) << line;
    }
    EXPECT_EQ(RunCommand(sim, "send 00 01 02", quit), "sent with SeqNo 0");
    // refuse takes an optional count, then a status, then the word own, in that order; the answer
    // checked below repeats all three.
    for (const char* line : {"overlong", "overlong 2", "overcount 3", "refuse", "refuse 2", "refuse 2 5",
                             "refuse 2 5 own", "refuse 1 own", "power-on", "numbering 0", "numbering off", "keypads"}) {
        const std::string answer = RunCommand(sim, line, quit);
        EXPECT_TRUE(answer.find("unknown") == std::string::npos && answer.find(": give") == std::string::npos)
            << line << " -> " << answer;
    }
    EXPECT_EQ(RunCommand(sim, "refuse 2 5 own", quit),
              "the next 2 keypad request(s) are refused with status 5 in their own code");
    // An answer counts as refused when it contains unknown or ": give". The cases include bad
    // numbers, missing arguments, refuse status 0 or 256, a word other than own, and extra words
    // after own.
    for (const char* line :
         {"bad-crc x", "split", "garbage maybe", "send", "send 1FF", "send 00 0", "raw", "raw 4G", "fly", "refuse x",
          "refuse 1 0", "refuse 1 256", "refuse 1 5 mine", "refuse 1 5 own more", "numbering", "numbering x"}) {
        const std::string answer = RunCommand(sim, line, quit);
        EXPECT_TRUE(answer.find("unknown") != std::string::npos || answer.find(": give") != std::string::npos)
            << line << " -> " << answer;
    }
    EXPECT_FALSE(quit);
    RunCommand(sim, "quit", quit);
    EXPECT_TRUE(quit);
}

// Checks the printed line for sent and received frames, including the note on each frame and the
// hex form.
TEST(FrameLine, NamesTheFrameAndItsFate) {
    FrameRecord sent(FrameRecord::Direction::kSent);
    sent.note = FrameRecord::Note::kDropped;
    sent.bytes = EncodeFrame(cmd::kAck, DeviceId{0x58, 20, 11, 28, 1}, 7, ReplyBody(cmd::kHeartbeat, 0, Bytes{5}));
    // A note on the record adds its bracketed tag, here [dropped], after the description.
    EXPECT_EQ(FrameLine(sent, false),
              "send ACK seq=7 dev=88-201128-1 body=3 ResCmd=0x11 HEARTBEAT status=0x00 interval=5s [dropped]");
    // In hex mode the bytes follow on a second line indented by five spaces; the last two are the
    // CRC of the 17 before them.
    EXPECT_EQ(FrameLine(sent, true).substr(FrameLine(sent, true).find('\n') + 1),
              "     4C 4A 01 FF 58 14 0B 1C 00 01 00 07 00 03 11 00 05 B2 AD");

    FrameRecord received(FrameRecord::Direction::kReceived);
    received.note = FrameRecord::Note::kBadCrc;
    received.bytes = Bytes(18, 0);
    // A rejected frame shows only its reason and its size, with no decoding.
    EXPECT_EQ(FrameLine(received, false), "recv rejected (bad CRC): 18 bytes");

    // Each keypad-related frame is encoded and its received line compared: serial bytes 01 2C
    // print as 300, and an all-0xFF target prints as all.
    const DeviceId gateway{0x58, 20, 11, 28, 1};
    const struct {
        Bytes frame;
        const char* line;
    } keypadFrames[] = {
        {EncodeFrame(cmd::kSetSession, DeviceId::Broadcast(), 3, Bytes{7, 2, 1, 5, 2}),
         "recv SET_SESSION seq=3 dev=broadcast body=5 session=7 kind=multiple-selection params=01 05 02"},
        {EncodeFrame(cmd::kSetSession, DeviceId::Broadcast(), 4, {}),
         "recv SET_SESSION seq=4 dev=broadcast body=0 (unknown kind)"},
        {EncodeFrame(cmd::kData, gateway, 9, Bytes{5, 2, 0x20, 7, 0x58, 20, 1, 1, 0, 1, 3}),
         "recv DATA seq=9 dev=88-201128-1 body=11 session=5 count=2 records=1"},
        {EncodeFrame(cmd::kData, gateway, 9, Bytes{5, 1, 0x20, 0xFF, 0x58, 20, 1, 1, 0, 1, 3}),
         "recv DATA seq=9 dev=88-201128-1 body=11 session=5 count=1 records=0 (a record runs past the body)"},
        {EncodeFrame(cmd::kKeypadLed, DeviceId::Broadcast(), 10, Bytes{0x58, 20, 1, 1, 1, 0x2C, 2}),
         "recv SET_DEV_LED_STATUS seq=10 dev=broadcast body=7 keypad=88-200101-300"},
        {EncodeFrame(cmd::kKeypadLed, DeviceId::Broadcast(), 10, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 9}),
         "recv SET_DEV_LED_STATUS seq=10 dev=broadcast body=7 keypad=all (malformed)"},
        {EncodeFrame(cmd::kKeypadDisplay, gateway, 11, Bytes{0x43, 0, 0x58, 20, 1, 1, 1, 0x2C}),
         "recv SET_DEV_DISPLAY seq=11 dev=88-201128-1 body=8 ResCmd=0x43 status=0x00 keypad=88-200101-300"},
    };
    for (const auto& k : keypadFrames) {
        FrameRecord r(FrameRecord::Direction::kReceived);
        r.bytes = k.frame;
        EXPECT_EQ(FrameLine(r, false), k.line);
    }

    // A one-byte RESTART body prints as resetSign.
    FrameRecord activation(FrameRecord::Direction::kReceived);
    activation.bytes = EncodeFrame(cmd::kRestart, DeviceId::Broadcast(), 1, Bytes{1});
    EXPECT_EQ(FrameLine(activation, false), "recv RESTART seq=1 dev=broadcast body=1 resetSign=1");
}

}  // namespace
}  // namespace gatewaysim
