/*
 * Builds the operator's main window: a connection panel that opens the engine over a serial port
 * or UDP, a five-page sheet made by a factory, and a log view with nine check boxes that switch
 * log masks or two engine settings. The constructor's order matters: the widgets are built, the
 * log view becomes the sink, the pages are made and added, the boxes take their current state,
 * defaults are set, then saved settings are loaded, the mode is applied, and the bridge's handlers
 * are connected before Register. The open state lives only in the open/close button's text, which
 * OpenNetwork, OpenSerial and DoClose set and IsOpen reads. Settings are saved when the window
 * closes, and the engine is closed both there and in the destructor.
 */
#include "MainDlg2.h"

#include <arpa/inet.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QSoundEffect>
#include <QSplitter>
#include <QUrl>
#include <QVBoxLayout>

#include "AppShell.h"
#include "CJFPtestDlg.h"
#include "EngineBridge.h"
#include "LogView.h"
#include "NetGageMagerDlg2.h"
#include "SesstionDlg2.h"
#include "TermonitorDlg2.h"
#include "TermonitorSetIdBatDlg.h"
#include "dgramkit/NetAdapters.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"
#include "uartkit/PortNames.h"
#include "uartkit/UartkitEnum.h"

namespace tallydesk {

namespace {

const char* const kCaption = "信息";
const char* const kOpen = "打开";
const char* const kClose = "关闭";
const char* const kIdleText = "退出会话管理切换到其他窗口时，会话模式自动切换到”空闲模式“";

// Writes a UTF-8 copy of the text to the log under `mask`, with kCaption as the caption; the
// temporary byte array lives until Writestr returns.
void Info(uint32_t mask, const QString& text) { CLog::Writestr(1, mask, kCaption, text.toUtf8().constData()); }

void Show(const char* text) { ShowMessageBox(nullptr, text, MB_OK); }

}  // namespace

// Title i goes with pages[i] from the factory; the constructor pairs them by index, so this order
// and MakeDeskPages' order must change together.
const std::array<const char*, 5> kPageTitles = {"会话管理", "网关管理", "终端管理", "批量设置终端编号",
                                                "计分屏批量测试"};

// Each entry is either a log-mask switch (engine kNone, nonzero mask) or one of the two engine
// switches (mask 0); the constructor and OnSwitch dispatch on `engine`. Index i is also the index
// of box i in m_switches.
const std::array<LogSwitch, 9> kLogSwitches = {{
    {"输出心跳包", CLog::LOG_HEART, LogSwitch::kNone},
    {"协议二进制", CLog::LOG_bin, LogSwitch::kNone},
    {"错误二进制", CLog::LOG_binerror, LogSwitch::kNone},
    {"解析TLV", CLog::LOG_TLVPack, LogSwitch::kNone},
    {"保存TLV DB", 0, LogSwitch::kTlvDb},
    {"解析结果", CLog::LOG_NetgateResult, LogSwitch::kNone},
    {"待解析Buf大小", 0, LogSwitch::kPaserBufSize},
    {"更多", CLog::LOG_general, LogSwitch::kNone},
    {"待处理消息个数", CLog::LOG_DoTlvWorkCount, LogSwitch::kNone},
}};

// Example: type 88, year 20, month 1, day 1, serial 5 gives "88-200101-5"; the year is printed as
// stored, with two digits.
QString KeypadText(const TeshDevID_& id) {
    return QString::asprintf("%d-%02d%02d%02d-%d", id.type, id.year, id.month, id.day, id.serial);
}

// The hooks hold raw pointers to the session page, which lives as long as `parent` keeps it as a
// child. The terminal and batch pages are linked to each other before either is placed in the
// sheet.
DeskPages MakeDeskPages(DeskContext& ctx, MainDlg2& window, QWidget* parent) {
    DeskPages p;
    auto* session = new SesstionDlg2(ctx, parent);
    p.pages[0] = session;
    p.setIdleSession = [session] { session->SetIdleSession(); };
    p.lastSessionWasPairing = [session] { return session->LastSessionWasPairing(); };
    // Clicks the first enabled button whose caption is "设置会话"; when none is enabled, nothing
    // happens.
    p.setSession = [session] {
        for (QPushButton* b : session->findChildren<QPushButton*>()) {
            if (b->text() == QStringLiteral("设置会话") && b->isEnabled()) {
                b->click();
                return;
            }
        }
    };
    // With `window` as the context object, Qt drops this connection when the window is destroyed,
    // so the reference captured by the lambda is never used after that.
    QObject::connect(session, &SesstionDlg2::resultShown, &window,
                     [&window](uint32_t serial) { window.PlayKeypadSound(serial); });
    p.pages[1] = new NetGageMagerDlg2(ctx, parent);
    auto* terminal = new TermonitorDlg2(ctx, parent);
    auto* batch = new TermonitorSetIdBatDlg(ctx, parent);
    terminal->SetBatchPage(batch);
    batch->SetTerminalPage(terminal);
    p.pages[2] = terminal;
    p.pages[3] = batch;
    p.pages[4] = new CJFPtestDlg(ctx, parent);
    return p;
}

MainDlg2::MainDlg2(DeskContext& ctx, const PageFactory& factory, QWidget* parent) : QWidget(parent), m_ctx(ctx) {
    setWindowTitle(QStringLiteral("Tallydesk"));
    BuildUi();

    // The log view is the log's sink; "解析结果" is on from the start.
    m_log->AttachToLog();
    m_soundFolder = ExecutableFolder() + QStringLiteral("/syssound");
    // Turned on before the mask is read below, so the "解析结果" box starts checked.
    CLog::AddLogOutMask(CLog::LOG_NetgateResult);

    // The factory receives the sheet as parent; the pages are added in index order, and only after
    // that is the window set as the sheet's listener.
    m_pages = factory(m_ctx, *this, m_sheet);
    for (int i = 0; i < 5; ++i) m_sheet->AddPage(m_pages.pages[i], QString::fromUtf8(kPageTitles[i]));
    m_sheet->SetListener(this);

    // Each box shows the state it toggles (the start-up mask has "错误二进制" on).
    const uint32_t mask = CLog::GetLogOutMask();
    // Each box is checked before its toggled signal is connected, so setting the initial state
    // does not call OnSwitch and does not write back to the engine or the mask.
    for (int i = 0; i < 9; ++i) {
        const LogSwitch& s = kLogSwitches[i];
        bool on = false;
        if (s.engine == LogSwitch::kTlvDb)
            on = m_ctx.engine.Getm_tlvdb() != 0;
        else if (s.engine == LogSwitch::kPaserBufSize)
            on = m_ctx.engine.Getm_printPaserBufSize() != 0;
        else
            on = (mask & s.mask) != 0;
        m_switches[i]->setChecked(on);
        connect(m_switches[i], &QCheckBox::toggled, this, [this, i](bool checked) { OnSwitch(i, checked); });
    }

    // The defaults come first; LoadSettings replaces only the values that were saved.
    m_serverPort->setText(QStringLiteral("6688"));
    m_baud->setText(QStringLiteral("115200"));
    m_gatewayIp->setText(QStringLiteral("192.168.0.200"));
    m_gatewayPort->setText(QStringLiteral("27754"));
    m_mode->addItem(QStringLiteral("串口"));
    m_mode->addItem(QStringLiteral("网络"));
    // LoadSettings sets the mode before the currentIndexChanged connection exists, so ApplyMode is
    // called explicitly once, here.
    LoadSettings();
    ApplyMode();
    connect(m_mode, &QComboBox::currentIndexChanged, this, [this](int) { ApplyMode(); });

    EngineBridge& bridge = m_ctx.bridge;
    connect(&bridge, &EngineBridge::engineError, this, &MainDlg2::OnEngineError);
    connect(&bridge, &EngineBridge::display, this, &MainDlg2::OnDisplay);
    connect(&bridge, &EngineBridge::ack, this, &MainDlg2::OnAck);
    // Register is called only after the three handlers are connected.
    bridge.Register();
}

// The engine is closed here as well, so it is closed even when the window is destroyed without a
// close event.
MainDlg2::~MainDlg2() { m_ctx.engine.Close(); }

void MainDlg2::BuildUi() {
    auto* root = new QVBoxLayout(this);
    auto* menus = new QMenuBar(this);
    QMenu* help = menus->addMenu(QStringLiteral("帮助(&H)"));
    help->addAction(QStringLiteral("关于 Tallydesk(&A)..."), this, [this] { ShowAbout(); });
    root->setMenuBar(menus);

    auto* panel = new QGroupBox(this);
    auto* grid = new QGridLayout(panel);
    m_mode = new QComboBox(panel);
    m_label1 = new QLabel(panel);
    m_ports = new QComboBox(panel);
    m_ports->setMinimumContentsLength(24);
    m_adapters = new QComboBox(panel);
    m_adapters->setMinimumContentsLength(24);
    m_label2 = new QLabel(panel);
    m_baud = new QLineEdit(panel);
    m_serverPort = new QLineEdit(panel);
    m_gatewayIp = new QLineEdit(panel);
    m_gatewayPort = new QLineEdit(panel);
    m_openClose = new QPushButton(QString::fromUtf8(kOpen), panel);
    m_openClose->setToolTip(QStringLiteral("Ctrl+O"));
    grid->addWidget(new QLabel(QStringLiteral("模式"), panel), 0, 0);
    grid->addWidget(m_mode, 0, 1);
    grid->addWidget(m_label1, 0, 2);
    grid->addWidget(m_ports, 0, 3);
    // The port and adapter lists share cell (0,3), and baud and server port share (0,5); ApplyMode
    // shows one widget of each pair.
    grid->addWidget(m_adapters, 0, 3);
    grid->addWidget(m_label2, 0, 4);
    grid->addWidget(m_baud, 0, 5);
    grid->addWidget(m_serverPort, 0, 5);
    grid->addWidget(new QLabel(QStringLiteral("网关IP"), panel), 0, 6);
    grid->addWidget(m_gatewayIp, 0, 7);
    grid->addWidget(new QLabel(QStringLiteral("网关端口"), panel), 0, 8);
    grid->addWidget(m_gatewayPort, 0, 9);
    grid->addWidget(m_openClose, 0, 10);
    grid->setColumnStretch(3, 1);
    root->addWidget(panel);
    connect(m_openClose, &QPushButton::clicked, this, [this] { OnOpenClose(); });

    auto* split = new QSplitter(Qt::Vertical, this);
    // The tab sheet and the log share a vertical splitter that gives them 3 and 1 parts of the
    // height.
    m_sheet = new CTabCtrlSheet(split);
    split->addWidget(m_sheet);
    auto* logBox = new QWidget(split);
    auto* logLayout = new QVBoxLayout(logBox);
    logLayout->setContentsMargins(0, 0, 0, 0);
    auto* switches = new QHBoxLayout();
    for (int i = 0; i < 9; ++i) {
        m_switches[i] = new QCheckBox(QString::fromUtf8(kLogSwitches[i].text), logBox);
        switches->addWidget(m_switches[i]);
    }
    switches->addStretch(1);
    m_clearLog = new QPushButton(QStringLiteral("清空日志"), logBox);
    switches->addWidget(m_clearLog);
    logLayout->addLayout(switches);
    m_log = new LogView(logBox);
    logLayout->addWidget(m_log);
    split->addWidget(logBox);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    root->addWidget(split, 1);
    connect(m_clearLog, &QPushButton::clicked, m_log, &LogView::ClearLog);

    // Ctrl+O does the same as the open/close button.
    m_openShortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+O")), this);
    connect(m_openShortcut, &QShortcut::activated, this, [this] { OnOpenClose(); });
    m_sessionShortcut = new QShortcut(QKeySequence(QStringLiteral("F5")), this);
    // F5 does nothing when the factory gave no set-session hook; otherwise it shows the session
    // page first and then presses its set-session button.
    connect(m_sessionShortcut, &QShortcut::activated, this, [this] {
        if (!m_pages.setSession) return;
        m_sheet->setCurrentIndex(0);
        m_pages.setSession();
    });
    resize(1100, 760);
}

// ApplyMode runs through the currentIndexChanged connection; setting the index that is already
// current emits nothing.
void MainDlg2::SetMode(int mode) { m_mode->setCurrentIndex(mode); }

// Index 1 is network mode and any other index is serial. Each list is filled on the first call
// that shows it while it is empty. The gateway IP can be edited only in network mode, and the
// gateway port field is disabled in both modes.
void MainDlg2::ApplyMode() {
    const bool network = m_mode->currentIndex() == 1;
    m_label1->setText(network ? QStringLiteral("服务器网卡") : QStringLiteral("网关串口"));
    m_label2->setText(network ? QStringLiteral("服务器端口") : QStringLiteral("波特率"));
    m_ports->setVisible(!network);
    m_baud->setVisible(!network);
    m_adapters->setVisible(network);
    m_serverPort->setVisible(network);
    m_gatewayIp->setEnabled(network);
    m_gatewayPort->setEnabled(false);
    if (network && m_adapters->count() == 0) FillAdapters();
    if (!network && m_ports->count() == 0) FillPorts();
}

void MainDlg2::FillAdapters() {
    NetAdapters adapters;
    for (NetAdapterInfo* a = adapters.GetNetAdapterList(); a != nullptr; a = a->next) {
        // Each adapter's address is kept as the item data; this is what OpenNetwork passes to
        // OpenUdp and what SaveSettings stores.
        m_adapters->addItem(QString::asprintf("%s(%s)", a->description, a->ipAddress), QVariant(a->address));
    }
    // The saved adapter is selected only when its address is still in the list; otherwise the
    // selection stays where the combo put it.
    const QVariant saved = QSettings().value(QStringLiteral("connection/adapter"));
    const int at = saved.isValid() ? m_adapters->findData(saved) : -1;
    if (at >= 0) m_adapters->setCurrentIndex(at);
}

void MainDlg2::FillPorts() {
    // The ports the engine can open: the machine's, and those the engine's
    // configuration names (section SERIAL).
    uartkit::EnumRoots roots;
    roots.ini = m_ctx.engine.GetIniPath();
    // With no configuration path, the machine's own ports are listed; otherwise the roots that
    // carry the path are used.
    UartkitEnumList* list = roots.ini.empty() ? EnumUartkit() : uartkit::EnumUartkitAt(roots);
    const int count = GetSearialComCount(list);
    for (int i = 0; i < count; ++i) {
        UartkitPortInfo info{};
        // Only ports whose information call returns 1 are listed, with the port number as the item
        // data.
        if (GetComPortInfo(list, i, &info) == 1) m_ports->addItem(QString::fromUtf8(info.name), QVariant(info.port));
    }
    CloseEnum(list);
    // When no port is listed, the baud text is left as it is and there is no selection, so
    // OpenSerial does nothing.
    if (m_ports->count() == 0) return;
    const QVariant saved = QSettings().value(QStringLiteral("connection/serialPort"));
    const int at = saved.isValid() ? m_ports->findData(saved) : -1;
    m_ports->setCurrentIndex(at >= 0 ? at : 0);
    m_baud->setText(QStringLiteral("115200"));
}

// The button caption is the only open state, so kOpen and kClose must stay distinct, and every
// path that opens or closes must set the caption.
bool MainDlg2::IsOpen() const { return m_openClose->text() != QString::fromUtf8(kOpen); }

void MainDlg2::OnOpenClose() {
    if (IsOpen()) {
        DoClose();
        return;
    }
    if (m_mode->currentIndex() == 1)
        OpenNetwork();
    else
        OpenSerial();
}

void MainDlg2::OpenNetwork() {
    // Adapter value 0 is used when the list has no selection.
    const uint32_t adapter = m_adapters->currentIndex() >= 0 ? m_adapters->currentData().toUInt() : 0;
    bool ok = false;
    const int serverPort = m_serverPort->text().trimmed().toInt(&ok);
    // The port must parse as an integer from 1 to 65535; for example, "abc", "0" and "70000" are
    // refused.
    if (!ok || serverPort <= 0 || serverPort > 65535) {
        Show("请输入服务器端口");
        return;
    }
    // Only a dotted IPv4 address is taken: any other text would otherwise
    // become 255.255.255.255 and send to every host of the network.
    in_addr gateway{};
    if (inet_pton(AF_INET, m_gatewayIp->text().trimmed().toLatin1().constData(), &gateway) != 1 ||
        gateway.s_addr == 0) {
        Show("请输入网关IP");
        return;
    }
    const int gatewayPort = m_gatewayPort->text().trimmed().toInt(&ok);
    if (!ok || gatewayPort <= 0 || gatewayPort > 65535) {
        Show("请输入网关端口");
        return;
    }
    m_ctx.engine.SetSndToAddr(gateway.s_addr, gatewayPort);
    // OpenUdp returns nonzero on success. Only on success does the button switch to kClose and the
    // engine switches get reapplied.
    if (m_ctx.engine.OpenUdp(adapter, serverPort) != 0) {
        m_openClose->setText(QString::fromUtf8(kClose));
        ApplyEngineSwitches();
        Info(CLog::LOG_general, QStringLiteral("打开设备成功!"));
    } else {
        Info(CLog::LOG_general, QStringLiteral("打开设备失败!"));
        Show("打开设备失败!");
    }
}

void MainDlg2::OpenSerial() {
    // Does nothing, with no message, when no serial port is selected.
    if (m_ports->currentIndex() < 0) return;
    const int port = m_ports->currentData().toInt();
    // Clears any gateway address left over from network mode before the serial open.
    m_ctx.engine.SetSndToAddr(0, 0);
    if (m_ctx.engine.OpenComs(port, m_baud->text().trimmed().toInt()) != 0) {
        m_openClose->setText(QString::fromUtf8(kClose));
        ApplyEngineSwitches();
        Info(CLog::LOG_general, QStringLiteral("打开设备成功!"));
        // After a serial open, and only then, the session page is also put into its idle session.
        if (m_pages.setIdleSession) m_pages.setIdleSession();
    } else {
        Info(CLog::LOG_general, QStringLiteral("打开设备失败!"));
        Show("打开设备失败!");
    }
}

// Closes the engine, resets the caption so that IsOpen turns false, and logs the disconnect.
void MainDlg2::DoClose() {
    m_ctx.engine.Close();
    m_openClose->setText(QString::fromUtf8(kOpen));
    Info(CLog::LOG_general, QStringLiteral("设备已断开!"));
}

// The error is logged and shown, and the connection is then closed if it is open.
void MainDlg2::OnEngineError(const ErrorEvent& e) {
    const QString text = QStringLiteral("错误码=%1,\r\n%2").arg(e.code).arg(e.text);
    Info(CLog::LOG_general, text);
    ShowMessageBox(nullptr, text.toUtf8().constData(), MB_OK);
    if (IsOpen()) DoClose();
}

// StatusCode 0 is logged as a successful display for the keypad; any other value is logged as a
// failure.
void MainDlg2::OnDisplay(const DisplayEvent& e) {
    const QString keypad = KeypadText(e.keypad);
    Info(CLog::LOG_NetgateResult, e.reply.StatusCode == 0 ? QStringLiteral("设置终端[%1],显示成功\r\n").arg(keypad)
                                                          : QStringLiteral("设置终端[%1],显示失败\r\n").arg(keypad));
}

void MainDlg2::OnAck(const AckEvent& e) {
    if (e.reply.ResCmd != 0x21) return;  // the keypad power-off reply is the gateway page's
    Info(CLog::LOG_NetgateResult, e.reply.StatusCode == 0
                                      ? QStringLiteral("设置控制信息回应成功!")
                                      : QStringLiteral("设置控制信息回应失败!错误码 = %1").arg(e.reply.StatusCode));
}

// An engine switch is written as 1 or 0; a log switch adds its mask bits to the log's output mask
// or removes them.
void MainDlg2::OnSwitch(int index, bool checked) {
    const LogSwitch& s = kLogSwitches[index];
    switch (s.engine) {
        case LogSwitch::kTlvDb: m_ctx.engine.Setm_tlvdb(checked ? 1 : 0); break;
        case LogSwitch::kPaserBufSize: m_ctx.engine.Setm_printPaserBufSize(checked ? 1 : 0); break;
        case LogSwitch::kNone:
            if (checked)
                CLog::AddLogOutMask(static_cast<CLog::LogMask>(s.mask));
            else
                CLog::DelLogOutMask(static_cast<CLog::LogMask>(s.mask));
            break;
    }
}

// Opening reads the engine's configuration again, which resets its two
// switches: the boxes say what the operator chose, so they win.
void MainDlg2::ApplyEngineSwitches() {
    // Only the two engine entries are replayed, with each box's current state.
    for (int i = 0; i < 9; ++i) {
        if (kLogSwitches[i].engine != LogSwitch::kNone) OnSwitch(i, m_switches[i]->isChecked());
    }
}

// Acts only when the user leaves page 0 for another page: 0→2 logs kIdleText and sets the idle
// session, while 2→0 and 1→3 do nothing. It is also skipped when the last session set was pairing.
void MainDlg2::OnTabPageChanged(CTabCtrlSheet*, int oldIndex, int newIndex) {
    if (oldIndex != 0 || newIndex <= 0) return;
    if (m_pages.lastSessionWasPairing && m_pages.lastSessionWasPairing()) return;
    Info(CLog::LOG_NetgateResult, QString::fromUtf8(kIdleText));
    if (m_pages.setIdleSession) m_pages.setIdleSession();
}

// At least four digits: serial 7 gives "<folder>/0007.wav", and serial 12345 gives
// "<folder>/12345.wav".
QString MainDlg2::SoundFile(uint32_t keypadSerial) const {
    return m_soundFolder + QString::asprintf("/%04u.wav", keypadSerial);
}

bool MainDlg2::PlayKeypadSound(uint32_t keypadSerial) {
    const QString file = SoundFile(keypadSerial);
    if (!QFile::exists(file)) return false;
    // One effect object is created on first use and then reused; stopping it before the new source
    // is set cuts off any sound still playing.
    if (m_sound == nullptr) m_sound = new QSoundEffect(this);
    m_sound->stop();
    m_sound->setSource(QUrl::fromLocalFile(file));
    m_sound->play();
    return true;
}

QWidget* MainDlg2::ShowAbout() {
    auto* box = new QDialog(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("关于 Tallydesk"));
    auto* layout = new QVBoxLayout(box);
    layout->addWidget(new QLabel(QStringLiteral("Tallydesk，1.0 版"), box));
    auto* ok = new QPushButton(QStringLiteral("确定"), box);
    connect(ok, &QPushButton::clicked, box, &QDialog::accept);
    layout->addWidget(ok);
    box->show();
    return box;
}

// A stored size is applied only if it is valid; any mode other than 1 becomes 0; each text field
// is replaced only when its key exists. Port and adapter choices are read later, by FillPorts and
// FillAdapters.
void MainDlg2::LoadSettings() {
    QSettings s;
    const QSize size = s.value(QStringLiteral("window/size")).toSize();
    if (size.isValid()) resize(size);
    const int mode = s.value(QStringLiteral("connection/mode"), 0).toInt();
    m_mode->setCurrentIndex(mode == 1 ? 1 : 0);
    if (s.contains(QStringLiteral("connection/serverPort")))
        m_serverPort->setText(s.value(QStringLiteral("connection/serverPort")).toString());
    if (s.contains(QStringLiteral("connection/gatewayIp")))
        m_gatewayIp->setText(s.value(QStringLiteral("connection/gatewayIp")).toString());
    if (s.contains(QStringLiteral("connection/baud")))
        m_baud->setText(s.value(QStringLiteral("connection/baud")).toString());
}

void MainDlg2::SaveSettings() {
    QSettings s;
    s.setValue(QStringLiteral("window/size"), size());
    s.setValue(QStringLiteral("connection/mode"), m_mode->currentIndex());
    // Port and adapter are stored only when something is selected, so an empty list keeps the
    // choice saved earlier.
    if (m_ports->currentIndex() >= 0) s.setValue(QStringLiteral("connection/serialPort"), m_ports->currentData());
    if (m_adapters->currentIndex() >= 0) s.setValue(QStringLiteral("connection/adapter"), m_adapters->currentData());
    s.setValue(QStringLiteral("connection/serverPort"), m_serverPort->text());
    s.setValue(QStringLiteral("connection/gatewayIp"), m_gatewayIp->text());
    s.setValue(QStringLiteral("connection/baud"), m_baud->text());
}

void MainDlg2::closeEvent(QCloseEvent* event) {
    // Settings are saved before the close. An open connection goes through DoClose, which logs the
    // disconnect; otherwise the engine is closed directly.
    SaveSettings();
    if (IsOpen())
        DoClose();
    else
        m_ctx.engine.Close();
    QWidget::closeEvent(event);
}

}  // namespace tallydesk
