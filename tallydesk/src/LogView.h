#pragma once

// The log view of the main window: what the log hands its sink, appended on
// the user-interface thread. The sink runs on whichever thread writes a
// record; it copies the text and queues the append onto the view's thread.
//
// The view holds at most kMaxLines lines (the oldest go first); the whole log
// stays in the log file.

#include <QPlainTextEdit>

namespace tallydesk {

class LogView : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 5000;

    explicit LogView(QWidget* parent = nullptr);
    // Stops the sink from reaching this view (a record being handed over on
    // another thread finishes first).
    ~LogView() override;

    // Points the log's sink at this view (one view at a time).
    void AttachToLog();
    // Appends one record (its line breaks, CR LF or LF, become lines) and
    // scrolls to the last line.
    void AppendRecord(const QString& text);
    // "清空日志".
    void ClearLog();
};

}  // namespace tallydesk
