#include "CTabCtrlSheet.h"

namespace tallydesk {

CTabCtrlSheet::CTabCtrlSheet(QWidget* parent) : QTabWidget(parent) {
    connect(this, &QTabWidget::currentChanged, this, &CTabCtrlSheet::OnCurrentChanged);
}

void CTabCtrlSheet::AddPage(QWidget* page, const QString& title) {
    // Adding the first page makes it current (index 0, already recorded).
    addTab(page, title);
}

void CTabCtrlSheet::OnCurrentChanged(int index) {
    if (index < 0 || index >= count() || index == m_visible) return;
    const int old = m_visible;
    m_visible = index;
    if (m_listener != nullptr) m_listener->OnTabPageChanged(this, old, index);
}

}  // namespace tallydesk
