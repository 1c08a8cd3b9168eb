/*
 * Turns typed keypad identifier fields into a TeshDevID_ and back into text, builds the log texts
 * of hardware-info, LED and link-test replies, keeps running link-test statistics, and runs keypad
 * requests on a worker thread. KeypadSender::Post queues a job under m_mu and wakes the worker.
 * Run takes jobs one at a time, calls each request with the lock released, lowers m_pending and
 * queues the done callback to the receiver's thread. The destructor stops the worker once its
 * current request ends.
 */
#include "TerminalCommon.h"

#include <pthread.h>

#include <QDate>
#include <QMetaObject>
#include <cstring>

namespace tallydesk {

namespace {

// A whole decimal number, sign allowed, nothing else around it.
bool WholeNumber(const QString& text, long long* out) {
    // Surrounding whitespace is trimmed first. Empty, non-numeric or out-of-range text makes
    // toLongLong fail and leaves out untouched.
    bool ok = false;
    const long long v = text.trimmed().toLongLong(&ok, 10);
    if (!ok) return false;
    *out = v;
    return true;
}

QString Fixed(const char* bytes, int size) {
    // Stops at the first NUL or at size, so a fixed field that fills its array without a
    // terminator is still read within bounds.
    int n = 0;
    while (n < size && bytes[n] != 0) ++n;
    return QString::fromUtf8(bytes, n);
}

}  // namespace

int ParseKeypadId(const QString& type, const QString& date, const QString& serial, TeshDevID_* out) {
    long long t = 0;
    // The fields are checked in order and out is written only after all three pass, so the number
    // of the first bad field is what comes back.
    if (!WholeNumber(type, &t) || (t != 88 && t != 255)) return 1;
    const QString d = date.trimmed();
    if (d.size() != 8) return 2;
    for (const QChar c : d)
        if (c < u'0' || c > u'9') return 2;
    const int year = d.left(4).toInt();
    const int month = d.mid(4, 2).toInt();
    const int day = d.mid(6, 2).toInt();
    // Rejects impossible days such as February 30, or February 29 of a non-leap year, with 2.
    if (!QDate::isValid(year, month, day)) return 2;
    long long s = 0;
    if (!WholeNumber(serial, &s) || s < 0 || s > 65535) return 3;
    out->type = static_cast<uint8_t>(t);
    out->year = static_cast<uint8_t>(year % 100);
    out->month = static_cast<uint8_t>(month);
    out->day = static_cast<uint8_t>(day);
    out->serial = static_cast<uint16_t>(s);
    return 0;
}

QString FormatKeypadId(const TeshDevID_& id) {
    // For example, type 88, year 5, month 3, day 7 and serial 12 give "88-050307-12".
    return QString::asprintf("%d-%02d%02d%02d-%d", id.type, id.year, id.month, id.day, id.serial);
}

QString FormatKeypadIdDec(const TeshDevID_& id) {
    std::string s;
    TeshDevID_formatstr_DEC(&id, s);
    QString q = QString::fromStdString(s).trimmed();
    // Trimming removes the line end, and then the six-character "DevID:" prefix is cut if present.
    if (q.startsWith(QStringLiteral("DevID:"))) q.remove(0, 6);
    return q;
}

QString ReplyStatusText(int status) {
    switch (status) {
        case 0: return QStringLiteral("成功");
        case 1: return QStringLiteral("系统忙");
        case 2: return QStringLiteral("设备未注册");
        case 3: return QStringLiteral("设备忙");
        case 4: return QStringLiteral("参数错误");
        case 5: return QStringLiteral("会话不存在");
        default: return QStringLiteral("未知");
    }
}

bool ParsePowerOffTime(const QString& text, uint8_t* out) {
    if (text.trimmed() == QStringLiteral("不自动关机")) {
        *out = 255;
        return true;
    }
    long long v = 0;
    if (!WholeNumber(text, &v)) return false;
    *out = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    return true;
}

std::string Utf8Field(const QString& text, int maxBytes) {
    std::string s = text.toStdString();
    if (static_cast<int>(s.size()) <= maxBytes) return s;
    // s[cut] is the first byte to be dropped; when it is a continuation byte, the whole character
    // it belongs to is dropped. With maxBytes 12, "a" followed by four three-byte characters (13
    // bytes) has continuations at s[12] and s[11], so the cut lands at 10 and keeps "a" plus three
    // characters.
    size_t cut = static_cast<size_t>(maxBytes);
    // Step back over continuation bytes to the start of the cut character.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    return s;
}

QString DevHardwareInfoText(const DevHardwareInfoEvent& e) {
    const GetDevHardwareInfoBPRExtendData_& i = e.info;
    QString t = QStringLiteral("获取终端硬件信息:-----------------------------------------\r\n");
    t += QStringLiteral("终端ID:%1\r\n").arg(FormatKeypadIdDec(i.DevID));
    t += QStringLiteral("系统特征代码:") + Fixed(i.FeatureCode, sizeof i.FeatureCode) + QStringLiteral("\r\n");
    t += QStringLiteral("空闲自动关机时间:%1\r\n").arg(i.PowOffTime);
    t += QStringLiteral("设备名称:") + Fixed(i.DevName, sizeof i.DevName);
    t +=
        QString::asprintf("设备嵌入式软件版本:%d.%d.%d.%d\r\n", i.Version[0], i.Version[1], i.Version[2], i.Version[3]);
    t += QString(55, u'-') + QStringLiteral("\r\n");
    return t;
}

QString SetDevHardwareInfoText(const SetDevHardwareInfoEvent& e) {
    const SetDevHardwareInfoExtendData_& i = e.info;
    QString t = QStringLiteral("设置终端硬件信息结果-------------------------------\r\n");
    t += QStringLiteral("状态：%1\r\n").arg(ReplyStatusText(e.reply.StatusCode));
    t += QStringLiteral("终端IDSN：%1\r\n").arg(FormatKeypadIdDec(i.DevID));
    t += QStringLiteral("系统特征代码:%1\r\n").arg(Fixed(i.FeatureCode, sizeof i.FeatureCode));
    t += QStringLiteral("空闲自动关机时间：%1\r\n").arg(i.PowOffTime);
    t += QStringLiteral("设备名称：%1\r\n").arg(Fixed(i.DevName, sizeof i.DevName));
    t +=
        QString::asprintf("设备嵌入式软件版本:%d.%d.%d.%d\r\n", i.Version[0], i.Version[1], i.Version[2], i.Version[3]);
    t += QString(52, u'-') + QStringLiteral("\r\n");
    return t;
}

QString LedReplyText(const LedEvent& e) {
    return QStringLiteral("设置终端%1:LED指示%2=%3\r\n")
        .arg(FormatKeypadIdDec(e.keypad))
        .arg(e.reply.StatusCode)
        .arg(ReplyStatusText(e.reply.StatusCode));
}

// Assigning a default-constructed object also empties the per-keypad map.
void LinkStats::Reset() { *this = LinkStats(); }

int LinkStats::AddReply(uint16_t serial, uint8_t devSignal, uint8_t gatewaySignal) {
    ++m_replies;
    m_devSum += devSignal;
    m_gatewaySum += gatewaySignal;
    // operator[] inserts 0 on a keypad's first reply, so that first reply returns 1.
    return ++m_perKeypad[serial];
}

int LinkStats::RepliesFrom(uint16_t serial) const {
    const auto it = m_perKeypad.find(serial);
    return it == m_perKeypad.end() ? 0 : it->second;
}

QString LinkTestReplyText(const LinkTestBPRBody_& b, int fromKeypad, const LinkStats& stats) {
    QString t = QStringLiteral("终端信号测试:---------------------------------------\r\n");
    t += QString::asprintf("终端ID：%X-%X%X%X-%x\r\n", b.DevID.type, b.DevID.year, b.DevID.month, b.DevID.day,
                           b.DevID.serial);
    t += QString::asprintf("发送次数：%d\r\n", b.TestCount);
    t += QString::asprintf("接收次数：%d\r\n", fromKeypad);
    t += QString::asprintf("网关接收信号强度：%d\r\n", b.DevSignal);
    t += QString::asprintf("终端接收信号强度：%d\r\n", b.GatewaySignal);
    t += QString::asprintf("网关信号平均值：%0.2f\r\n", stats.DevSignalAverage());
    t += QString::asprintf("终端信号平均值：%0.2f", stats.GatewaySignalAverage());
    return t;
}

// m_thread is the last member declared, so the worker starts only after the mutex, condition
// variable and queue it uses have been constructed.
KeypadSender::KeypadSender() : m_thread([this] { Run(); }) {}

KeypadSender::~KeypadSender() {
    {
        // Waiting jobs are dropped under the lock and never run. A request already running
        // finishes before the worker sees m_stop, and join waits for it.
        std::lock_guard<std::mutex> lock(m_mu);
        m_stop = true;
        m_jobs.clear();
    }
    m_cv.notify_all();
    m_thread.join();
}

void KeypadSender::Post(QObject* receiver, std::function<unsigned short()> request,
                        std::function<void(unsigned short)> done) {
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_jobs.push_back({receiver, std::move(request), std::move(done)});
        // Raised here and lowered only after the request has run, so Pending includes the request
        // in progress.
        ++m_pending;
    }
    m_cv.notify_one();
}

int KeypadSender::Pending() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_pending;
}

void KeypadSender::Run() {
    pthread_setname_np(pthread_self(), "desk-keypad");
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mu);
            m_cv.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            // m_stop is checked before the queue, so the worker exits even when jobs remain.
            if (m_stop) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Called with the lock released, so Post and Pending do not wait out the engine's retries.
        const unsigned short seq = job.request();
        {
            std::lock_guard<std::mutex> lock(m_mu);
            --m_pending;
        }
        // The receiver outlives this thread (its sender is one of its
        // members), so the call can be queued to it; Qt drops the call if the
        // receiver is destroyed before the event is delivered.
        if (job.done) {
            QMetaObject::invokeMethod(
                job.receiver, [done = std::move(job.done), seq] { done(seq); }, Qt::QueuedConnection);
        }
    }
}

}  // namespace tallydesk
