#include "LogView.h"

#include <QFontDatabase>
#include <QMetaObject>
#include <QScrollBar>
#include <mutex>

#include "iportlink/Log.h"

namespace tallydesk {

namespace {

// The view the sink feeds, guarded: the sink may run on any thread while the
// view goes away on the user-interface thread.
std::mutex g_viewLock;
LogView* g_view = nullptr;

void Sink(void*, const char* text, int length) {
    if (text == nullptr || length <= 0) return;
    QString copy = QString::fromUtf8(text, length);
    std::lock_guard<std::mutex> lock(g_viewLock);
    if (g_view == nullptr) return;
    LogView* view = g_view;
    // Queued even on the view's own thread: a record written while the view
    // is being changed is shown after the change.
    QMetaObject::invokeMethod(
        view, [view, copy = std::move(copy)]() { view->AppendRecord(copy); }, Qt::QueuedConnection);
}

}  // namespace

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setMaximumBlockCount(kMaxLines);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

LogView::~LogView() {
    std::lock_guard<std::mutex> lock(g_viewLock);
    if (g_view == this) {
        g_view = nullptr;
        CLog::SetLogOut(nullptr, nullptr);
    }
}

void LogView::AttachToLog() {
    {
        std::lock_guard<std::mutex> lock(g_viewLock);
        g_view = this;
    }
    CLog::SetLogOut(nullptr, &Sink);
}

void LogView::AppendRecord(const QString& text) {
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    while (lines.endsWith(QLatin1Char('\n'))) lines.chop(1);
    appendPlainText(lines);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void LogView::ClearLog() { clear(); }

}  // namespace tallydesk
