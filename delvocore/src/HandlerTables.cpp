// The two dispatch tables of the work thread. A new handler plugs in with one
// entry here: its code, the handler, the shortest body it reads (shorter
// frames are logged and dropped before it runs) and its name for that log line.

#include "delvocore/DelvoInteraction.h"

// By command code. Codes without an entry have no handler: their frames are
// acknowledged if the gate says so and otherwise ignored.
const DelvoInteraction::HandlerTable& DelvoInteraction::CommandTable() {
    static const HandlerTable table = [] {
        using D = DelvoInteraction;
        HandlerTable t{};
        t[CMD_REGISTER] = {.handler = &D::ON_REGISTER, .minBody = sizeof(RegisterBody_), .name = "ON_REGISTER"};
        t[CMD_HEARTBEAR] = {.handler = &D::ON_HEARTBEAR, .minBody = 0, .name = "ON_HEARTBEAR"};
        t[CMD_SET_HARDWARE_INFO] = {.handler = &D::ON_SET_HARDWARE_INFO, .minBody = 0, .name = "ON_SET_HARDWARE_INFO"};
        t[CMD_SET_CTRL_INFO] = {
            .handler = &D::ON_SET_CTRL_INFO, .minBody = sizeof(BPRbody_), .name = "ON_SET_CTRL_INFO"};
        t[CMD_SET_IP_INFO] = {.handler = &D::ON_SET_IP_INFO, .minBody = sizeof(BPRbody_), .name = "ON_SET_IP_INFO"};
        // A reply in the request's own code; the handler checks the settings.
        t[CMD_GET_IP_INFO] = {.handler = &D::ON_GET_IP_INFO, .minBody = sizeof(BPRbody_), .name = "ON_GET_IP_INFO"};
        t[CMD_ACK] = {.handler = &D::ON_ACK, .minBody = sizeof(BPRbody_), .name = "ON_ACK"};
        return t;
    }();
    return table;
}

// By the ResCmd of a reply (command 0xFF). The shortest body counts ResCmd and
// StatusCode.
const DelvoInteraction::HandlerTable& DelvoInteraction::ReplyTable() {
    static const HandlerTable table = [] {
        using D = DelvoInteraction;
        HandlerTable t{};
        t[CMD_SET_HARDWARE_INFO] = {
            .handler = &D::ON_SET_HARDWARE_INFOEx, .minBody = sizeof(BPRbody_), .name = "ON_SET_HARDWARE_INFOEx"};
        t[CMD_SET_CTRL_INFO] = {
            .handler = &D::ON_SET_CTRL_INFO, .minBody = sizeof(BPRbody_), .name = "ON_SET_CTRL_INFO"};
        t[CMD_SET_IP_INFO] = {.handler = &D::ON_SET_IP_INFO, .minBody = sizeof(BPRbody_), .name = "ON_SET_IP_INFO"};
        // Restart and activation replies carry nothing the engine uses.
        t[CMD_RESTART_NETGATE] = {.silent = true, .name = "RESTART_NETGATE"};
        // These two check their extend data themselves: a refusal (StatusCode
        // not 0) may come without it and is still delivered.
        t[CMD_GET_IP_INFO] = {.handler = &D::ON_GET_IP_INFO, .minBody = sizeof(BPRbody_), .name = "ON_GET_IP_INFO"};
        t[CMD_GET_HARDWARE_INFO] = {
            .handler = &D::ON_GET_HARDWARE_INFO, .minBody = sizeof(BPRbody_), .name = "ON_GET_HARDWARE_INFO"};
        return t;
    }();
    return table;
}
