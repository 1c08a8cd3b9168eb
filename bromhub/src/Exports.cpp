// The C exports of bromhub. Each looks its handle up among the live servers
// first and keeps the server alive for the rest of the call; a handle that is
// not live is refused without being dereferenced.

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "BromServer.h"
#include "Handles.h"
#include "LimitText.h"
#include "bromhub/bromhub.h"
#include "delvocore/Session.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"
#include "utilkit/Ini.h"
#include "utilkit/Platform.h"

using namespace CLog;
using bromhub::FindServer;

namespace {

using ServerRef = std::shared_ptr<BromServer>;

// The flags byte of a session record: bit i from bit 0 of flags[i], i = 0..3.
uint8_t FlagsByte(const unsigned char* flags) {
    // Null flags give 0. Only bit 0 of each byte counts, so {1,0,3,2} gives bits 0 and 2, which is
    // 5.
    if (flags == nullptr) return 0;
    uint8_t byte = 0;
    for (int i = 0; i < 4; ++i) byte = static_cast<uint8_t>(byte | ((flags[i] & 1u) << i));
    return byte;
}

int SendSession(const ServerRef& server, int mode, const uint8_t* record, int length, unsigned short sessionId) {
    // NoteSession runs only after a non-zero send, so after a failed send the filed records still
    // name the previous session.
    const int sent = server->GetComm()->sndSetSession(mode, record, length, sessionId);
    if (sent != 0) server->NoteSession(mode, sessionId);
    return sent;
}

TeshDevID_ KeypadOrBroadcast(const TeshDevID_* keypad) {
    // A null keypad becomes an id with every byte set to 0xFF.
    TeshDevID_ id;
    if (keypad != nullptr)
        id = *keypad;
    else
        std::memset(&id, 0xFF, sizeof id);
    return id;
}

// The 10 bytes that the scoring kinds share: flags, decimals and sign
// permission, the two limits. False (refusal logged under `name`) when a
// limit text is not a number the encoding can carry.
bool FillScoringRecord(uint8_t* record, const char* name, uintptr_t handle, const unsigned char* flags,
                       unsigned char decimals, const char* upperLimit, const char* lowerLimit, int negativeAllowed) {
    // Layout: byte 0 holds the flags. Byte 1 holds decimals in its low four bits, with bit 7 set
    // when negatives are allowed. Bytes 2 to 5 hold the upper limit and bytes 6 to 9 the lower.
    // For example, 2 decimals with negatives allowed gives 0x82.
    record[0] = FlagsByte(flags);
    record[1] = static_cast<uint8_t>((decimals & 0x0F) | (negativeAllowed != 0 ? 0x80 : 0));
    if (!bromhub::EncodeLimitText(upperLimit, record + 2)) {
        WriteLog(1, LOG_general, "错误", "%s called  hbromserver =%" PRIuPTR ",UpperLimit 参数错误!", name, handle);
        return false;
    }
    if (!bromhub::EncodeLimitText(lowerLimit, record + 6)) {
        WriteLog(1, LOG_general, "错误", "%s called  hbromserver =%" PRIuPTR ",LowerLimit 参数错误!", name, handle);
        return false;
    }
    return true;
}

// Big-endian, so 0x1234 gives 0x12 then 0x34. Bits above the low 16 are dropped.
void PutU16(uint8_t* at, unsigned value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// The exam choice and homework hand-out kinds share their checks and record.
int SendChoiceLike(uintptr_t handle, const char* name, int mode, unsigned short sessionId, unsigned char optionNum,
                   unsigned char optionalNum, unsigned short questionNum, const unsigned char* flags) {
    // Checks run in this order: optionNum from 1 to 16, optionalNum from 1 to optionNum,
    // questionNum non-zero. The first failure logs and returns 0. For example, 4 options, 1
    // choosable and 20 questions give the record {flags,4,1,0x00,0x14}.
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    WriteLog(1, LOG_general, "信息", "%s called  hbromserver =%" PRIuPTR, name, handle);
    if (optionNum < 1 || optionNum > 16) {
        WriteLog(1, LOG_general, "错误", "%s called  hbromserver =%" PRIuPTR ",OptionNum 参数错误!", name, handle);
        return 0;
    }
    if (optionalNum == 0 || optionalNum > optionNum) {
        WriteLog(1, LOG_general, "错误", "%s called  hbromserver =%" PRIuPTR ",OptionalNum 参数错误!", name, handle);
        return 0;
    }
    if (questionNum == 0) {
        WriteLog(1, LOG_general, "错误", "%s called  hbromserver =%" PRIuPTR ",OptionNum 参数错误!", name, handle);
        return 0;
    }
    uint8_t record[5] = {FlagsByte(flags), optionNum, optionalNum};
    PutU16(record + 3, questionNum);
    return SendSession(server, mode, record, sizeof record, sessionId);
}

}  // namespace

extern "C" {

// ---- server ---------------------------------------------------------------------------------------

uintptr_t CreateBromServer(uint32_t userData) {
    // The registry creates the server and returns its handle, which the log records along with the
    // user data.
    const uintptr_t handle = bromhub::AddServer(userData);
    WriteLog(1, LOG_general, "信息", "CreateBromServer called!,hbromserver=%" PRIuPTR ",userdata=%u", handle, userData);
    return handle;
}

int DestoryBromServer(uintptr_t handle) {
    // TakeServer removes the handle from the registry, so later exports refuse it. The returned
    // reference keeps the server alive for the rest of this call.
    ServerRef server = bromhub::TakeServer(handle);
    if (!server) return 0;
    // The slots are emptied before the engine handlers are removed, so an event arriving in
    // between finds no host callback.
    server->UnRegisterBromcallbackkAll();
    WriteLog(1, LOG_general, "信息", "DestoryBromServer called!,hbromserver=%" PRIuPTR, handle);
    // Waits for handlers running on other threads; from here on the host is
    // called no more.
    server->UnRegisterThiscallback();
    if (server->InOwnCallback()) {
        // The engine cannot be closed or freed under its own thread: the
        // reaper does both once the callback has returned.
        bromhub::Reap([server = std::move(server)] {
            // The reaper waits for the transport receive thread to leave its handler before it
            // closes.
            server->WaitTransportHandlers();
            server->Close();
        });
    } else {
        server->Close();
    }
    // Returns 1 for any live handle, even when the close is deferred.
    return 1;
}

void CloseBromServer(uintptr_t handle) {
    const ServerRef server = FindServer(handle);
    if (!server) return;
    WriteLog(1, LOG_general, "信息", "CloseBromServer called!,hbromserver=%" PRIuPTR, handle);
    // Only the receive thread is deferred to the reaper. A call from another handler of this
    // server closes directly.
    if (server->InOwnTransportCallback()) {
        // The engine refuses Close on the transport's receive thread: the
        // reaper closes as soon as the callback has returned, unless the
        // server has been opened again by then.
        const uint64_t openCount = server->GetOpenCount();
        bromhub::Reap([server, openCount] {
            server->WaitTransportHandlers();
            server->CloseIfOpenCount(openCount);
        });
        return;
    }
    server->Close();
}

uint32_t GetBromServerUserData(uintptr_t handle) {
    const ServerRef server = FindServer(handle);
    return server ? server->GetUserData() : 0;
}

int OpenBromSerialServer(uintptr_t handle, int port, int rate) {
    const ServerRef server = FindServer(handle);
    // Port and rate must be positive. An unknown handle logs the same parameter error.
    if (!server || port <= 0 || rate <= 0) {
        Writestr(1, LOG_general, "错误", "OpenBromSerialServer 参数错误!");
        return 0;
    }
    WriteLog(1, LOG_general, "信息", "OpenBromSerialServer called,hbromserver=%" PRIuPTR ",port=%d,rate=%d", handle,
             port, rate);
    return server->OpenSerial(port, rate);
}

int OpenBromUDPServer(uintptr_t handle, const char* localIp, int localPort, const char* gatewayIp, int gatewayPort) {
    const ServerRef server = FindServer(handle);
    if (!server) {
        Writestr(1, LOG_general, "错误", "OpenBromUDPServer 参数错误!");
        return 0;
    }
    // OpenUDP checks the addresses.
    return server->OpenUDP(localIp, localPort, gatewayIp, gatewayPort);
}

void Registercallback(uintptr_t handle, int index, BromCallback function) {
    const ServerRef server = FindServer(handle);
    if (!server) return;
    WriteLog(1, LOG_general, "信息", "Registercallback called  hbromserver =%" PRIuPTR, handle);
    server->RegisterBromcallback(index, function);
}

int GetBromRegisterInfo(uintptr_t handle, BromRegisterInfo_* info) {
    const ServerRef server = FindServer(handle);
    if (!server || info == nullptr) return 0;
    // The engine's register body is copied byte for byte; the static_assert keeps both layouts the
    // same size.
    const RegisterBody_ body = server->GetComm()->GetRegisterInfo();
    static_assert(sizeof body == sizeof *info);
    std::memcpy(info, &body, sizeof body);
    return 1;
}

int GetBromHardwareInfo(uintptr_t handle, TeshDevID_* gateway, BromHardwareInfo_* info) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    if (gateway == nullptr || info == nullptr) {
        Writestr(1, LOG_general, "错误", "GetBromHardwareInfo 参数错误!");
        return 0;
    }
    DelvoInteraction* engine = server->GetComm();
    const TeshDevID_ id = engine->GetDevId();
    const HardwareInfoExtendData_ hw = engine->GetHardwareInfo();
    // The engine marks information not yet read with kHardwareInfoUnread in
    // the feature code's first byte; an empty feature code is not known either.
    const auto first = static_cast<uint8_t>(hw.FeatureCode[0]);
    if (id.type == 0 || first == 0 || first == kHardwareInfoUnread) {
        // Requests the information from the gateway and returns 0 without touching the outputs.
        engine->sndGetHardwareInfo(nullptr);
        return 0;
    }
    *gateway = id;
    std::memcpy(info->DevName, hw.DevName, sizeof info->DevName);
    std::memcpy(info->FeatureCode, hw.FeatureCode, sizeof info->FeatureCode);
    info->Channel = hw.Channel;
    info->PowOffTime = hw.PowOffDelay;
    // The flag bits become 0 or 1 in separate fields.
    info->KeyBeep = (hw.Flags & HARDWARE_FLAG_KEY_BEEP) != 0 ? 1 : 0;
    info->StatusReport = (hw.Flags & HARDWARE_FLAG_STATUS_REPORT) != 0 ? 1 : 0;
    return 1;
}

// ---- log ----------------------------------------------------------------------------------------

void BromInitLog(const char* fileName) {
    const std::string directory = GetDataFolder();
    const std::string iniPath = directory + "/bromini/Open.ini";
    // Each LOG key in Open.ini that reads true adds its bit. A missing file leaves the mask at 0
    // after a message box.
    uint32_t mask = 0;
    struct stat st {};
    if (::stat(iniPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        static const struct {
            const char* key;
            uint32_t bit;
        } kKeys[] = {
            {"LOG_bin", LOG_bin},
            {"LOG_binerror", LOG_binerror},
            {"LOG_TLVPack", LOG_TLVPack},
            {"LOG_HEART", LOG_HEART},
            {"LOG_general", LOG_general},
            {"LOG_NetgateResult", LOG_NetgateResult},
            {"LOG_PaserbufSize", LOG_PaserbufSize},
            {"LOG_Errorinfo", LOG_Errorinfo},
            {"LOG_DoTlvWorkCount", LOG_DoTlvWorkCount},
        };
        const CIni ini(iniPath.c_str());
        for (const auto& k : kKeys)
            if (ini.GetBool("LOG", k.key, 0) != 0) mask |= k.bit;
    } else {
        ShowMessageBox(nullptr, "\\bromini\\Open.ini 不存在!", MB_OK);
    }
    // A name with a folder of its own (an absolute path) is used as it stands;
    // any other is a file in the data folder.
    if (fileName != nullptr && fileName[0] == '/') {
        const std::string path(fileName);
        const size_t slash = path.find_last_of('/');
        // For example, "/data/brom.txt" gives the folder "/data" and the file "brom.txt", and
        // "/brom.txt" gives "/" and "brom.txt".
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        AfxInitLog(folder.c_str(), path.c_str() + slash + 1);
    } else {
        // A null or relative name goes to AfxInitLog together with the data folder.
        AfxInitLog(directory.c_str(), fileName);
    }
    // The mask is applied after AfxInitLog, replacing any earlier mask.
    SetLogOutMask(mask);
    Writestr(1, LOG_Errorinfo, "信息", "初始化日志完成!");
}

void BromUnInitLog(void) { AfxUnInitLog(); }

void BromLogWrite(int notify, int kind, const char* title, const char* text) {
    // The kind is passed on as the log category bits.
    Writestr(notify, static_cast<uint32_t>(kind), title, text);
}

void BromSetLogOutMask(uint32_t mask) { SetLogOutMask(mask); }

uint32_t BromGetLogOutMask(void) { return GetLogOutMask(); }

// ---- sessions -----------------------------------------------------------------------------------

int SndSetSessionIndle(uintptr_t handle, unsigned short sessionId, const unsigned char* flags) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    WriteLog(1, LOG_general, "信息", "SndSetSessionIndle called  hbromserver =%" PRIuPTR, handle);
    // The record is a single byte of flags.
    const uint8_t record[1] = {FlagsByte(flags)};
    return SendSession(server, SESSION_IDLE, record, sizeof record, sessionId);
}

int SndSetSessionVote(uintptr_t handle, unsigned short sessionId, unsigned char trueFalseMode,
                      unsigned char highestGrade, const unsigned char* flags) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    WriteLog(1, LOG_general, "信息", "SndSetSessionVote called  hbromserver =%" PRIuPTR, handle);
    // A trueFalseMode of 1 forces highestGrade to 2 whatever was passed. Mode 0 needs a
    // highestGrade of at least 2, and any other mode is refused. The record holds flags,
    // highestGrade and mode.
    if (trueFalseMode == 1) {
        highestGrade = 2;
    } else if (trueFalseMode != 0 || highestGrade < 2) {
        Writestr(1, LOG_general, "错误", "SndSetSessionVote 参数有误!");
        return 0;
    }
    const uint8_t record[3] = {FlagsByte(flags), highestGrade, trueFalseMode};
    return SendSession(server, SESSION_VOTE, record, sizeof record, sessionId);
}

int SndSetSessionQiangda(uintptr_t handle, unsigned short sessionId, const unsigned char* flags) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    // Sent as a vote session with grade 1 and mode 0, with the auto-submit bit cleared from the
    // flags. None of the vote checks apply, and nothing is logged before the send.
    const uint8_t record[3] = {static_cast<uint8_t>(FlagsByte(flags) & ~SESSION_FLAG_AUTO_SUBMIT), 1, 0};
    return SendSession(server, SESSION_VOTE, record, sizeof record, sessionId);
}

int SndSetSessionMSelect(uintptr_t handle, unsigned short sessionId, unsigned char optionNum, unsigned char optionalNum,
                         const unsigned char* flags) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    WriteLog(1, LOG_general, "信息", "SndSetSessionMSelect called  hbromserver =%" PRIuPTR, handle);
    if (optionNum > 16) {
        WriteLog(1, LOG_general, "信息", "SndSetSessionMSelect called  hbromserver =%" PRIuPTR ",OptionNum 参数错误!",
                 handle);
        return 0;
    }
    // optionalNum must be from 2 to optionNum, so this check also refuses an optionNum below 2.
    if (optionalNum < 2 || optionalNum > optionNum) {
        WriteLog(1, LOG_general, "信息", "SndSetSessionMSelect called  hbromserver =%" PRIuPTR ",OptionalNum 参数错误!",
                 handle);
        return 0;
    }
    const uint8_t record[3] = {FlagsByte(flags), optionNum, optionalNum};
    return SendSession(server, SESSION_MSELECT, record, sizeof record, sessionId);
}

int SndSetSessionPF(uintptr_t handle, unsigned short sessionId, unsigned char decimals, const char* upperLimit,
                    const char* lowerLimit, int negativeAllowed, const unsigned char* flags) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    WriteLog(1, LOG_general, "信息", "SndSetSessionPF called hbromserver=%" PRIuPTR, handle);
    uint8_t record[10];
    // Nothing is sent when a limit text is refused; FillScoringRecord has already logged why.
    if (!FillScoringRecord(record, "SndSetSessionPF", handle, flags, decimals, upperLimit, lowerLimit, negativeAllowed))
        return 0;
    return SendSession(server, SESSION_PF, record, sizeof record, sessionId);
}

int SndSetSessionAutoCommTest(uintptr_t handle, unsigned short sessionId, const unsigned char* flags,
                              unsigned char simulation, unsigned char pressWindow, unsigned char value,
                              unsigned short itemTotal) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    WriteLog(1, LOG_general, "信息", "SndSetSessionAutoCommTest called  hbromserver =%" PRIuPTR, handle);
    // The itemTotal check for mode 2 runs before the range check on simulation. The record holds
    // flags, simulation's low four bits, pressWindow, value and then itemTotal as big-endian.
    if (simulation == 2 && itemTotal == 0) {
        Writestring(1, LOG_general, "错误", "SndSetSessionAutoCommTest called  ItemTotal 参数不合法!");
        return 0;
    }
    if (simulation > 2) {
        Writestring(1, LOG_general, "错误", "SndSetSessionAutoCommTest called Mode 参数不合法!");
        return 0;
    }
    uint8_t record[6] = {FlagsByte(flags), static_cast<uint8_t>(simulation & 0x0F), pressWindow, value};
    PutU16(record + 4, itemTotal);
    return SendSession(server, SESSION_AUTOCOMMTEST, record, sizeof record, sessionId);
}

int SndSetSessionKSxuanju(uintptr_t handle, unsigned short sessionId, unsigned short questionNum,
                          unsigned short optionalTotal, const unsigned char* flags) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    WriteLog(1, LOG_general, "信息", "SndSetSessionKSxuanju called  hbromserver =%" PRIuPTR, handle);
    if (questionNum == 0) {
        WriteLog(1, LOG_general, "错误", "SndSetSessionKSxuanju called  hbromserver =%" PRIuPTR ",OptionNum 参数错误!",
                 handle);
        return 0;
    }
    // optionalTotal must be from 1 to questionNum. The record holds flags, questionNum and
    // optionalTotal, both big-endian.
    if (optionalTotal == 0 || optionalTotal > questionNum) {
        WriteLog(1, LOG_general, "错误",
                 "SndSetSessionKSxuanju called  hbromserver =%" PRIuPTR ",OptionalTotal 参数错误!", handle);
        return 0;
    }
    uint8_t record[5] = {FlagsByte(flags)};
    PutU16(record + 1, questionNum);
    PutU16(record + 3, optionalTotal);
    return SendSession(server, SESSION_KSXUANJU, record, sizeof record, sessionId);
}

int SndSetSessionKSxuanze(uintptr_t handle, unsigned short sessionId, unsigned char optionNum,
                          unsigned char optionalNum, unsigned short questionNum, const unsigned char* flags) {
    // Same checks and record as homework hand-out; only the session kind differs.
    return SendChoiceLike(handle, "SndSetSessionKSxuanze", SESSION_KSXUANZE, sessionId, optionNum, optionalNum,
                          questionNum, flags);
}

int SndSetSessionKSPF(uintptr_t handle, unsigned short sessionId, unsigned char decimals, const char* upperLimit,
                      const char* lowerLimit, int negativeAllowed, unsigned short questionNum,
                      const unsigned char* flags) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    WriteLog(1, LOG_general, "信息", "SndSetSessionKSPF called hbromserver=%" PRIuPTR, handle);
    if (questionNum == 0) {
        WriteLog(1, LOG_general, "错误", "SndSetSessionKSPF called  hbromserver =%" PRIuPTR ",OptionNum 参数错误!",
                 handle);
        return 0;
    }
    // The 10 scoring bytes come first, then the question count in bytes 10 and 11.
    uint8_t record[12];
    if (!FillScoringRecord(record, "SndSetSessionKSPF", handle, flags, decimals, upperLimit, lowerLimit,
                           negativeAllowed))
        return 0;
    PutU16(record + 10, questionNum);
    return SendSession(server, SESSION_KSPF, record, sizeof record, sessionId);
}

int SndSetSessionZuoyebuzhi(uintptr_t handle, unsigned short sessionId, unsigned char optionNum,
                            unsigned char optionalNum, unsigned short questionNum, const unsigned char* flags) {
    // Same checks and record as exam choice, under the homework hand-out kind.
    return SendChoiceLike(handle, "SndSetSessionZuoyebuzhi", SESSION_ZUOYEBUZHI, sessionId, optionNum, optionalNum,
                          questionNum, flags);
}

int SndSetSessionZuoyeshouji(uintptr_t handle, unsigned short sessionId, const unsigned char* flags) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    WriteLog(1, LOG_general, "信息", "SndSetSessionZuoyeshouji called  hbromserver =%" PRIuPTR, handle);
    // The record is a single byte of flags.
    const uint8_t record[1] = {FlagsByte(flags)};
    return SendSession(server, SESSION_ZUOYESHOUJI, record, sizeof record, sessionId);
}

// ---- devices ------------------------------------------------------------------------------------

int SndGetDevResult(uintptr_t handle, const TeshDevID_* keypad, unsigned short question) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    WriteLog(1, LOG_general, "信息", "SndGetDevResult called  hbromserver =%" PRIuPTR, handle);
    // The keypad is passed on as it is, null included, and the question number is not checked.
    return server->GetComm()->sndGetDevResult(nullptr, keypad, question);
}

int SndLedColor(uintptr_t handle, const TeshDevID_* keypad, unsigned int ctrl) {
    // Ctrl must be from 0 to 4. It is checked before the handle lookup, so a bad ctrl is refused
    // for any handle.
    if (ctrl > 4) {
        Writestr(1, LOG_general, "信息", "SndLedColor called Ctrl 参数错误！");
        return 0;
    }
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    const TeshDevID_ id = KeypadOrBroadcast(keypad);
    WriteLog(1, LOG_general, "信息", "设置LedColr,Devid=%d-%02d%02d%02d-%d,LedCtrl=%d", id.type, id.year, id.month,
             id.day, id.serial, static_cast<int>(ctrl));
    return server->GetComm()->sndLed(nullptr, &id, static_cast<unsigned char>(ctrl));
}

int SndSetDevDisplayScoure(uintptr_t handle, const TeshDevID_* keypad, float score, int decimals) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    const TeshDevID_ id = KeypadOrBroadcast(keypad);
    // decimals is narrowed to a byte for both the log and the send.
    const auto places = static_cast<unsigned char>(decimals);
    WriteLog(1, LOG_general, "设置屏幕", "设置Led屏,Devid=%d-%02d%02d%02d-%d,scoure=%f,dotnum=%d", id.type, id.year,
             id.month, id.day, id.serial, static_cast<double>(score), places);
    return server->GetComm()->sndSetDevDisplay_Scoure(nullptr, &id, score, places);
}

int SndSetDevDisplayJS(uintptr_t handle, const TeshDevID_* keypad, int action, int kind, int time) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    const TeshDevID_ id = KeypadOrBroadcast(keypad);
    // Each argument is narrowed: action and kind to a byte, time to 16 bits, so a time of 70000
    // becomes 4464.
    return server->GetComm()->sndSetDevDisplay_JS(nullptr, &id, static_cast<unsigned char>(action),
                                                  static_cast<unsigned char>(kind), static_cast<unsigned short>(time));
}

int SndSetDevPowOff(uintptr_t handle, const TeshDevID_* keypad) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    // A null keypad shows a message box; the send then goes to the all-0xFF id.
    if (keypad == nullptr) ShowMessageBox(nullptr, "nulllllllllll", MB_OK);
    const TeshDevID_ id = KeypadOrBroadcast(keypad);
    return server->GetComm()->sndSetDevPowOff(&id, nullptr);
}

int SndSetDevHardwareInfo(uintptr_t handle, const TeshDevID_* keypad, const char* featureCode, unsigned char powOffTime,
                          const char* devName) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    // Unlike the other device exports, the keypad is passed on unchanged and is not replaced by
    // the all-0xFF id when null.
    return server->GetComm()->sndSetDevHardwareInfo(nullptr, keypad, featureCode, powOffTime, devName);
}

int SndSetNetgateHardwareInfo(uintptr_t handle, const TeshDevID_* newId, const BromHardwareInfo_* info) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    if (newId == nullptr || info == nullptr) {
        Writestr(1, LOG_general, "错误", "SndSetNetgateHardwareInfo 参数错误!");
        return 0;
    }
    // The body is zero-initialized, so every field not set below is 0.
    SetHardwareInfoBodyEx_ body{};
    body.DevID = *newId;
    std::memcpy(body.Info.DevName, info->DevName, sizeof body.Info.DevName);
    std::memcpy(body.Info.FeatureCode, info->FeatureCode, sizeof body.Info.FeatureCode);
    body.Info.Channel = info->Channel;
    body.Info.PowOffDelay = info->PowOffTime;
    // KeyBeep goes to bit 0 and StatusReport to bit 1, so 1 and 1 give 3.
    body.Info.Flags = static_cast<uint8_t>((info->KeyBeep & 1) | ((info->StatusReport & 1) << 1));
    return server->GetComm()->sndSetHardwareInfoEx(nullptr, &body);
}

int SndRestartNetgate(uintptr_t handle, int action) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    // action is narrowed to a byte.
    return server->GetComm()->sndRestartNetgate(static_cast<unsigned char>(action), nullptr);
}

int SndSetNetgateCtrlInfo(uintptr_t, const void*) {
    // Always returns 0 after a log line and a message box; nothing is sent.
    Writestr(1, LOG_general, "SndSetNetgateCtrlInfo", "该函数停用，硬件协议不支持");
    ShowMessageBox(nullptr, "[SndSetNetgateCtrlInfo]2020-11-28，停用，硬件协议不支持", MB_OK);
    return 0;
}

int SetBromAutoReconnect(uintptr_t handle, int on) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    WriteLog(1, LOG_general, "信息", "SetBromAutoReconnect called,hbromserver=%" PRIuPTR ",on=%d", handle, on);
    // Takes effect at once when open, and wins over Open.ini for later opens.
    server->GetComm()->SetAutoReconnect(on != 0 ? 1 : 0);
    return 1;
}

int SetBromResultStore(uintptr_t handle, const char* uri) {
    const ServerRef server = FindServer(handle);
    if (!server) return 0;
    std::string why;
    // A null uri counts as empty, which stops filing. A refused uri returns 0 with the reason
    // logged.
    if (!server->SetResultStore(uri != nullptr ? uri : "", why)) {
        WriteLog(1, LOG_Errorinfo, "错误", "SetBromResultStore hbromserver=%" PRIuPTR ": %s", handle, why.c_str());
        return 0;
    }
    WriteLog(1, LOG_general, "信息", "SetBromResultStore hbromserver=%" PRIuPTR ": %s", handle,
             uri != nullptr && *uri != '\0' ? "filing on" : "filing off");
    return 1;
}

int GetBromResultStoreStatus(uintptr_t handle, BromStoreStatus_* status) {
    const ServerRef server = FindServer(handle);
    if (!server || status == nullptr) return 0;
    schoolstore::StoreStatus s;
    if (!server->StoreStatus(s)) return 0;
    // The status is zeroed first so every byte not written below is 0. snprintf truncates
    // lastError to fit LastError.
    std::memset(status, 0, sizeof *status);
    status->Handed = s.handed;
    status->Filed = s.filed;
    status->Refused = s.refused;
    status->Spooled = s.spooled;
    status->Connected = s.connected ? 1 : 0;
    std::snprintf(status->LastError, sizeof status->LastError, "%s", s.lastError.c_str());
    return 1;
}

}  // extern "C"
