#pragma once

// The five-page sheet of the main window: a tab widget that remembers the
// visible page and tells one listener, after the visible page changed, which
// page was left and which one is shown.

#include <QTabWidget>

namespace tallydesk {

class CTabCtrlSheet;

class TabCtrlSheetEvent {
public:
    virtual void OnTabPageChanged(CTabCtrlSheet* sheet, int oldIndex, int newIndex) = 0;

protected:
    ~TabCtrlSheetEvent() = default;
};

class CTabCtrlSheet : public QTabWidget {
    Q_OBJECT
public:
    explicit CTabCtrlSheet(QWidget* parent = nullptr);

    // Appends a page with its tab title; the first page added is shown.
    void AddPage(QWidget* page, const QString& title);
    void SetListener(TabCtrlSheetEvent* listener) { m_listener = listener; }
    int VisibleIndex() const { return m_visible; }
    int PageCount() const { return count(); }
    QWidget* Page(int index) const { return widget(index); }

private:
    void OnCurrentChanged(int index);

    int m_visible = 0;
    TabCtrlSheetEvent* m_listener = nullptr;
};

}  // namespace tallydesk
