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
        // Result records; ON_DATA reads session id and count.
        t[CMD_DATA] = {.handler = &D::ON_DATA, .minBody = 2, .name = "ON_DATA"};
        AddSessionAndKeypadReplies(t);
        // Display replies come only as frames of their own code.
        t[CMD_SET_DEV_DISPLAY] = {
            .handler = &D::ON_CMD_SET_DEV_DISPLAY, .minBody = 2, .name = "ON_CMD_SET_DEV_DISPLAY"};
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
        AddSessionAndKeypadReplies(t);
        // State and result replies become records; they come only as replies.
        t[CMD_GET_DEV_STATUS_INFO] = {
            .handler = &D::ON_GET_DEV_STATUS_INFO, .minBody = 2, .name = "ON_GET_DEV_STATUS_INFO"};
        t[CMD_GET_DEV_RESULT] = {.handler = &D::ON_GET_DEV_RESULT, .minBody = 2, .name = "ON_GET_DEV_RESULT"};
        return t;
    }();
    return table;
}

// The keypad reply handlers check their data themselves, since a refusal
// carries ResCmd and StatusCode alone; ON_SET_SESSION reads only those two.
void DelvoInteraction::AddSessionAndKeypadReplies(HandlerTable& t) {
    using D = DelvoInteraction;
    t[CMD_SET_SESSION] = {.handler = &D::ON_SET_SESSION, .minBody = 2, .name = "ON_SET_SESSION"};
    t[CMD_SET_DEV_HARDWARE_INFO] = {
        .handler = &D::ON_SET_DEV_HARDWARE_INFO, .minBody = 2, .name = "ON_SET_DEV_HARDWARE_INFO"};
    t[CMD_SET_DEV_POW_OFF] = {.handler = &D::ON_SET_DEV_POW_OFF, .minBody = 2, .name = "ON_SET_DEV_POW_OFF"};
    t[CMD_SET_DEV_LED_STATUS] = {.handler = &D::ON_SET_DEV_LED_STATUS, .minBody = 2, .name = "ON_SET_DEV_LED_STATUS"};
    t[CMD_GET_DEV_HARDWARE_INFO] = {
        .handler = &D::ON_GET_DEV_HARDWARE_INFO, .minBody = 2, .name = "ON_GET_DEV_HARDWARE_INFO"};
    t[CMD_LINK_TEST] = {.handler = &D::ON_LINK_TEST, .minBody = 2, .name = "ON_LINK_TEST"};
}
