#pragma once

// `tallyctl doctor`: checks what usually goes wrong on a new classroom PC
// (serial devices, group access, a port held by another program, Open.ini,
// TLVDb.db, the UDP port, a gateway answering) and prints one line per check
// with the fix.

#include <sys/types.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace tallyctl {

enum class Verdict { kOk, kWarn, kFail };

// One line of the report.
struct CheckLine {
    std::string check;  // "serial-devices", "udp-port", ...
    Verdict verdict = Verdict::kOk;
    std::string found;  // what was found
    std::string fix;    // when not ok: a command to run or a line to change
};

// Where the doctor looks; each folder may be replaced through an environment
// variable read by the doctor alone (for tests and odd systems):
// TALLY_DOCTOR_SYS, TALLY_DOCTOR_DEV, TALLY_DOCTOR_UDEV, TALLY_DOCTOR_BYID,
// TALLY_DOCTOR_PROC.
struct DoctorRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string udev = "/run/udev";
    std::string byId = "/dev/serial/by-id";
    std::string proc = "/proc";
    static DoctorRoots FromEnvironment();
};

// A device node's owner, group and mode, and the group's name.
struct DeviceAccess {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::string groupName;  // empty when the group has no name
};

// Who runs the doctor: the groups this session has (getgroups) and the groups
// the group database gives the user now (getgrouplist), which differ after
// `usermod -aG` until the next login.
struct UserGroups {
    uid_t uid = 0;
    std::string name;
    gid_t primary = 0;
    std::vector<gid_t> session;
    std::vector<gid_t> database;
};

// Whether the user may read and write the device at `path`, and the fix when
// not: "sudo usermod -aG <group> <user>" for a user outside the group, "log in
// again" when the group was added but this session does not have it yet.
CheckLine JudgeDeviceAccess(const std::string& path, const DeviceAccess& device, const UserGroups& user);

int RunDoctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              const std::atomic<bool>* interrupted);

}  // namespace tallyctl
