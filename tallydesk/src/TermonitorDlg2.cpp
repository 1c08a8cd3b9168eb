/*
 * Runs the terminal page, which sends single requests to one keypad, or to all keypads when
 * broadcast is checked, and runs a repeating radio link test. Each button handler reads and checks
 * its fields on the UI thread, then passes a request to m_sender. The request runs against the
 * engine on the sender thread, and its completion callback shows or logs the result on the UI
 * thread. The keypad's own replies come back through the bridge slots. The link test is driven by
 * m_linkTimer ticks and by OnLinkTest replies, which share the send and reply counters, the target
 * and m_stats. Set-hardware replies go to the batch page while its run is active, and to this
 * page's status line otherwise.
 */
#include "TermonitorDlg2.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "TerminalWidgets.h"
#include "TermonitorSetIdBatDlg.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

namespace tallydesk {

namespace {

constexpr const char* kCaption = "信息";

// Every user-facing result goes through this modal box under the shared caption, with the text
// converted to UTF-8 for the C-string API.
void Show(const QString& text) { ShowMessageBox(kCaption, text.toUtf8().constData(), MB_OK); }

// Writes to the log under `mask` instead of showing a box. The link test uses it for per-request
// outcomes so that a running test does not raise a dialog on every tick.
void Log(uint32_t mask, const QString& text) { CLog::Writestr(1, mask, kCaption, text.toUtf8().constData()); }

}  // namespace

// The UI is built first because the slots connected below touch its widgets. The bridge signals
// carry the engine's replies for this page.
TermonitorDlg2::TermonitorDlg2(DeskContext& ctx, QWidget* parent) : QWidget(parent), m_ctx(ctx) {
    BuildUi();
    m_linkTimer = new QTimer(this);
    connect(m_linkTimer, &QTimer::timeout, this, &TermonitorDlg2::LinkTick);
    connect(&m_ctx.bridge, &EngineBridge::devHardwareInfo, this, &TermonitorDlg2::OnDevHardwareInfo);
    connect(&m_ctx.bridge, &EngineBridge::linkTest, this, &TermonitorDlg2::OnLinkTest);
    connect(&m_ctx.bridge, &EngineBridge::setDevHardwareInfo, this, &TermonitorDlg2::OnSetDevHardwareInfo);
    connect(&m_ctx.bridge, &EngineBridge::led, this, &TermonitorDlg2::OnLed);
}

// Stops the link timer in the destructor body, before any member is destroyed, so no further
// LinkTick fires while the page is being torn down.
TermonitorDlg2::~TermonitorDlg2() { m_linkTimer->stop(); }

void TermonitorDlg2::BuildUi() {
    auto* grid = new QGridLayout(this);

    auto* setBox = new QGroupBox(QStringLiteral("设置终端硬件信息"), this);
    auto* s = new QGridLayout(setBox);
    // These defaults give a ready-to-send identifier: type, date as YYYYMMDD, and serial.
    m_newType = NamedEdit(setBox, "newType", QStringLiteral("88"));
    m_newDate = NamedEdit(setBox, "newDate", QStringLiteral("20200101"));
    m_newSerial = NamedEdit(setBox, "newSerial", QStringLiteral("1"));
    m_featureCode = NamedEdit(setBox, "featureCode", QStringLiteral("kv"));
    m_devName = NamedEdit(setBox, "devName", QStringLiteral("0001"));
    // The combo box is editable so any number can be typed. Its one preset item is text rather
    // than a number, and whatever is typed or picked is left to ParsePowerOffTime in SetHardware.
    m_powerOff = new QComboBox(setBox);
    m_powerOff->setObjectName(QStringLiteral("powerOff"));
    m_powerOff->setEditable(true);
    m_powerOff->addItem(QStringLiteral("不自动关机"));
    m_powerOff->setEditText(QStringLiteral("15"));
    s->addWidget(new QLabel(QStringLiteral("新终端ID"), setBox), 0, 0);
    s->addWidget(m_newType, 0, 1);
    s->addWidget(m_newDate, 0, 2);
    s->addWidget(m_newSerial, 0, 3);
    s->addWidget(new QLabel(QStringLiteral("系统特征代码(12字节)"), setBox), 1, 0);
    s->addWidget(m_featureCode, 1, 1, 1, 3);
    s->addWidget(new QLabel(QStringLiteral("设备名称(12字节)"), setBox), 2, 0);
    s->addWidget(m_devName, 2, 1, 1, 3);
    s->addWidget(new QLabel(QStringLiteral("空闲自动关机时间[0,255]"), setBox), 3, 0);
    s->addWidget(m_powerOff, 3, 1, 1, 2);
    s->addWidget(new QLabel(QStringLiteral("(单位:10秒)"), setBox), 3, 3);
    auto* setHw = NamedButton(setBox, "btnSetHw", QStringLiteral("设置终端硬件信息"));
    auto* setHwNext = NamedButton(setBox, "btnSetHwNext", QStringLiteral("设置终端硬件信息【下一个】"));
    s->addWidget(setHw, 4, 0, 1, 2);
    s->addWidget(setHwNext, 4, 2, 1, 2);
    m_status = new QLabel(setBox);
    m_status->setObjectName(QStringLiteral("statusLine"));
    s->addWidget(m_status, 5, 0, 1, 4);
    grid->addWidget(setBox, 0, 0);

    auto* box = new QGroupBox(QStringLiteral("终端ID"), this);
    auto* t = new QGridLayout(box);
    m_type = NamedEdit(box, "targetType", QStringLiteral("88"));
    m_date = NamedEdit(box, "targetDate", QStringLiteral("20200101"));
    m_serial = NamedEdit(box, "targetSerial", QStringLiteral("1"));
    m_broadcast = new QCheckBox(QStringLiteral("广播"), box);
    m_broadcast->setObjectName(QStringLiteral("broadcast"));
    t->addWidget(new QLabel(QStringLiteral("终端ID"), box), 0, 0);
    t->addWidget(m_type, 0, 1);
    t->addWidget(m_date, 0, 2);
    t->addWidget(m_serial, 0, 3);
    t->addWidget(m_broadcast, 0, 4);
    auto* powOff = NamedButton(box, "btnPowOff", QStringLiteral("设置终端关机"));
    auto* getHw = NamedButton(box, "btnGetHw", QStringLiteral("获取终端硬件信息"));
    auto* getStatus = NamedButton(box, "btnGetStatus", QStringLiteral("获取终端状态信息"));
    auto* getResult = NamedButton(box, "btnGetResult", QStringLiteral("获取终端结果信息"));
    m_question = NamedEdit(box, "question", QString());
    t->addWidget(powOff, 1, 0);
    t->addWidget(getHw, 1, 1);
    t->addWidget(getStatus, 1, 2);
    t->addWidget(getResult, 1, 3);
    t->addWidget(new QLabel(QStringLiteral("题号"), box), 1, 4);
    t->addWidget(m_question, 1, 5);

    m_led = new QComboBox(box);
    m_led->setObjectName(QStringLiteral("led"));
    for (const char* name : {"所有LED全灭", "所有LED全亮", "单红色LED亮", "单绿色LED亮", "单蓝色LED亮"})
        m_led->addItem(QString::fromUtf8(name));
    auto* led = NamedButton(box, "btnLed", QStringLiteral("设置终端LED指示"));
    t->addWidget(new QLabel(QStringLiteral("LED状态"), box), 2, 0);
    t->addWidget(m_led, 2, 1);
    t->addWidget(led, 2, 2);

    m_score = NamedEdit(box, "score", QStringLiteral("100"));
    auto* score = NamedButton(box, "btnScore", QStringLiteral("设置终端分数显示"));
    t->addWidget(new QLabel(QStringLiteral("分数"), box), 3, 0);
    t->addWidget(m_score, 3, 1);
    t->addWidget(score, 3, 2);

    m_seconds = NamedEdit(box, "seconds", QStringLiteral("120"));
    m_countUp = new QCheckBox(QStringLiteral("正计时"), box);
    m_countUp->setObjectName(QStringLiteral("countUp"));
    t->addWidget(new QLabel(QStringLiteral("时间"), box), 4, 0);
    t->addWidget(m_seconds, 4, 1);
    t->addWidget(m_countUp, 4, 2);
    // Each button carries the action code that Timer switches on: 0 reset, 1 start, 2 pause, 3
    // resume.
    const struct {
        const char* name;
        const char* text;
        int action;
    } timers[] = {{"btnTimerReset", "复位", 0},
                  {"btnTimerStart", "开始", 1},
                  {"btnTimerPause", "暂停", 2},
                  {"btnTimerResume", "恢复", 3}};
    int col = 0;
    for (const auto& d : timers) {
        auto* b = NamedButton(box, d.name, QString::fromUtf8(d.text));
        t->addWidget(b, 5, col++);
        const int action = d.action;
        // The action is captured by value, one copy per button, so each lambda keeps its own code
        // after the loop variable is gone.
        connect(b, &QPushButton::clicked, this, [this, action] { Timer(action); });
    }

    m_linkInterval = NamedEdit(box, "linkInterval", QStringLiteral("1000"));
    m_linkButton = NamedButton(box, "btnLinkTest", QStringLiteral("启动终端通信测试"));
    t->addWidget(m_linkInterval, 6, 0);
    t->addWidget(new QLabel(QStringLiteral("毫秒/次"), box), 6, 1);
    t->addWidget(m_linkButton, 6, 2);
    grid->addWidget(box, 1, 0);
    grid->setRowStretch(2, 1);

    // Keeps the device name in step with the new serial as a zero-padded four-digit number: "7"
    // gives "0007". Text that does not parse leaves the name as it was.
    connect(m_newSerial, &QLineEdit::textChanged, this, [this](const QString& text) {
        bool ok = false;
        const int serial = text.trimmed().toInt(&ok);
        if (ok) m_devName->setText(QString::asprintf("%04d", serial));
    });
    connect(setHw, &QPushButton::clicked, this, [this] { SetHardware(false); });
    connect(setHwNext, &QPushButton::clicked, this, [this] { SetHardware(true); });

    // The power-off request names the keypad first.
    connect(powOff, &QPushButton::clicked, this, [this] {
        SendToTarget(
            QStringLiteral("设置终端关机,目标终端ID第%1字段输入错误!"),
            [](DelvoInteraction& e, TeshDevID_* keypad, TeshDevID_* gateway) {
                return e.sndSetDevPowOff(keypad, gateway);
            },
            QStringLiteral("发送设置终端关机成功!"), QStringLiteral("发送设置终端关机失败!"));
    });
    connect(getHw, &QPushButton::clicked, this, [this] {
        SendToTarget(
            QStringLiteral("获取终端硬件信息,终端设备ID第%1字段输入错误!"),
            [](DelvoInteraction& e, TeshDevID_* keypad, TeshDevID_* gateway) {
                return e.sndGetDevHardwareInfo(gateway, keypad);
            },
            QStringLiteral("发送获取终端硬件信息成功!"), QStringLiteral("发送获取终端硬件信息失败!"));
    });
    connect(getStatus, &QPushButton::clicked, this, [this] {
        SendToTarget(
            QStringLiteral("获取终端状态信息,终端设备ID第%1字段输入错误!"),
            [](DelvoInteraction& e, TeshDevID_* keypad, TeshDevID_* gateway) {
                return e.sndGetDevStatusInfo(gateway, keypad);
            },
            QStringLiteral("发送获取终端状态信息成功!"), QStringLiteral("发送获取终端状态信息失败!"));
    });
    connect(getResult, &QPushButton::clicked, this, [this] {
        TeshDevID_ id;
        // Broadcast is not allowed here, so a checked broadcast box is ignored and the typed
        // identifier is always used.
        if (const int bad = Target(&id, false); bad != 0) {
            Show(QStringLiteral("获取终端结果信息,终端设备ID第%1字段输入错误!").arg(bad));
            return;
        }
        bool ok = false;
        // The question field is 1-based and is sent 0-based. "1" is sent as 0, and "65536" as
        // 65535. Empty or non-numeric text becomes 0, then -1, and is refused.
        const long long number = m_question->text().trimmed().toLongLong(&ok);
        const long long question = (ok ? number : 0) - 1;
        // Question numbers go out in 16 bits; a larger one is as wrong as a negative one.
        if (question < 0 || question > 0xFFFF) {
            Show(QStringLiteral("获取终端结果信息,题号输入错误!"));
            return;
        }
        SendWithMessage(
            [id, question](DelvoInteraction& e) {
                TeshDevID_ ff;
                SetDevidFF(&ff);
                return e.sndGetDevResult(&ff, &id, static_cast<unsigned short>(question));
            },
            QStringLiteral("发送获取终端结果信息成功!"), QStringLiteral("发送获取终端结果信息失败!"));
    });
    connect(led, &QPushButton::clicked, this, [this] {
        TeshDevID_ id;
        if (const int bad = Target(&id); bad != 0) {
            Show(QStringLiteral("设置终端LED指示,终端设备ID第%1字段输入错误!").arg(bad));
            return;
        }
        // The combo box index, 0 to 4, is sent as the LED state, so the item order above is the
        // value order.
        const auto value = static_cast<unsigned char>(m_led->currentIndex());
        // The keypad identifier is appended to both result messages so the box shows which keypad
        // the result is for.
        const QString text = FormatKeypadId(id);
        SendWithMessage(
            [id, value](DelvoInteraction& e) {
                TeshDevID_ ff;
                SetDevidFF(&ff);
                return e.sndLed(&ff, &id, value);
            },
            QStringLiteral("设置终端LED指示,发送成功!") + text, QStringLiteral("设置终端LED指示,发送失败!") + text);
    });
    connect(score, &QPushButton::clicked, this, [this] {
        TeshDevID_ id;
        if (const int bad = Target(&id); bad != 0) {
            Show(QStringLiteral("设置终端分数显示,终端设备ID第%1字段输入错误!").arg(bad));
            return;
        }
        bool ok = false;
        // Any text that parses as a double is accepted. It is narrowed to float when sent, and the
        // request's last argument is fixed at 0.
        const double value = m_score->text().trimmed().toDouble(&ok);
        if (!ok) {
            Show(QStringLiteral("设置终端分数显示,分数输入错误!"));
            return;
        }
        const QString text = FormatKeypadId(id);
        SendWithMessage(
            [id, value](DelvoInteraction& e) {
                TeshDevID_ ff;
                SetDevidFF(&ff);
                return e.sndSetDevDisplay_Scoure(&ff, &id, static_cast<float>(value), 0);
            },
            QStringLiteral("发送终端分数显示成功!\r\n") + text, QStringLiteral("发送终端分数显示失败!\r\n") + text);
    });
    connect(m_linkButton, &QPushButton::clicked, this, &TermonitorDlg2::ToggleLinkTest);
}

int TermonitorDlg2::Target(TeshDevID_* out, bool allowBroadcast) const {
    // With broadcast allowed and checked, the target becomes all 0xFF and the typed fields are not
    // checked at all.
    if (allowBroadcast && m_broadcast->isChecked()) {
        SetDevidFF(out);
        return 0;
    }
    return ParseKeypadId(m_type->text(), m_date->text(), m_serial->text(), out);
}

// `request` runs on the sender thread and `ok`/`failed` are shown on the UI thread. A returned
// sequence of 0 means the send failed. The engine is captured by reference because it lives in the
// shared context, not in this page.
void TermonitorDlg2::SendWithMessage(std::function<unsigned short(DelvoInteraction&)> request, QString ok,
                                     QString failed) {
    DelvoInteraction& engine = m_ctx.engine;
    m_sender.Post(
        this, [&engine, request = std::move(request)] { return request(engine); },
        [ok = std::move(ok), failed = std::move(failed)](unsigned short seq) { Show(seq != 0 ? ok : failed); });
}

// Checks the target before anything is posted, so a bad field never reaches the sender thread.
void TermonitorDlg2::SendToTarget(const QString& badField, TargetRequest request, QString ok, QString failed) {
    TeshDevID_ id;
    if (const int bad = Target(&id); bad != 0) {
        Show(badField.arg(bad));
        return;
    }
    SendWithMessage(
        [id, request = std::move(request)](DelvoInteraction& e) {
            // A local copy of the captured identifier is made so the request gets a pointer it can
            // pass as non-const.
            TeshDevID_ keypad = id;
            TeshDevID_ ff;
            SetDevidFF(&ff);
            return request(e, &keypad, &ff);
        },
        std::move(ok), std::move(failed));
}

void TermonitorDlg2::SetHardware(bool next) {
    m_status->clear();
    // "Next" raises the serial before reading it: 5 becomes 6. setText fires the textChanged
    // handler, so the device name becomes "0006" before it is read below. Non-numeric serial text
    // is left alone and fails the parse that follows.
    if (next) {
        bool ok = false;
        const int serial = m_newSerial->text().trimmed().toInt(&ok);
        if (ok) m_newSerial->setText(QString::number(serial + 1));
    }
    TeshDevID_ id;
    if (const int bad = ParseKeypadId(m_newType->text(), m_newDate->text(), m_newSerial->text(), &id); bad != 0) {
        Show(QStringLiteral("设置终端硬件信息, 终端ID第%1字段输入错误!").arg(bad));
        return;
    }
    uint8_t powerOff = 0;
    if (!ParsePowerOffTime(m_powerOff->currentText(), &powerOff)) {
        Show(QStringLiteral("设置终端硬件信息,空闲自动关机时间输入错误!"));
        return;
    }
    // The fields are turned into byte strings here on the UI thread and captured by value, so the
    // sender thread never reads widgets.
    const std::string code = Utf8Field(m_featureCode->text());
    const std::string name = Utf8Field(m_devName->text());
    DelvoInteraction& engine = m_ctx.engine;
    // Only the serial is kept for the completion log. The request lambda gets the whole
    // identifier.
    const int serial = id.serial;
    m_sender.Post(
        this,
        [&engine, id, code, name, powerOff] {
            TeshDevID_ ff;
            SetDevidFF(&ff);
            return engine.sndSetDevHardwareInfo(&ff, &id, code.c_str(), powerOff, name.c_str());
        },
        [serial](unsigned short seq) {
            // A successful send is only logged. The keypad's answer arrives later in
            // OnSetDevHardwareInfo, which writes the status line or hands the answer to the batch
            // page.
            if (seq != 0)
                CLog::WriteLog(1, CLog::LOG_general, kCaption, "【%d】 ID 设置 发送成!", serial);
            else
                Show(QStringLiteral("设置终端硬件信息,发送设置失败"));
        });
}

void TermonitorDlg2::Timer(int action) {
    const char* title = action == 0 ? "计时复位" : action == 1 ? "计时开始" : action == 2 ? "计时暂停" : "计时恢复";
    TeshDevID_ id;
    if (const int bad = Target(&id); bad != 0) {
        Show(QStringLiteral("%1,终端设备ID第%2字段输入错误!").arg(QString::fromUtf8(title)).arg(bad));
        return;
    }
    unsigned short seconds = 0;
    // Only reset and start carry a time. Pause and resume send 0 seconds. Start needs at least 1
    // while reset accepts 0, so "0" is refused only for start.
    if (action == 0 || action == 1) {
        // The keypad takes 16 bits; a value that does not fit is refused
        // rather than cut to its low bits.
        bool ok = false;
        const long long v = m_seconds->text().trimmed().toLongLong(&ok);
        const long long low = action == 1 ? 1 : 0;
        if (!ok || v < low || v > 65535) {
            Show(QString::asprintf("计时时间必须大于0小于等于%d", 65535));
            return;
        }
        seconds = static_cast<unsigned short>(v);
    }
    // A checked count-up box sends 1, otherwise 2.
    const auto direction = static_cast<unsigned char>(m_countUp->isChecked() ? 1 : 2);
    SendWithMessage(
        [id, action, direction, seconds](DelvoInteraction& e) {
            TeshDevID_ ff;
            SetDevidFF(&ff);
            return e.sndSetDevDisplay_JS(&ff, &id, static_cast<unsigned char>(action), direction, seconds);
        },
        QStringLiteral("发送成功!"), QStringLiteral("发送失败!"));
}

// ---- link test -------------------------------------------------------------------------------------

void TermonitorDlg2::ToggleLinkTest() {
    // The same button starts and stops the test, and its text shows which one the next click does.
    if (m_linkRunning) {
        StopLinkTest();
        return;
    }
    // The counters and stats are cleared before the target and interval are checked, so even a
    // refused start wipes the previous test's figures.
    m_sendCounter = 0;
    m_replyCounter = 0;
    m_lastDevSignal = 0;
    m_lastGatewaySignal = 0;
    m_stats.Reset();
    TeshDevID_ id;
    if (const int bad = Target(&id); bad != 0) {
        Show(QStringLiteral("启动终端链路测试,终端设备ID第%1字段输入错误!").arg(bad));
        return;
    }
    bool ok = false;
    const int interval = m_linkInterval->text().trimmed().toInt(&ok);
    if (!ok || interval <= 0) {
        Show(QStringLiteral("启动终端链路测试,测试间隔输入错误!"));
        return;
    }
    m_linkTarget = id;
    // The first request carries test count 1. Its last argument is 1, unlike the 0 in every
    // follow-up request. m_sendCounter is 8-bit and wraps from 255 to 0.
    const uint8_t count = ++m_sendCounter;
    // Running from here on: the keypad answers the first of the start
    // request's five sends, long before the last one is out.
    m_linkRunning = true;
    m_linkButton->setText(QStringLiteral("停止测试"));
    // This keeps a second click from stopping or restarting the test while the start request is
    // still pending.
    m_linkButton->setEnabled(false);  // until the start request is through
    DelvoInteraction& engine = m_ctx.engine;
    m_sender.Post(
        this,
        [&engine, id, count] {
            TeshDevID_ ff;
            SetDevidFF(&ff);
            return engine.sndLinkTest(&ff, &id, count, 0, 0, 1);
        },
        [this, interval](unsigned short seq) {
            // The timer starts only once the start request has gone out. A failed start undoes the
            // running state set above and restores the button text.
            m_linkButton->setEnabled(true);
            if (seq == 0) {
                StopLinkTest();
                Show(QStringLiteral("启动终端链路测试测试失败!"));
                return;
            }
            m_stats.CountRequest();
            m_linkTimer->start(interval);
            Show(QStringLiteral("发送启动终端链路测试成功!"));
        });
}

void TermonitorDlg2::StopLinkTest() {
    m_linkTimer->stop();
    m_linkRunning = false;
    m_linkButton->setText(QStringLiteral("启动测试"));
}

void TermonitorDlg2::LinkTick() {
    // A tick that comes just after StopLinkTest sends nothing.
    if (!m_linkRunning) return;
    // Every tick sends a new count even if the previous one got no reply. The reply count and last
    // keypad signal carried in it tell the keypad what has been received so far.
    const uint8_t count = ++m_sendCounter;
    const uint8_t reply = m_replyCounter;
    const uint8_t signal = m_lastDevSignal;
    const TeshDevID_ id = m_linkTarget;
    DelvoInteraction& engine = m_ctx.engine;
    m_sender.Post(
        this,
        [&engine, id, count, reply, signal] {
            TeshDevID_ ff;
            SetDevidFF(&ff);
            return engine.sndLinkTest(&ff, &id, count, reply, signal, 0);
        },
        [this](unsigned short seq) {
            // The test may have been stopped while the request was on the sender thread. A late
            // result must then neither count nor stop it a second time.
            if (!m_linkRunning) return;
            if (seq != 0) {
                m_stats.CountRequest();
                Log(CLog::LOG_general, QStringLiteral("发送终端链路测试成功!"));
            } else {
                StopLinkTest();
                Log(CLog::LOG_general, QStringLiteral("发送终端链路测试失败!测试停止!"));
            }
        });
}

void TermonitorDlg2::OnLinkTest(const LinkTestEvent& e) {
    if (!m_linkRunning) return;
    const LinkTestBPRBody_& b = e.body;
    // Every reply received while running counts in the statistics and the log, even one from
    // another keypad or one answering an older count.
    const int fromKeypad = m_stats.AddReply(b.DevID.serial, b.DevSignal, b.GatewaySignal);
    Log(CLog::LOG_NetgateResult, LinkTestReplyText(b, fromKeypad, m_stats));
    const TeshDevID_& t = m_linkTarget;
    // The five identifier fields are compared one by one.
    const bool fromTarget = b.DevID.type == t.type && b.DevID.year == t.year && b.DevID.month == t.month &&
                            b.DevID.day == t.day && b.DevID.serial == t.serial;
    // Only the reply to the latest request carries the exchange on: a late
    // reply to an earlier one (a timer tick went out meanwhile) would start
    // a second chain of requests beside the first.
    if (!fromTarget || b.TestCount != m_sendCounter) return;
    // Example: count 3 is answered while no tick has gone out, so the reply count goes up and
    // count 4 is sent at once. If a tick had already sent 4, the reply to 3 is only counted in the
    // statistics.
    ++m_replyCounter;
    m_lastDevSignal = b.DevSignal;
    m_lastGatewaySignal = b.GatewaySignal;
    const uint8_t count = ++m_sendCounter;
    const uint8_t reply = m_replyCounter;
    const uint8_t signal = b.DevSignal;
    const TeshDevID_ id = t;
    DelvoInteraction& engine = m_ctx.engine;
    m_sender.Post(
        this,
        [&engine, id, count, reply, signal] {
            // The frame's header names the gateway (all 0xFF) as every other
            // request does; a gateway that checks its address drops frames
            // that name a keypad there.
            TeshDevID_ ff;
            SetDevidFF(&ff);
            return engine.sndLinkTest(&ff, &id, count, reply, signal, 0);
        },
        [this](unsigned short seq) {
            // Only counts the request if it was sent and the test is still running.
            if (m_linkRunning && seq != 0) m_stats.CountRequest();
        });
}

// ---- replies ----------------------------------------------------------------------------------------

void TermonitorDlg2::OnDevHardwareInfo(const DevHardwareInfoEvent& e) {
    // A non-zero status or a reply without information is logged with its status code, and nothing
    // else is shown.
    if (e.reply.StatusCode != 0 || !e.hasInfo) {
        Log(CLog::LOG_NetgateResult, QStringLiteral("获取终端硬件信息失败,StatusCode=%1").arg(e.reply.StatusCode));
        return;
    }
    Log(CLog::LOG_NetgateResult, DevHardwareInfoText(e));
}

void TermonitorDlg2::OnSetDevHardwareInfo(const SetDevHardwareInfoEvent& e) {
    Log(CLog::LOG_NetgateResult, SetDevHardwareInfoText(e));
    const int status = e.reply.StatusCode;
    // A refusal without the keypad's information (the engine passes zeros)
    // names no keypad: it cannot be matched to a batch row, whose time-out
    // sends the row again.
    const TeshDevID_& id = e.info.DevID;
    const bool named = e.hasInfo && (id.type != 0 || id.year != 0 || id.month != 0 || id.day != 0 || id.serial != 0);
    if (!named) {
        m_status->setText(QStringLiteral("ID 设置失败!") + ReplyStatusText(status));
        return;
    }
    const int serial = id.serial;
    // While a batch run is active, every named set-hardware reply goes to the batch page and this
    // page's status line is left unchanged.
    if (m_batch != nullptr && m_batch->IsActive()) {
        // The call is queued, so the batch page handles the reply after this slot returns. The
        // QPointer turns the call into nothing if the batch page is destroyed before the queued
        // call runs.
        QPointer<TermonitorSetIdBatDlg> batch(m_batch);
        QMetaObject::invokeMethod(
            m_batch,
            [batch, status, serial] {
                if (batch) batch->OnSetReply(status, serial);
            },
            Qt::QueuedConnection);
        return;
    }
    // Outside a batch run the result goes to the status line, with the reply's status text added
    // on refusal.
    if (status == 0)
        m_status->setText(QString::asprintf("【%d】 ID 设置成功!", serial));
    else
        m_status->setText(QString::asprintf("【%d】 ID 设置失败!", serial) + ReplyStatusText(status));
}

// LED replies are only logged.
void TermonitorDlg2::OnLed(const LedEvent& e) { Log(CLog::LOG_NetgateResult, LedReplyText(e)); }

}  // namespace tallydesk
