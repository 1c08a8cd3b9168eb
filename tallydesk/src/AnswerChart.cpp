/*
 * Keeps the option counts set by SetCounts and repaints them as bars scaled against the largest
 * count, each bar centred in an equal slot with its count above and its Label below.
 */
#include "AnswerChart.h"

#include <QPainter>
#include <algorithm>

namespace tallydesk {

AnswerChart::AnswerChart(QWidget* parent) : QWidget(parent) { setMinimumHeight(120); }

void AnswerChart::SetCounts(std::vector<int> counts, bool letters) {
    m_counts = std::move(counts);
    m_letters = letters;
    update();
}

QString AnswerChart::Label(int option) const {
    // Letters are used only for options 1 to 26: option 3 gives "C", while option 0 or 27 falls
    // back to its number.
    if (m_letters && option >= 1 && option <= 26) return QString(QChar('A' + option - 1));
    return QString::number(option);
}

void AnswerChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    if (m_counts.empty()) return;
    const int n = static_cast<int>(m_counts.size());
    // At least 1, so an all-zero chart draws zero-height bars instead of dividing by zero.
    const int most = std::max(1, *std::max_element(m_counts.begin(), m_counts.end()));
    const int text = fontMetrics().height();
    const int top = text + 4;
    const int bottom = height() - text - 4;
    // A width of 320 with 4 options gives slot 80, bar width 48 and an offset of 16 pixels inside
    // each slot.
    const int slot = std::max(1, width() / n);
    const int barWidth = std::max(2, slot * 3 / 5);
    for (int i = 0; i < n; ++i) {
        const int x = i * slot + (slot - barWidth) / 2;
        // Heights are proportional: count 5 against a largest count of 10, over 100 pixels between
        // top and bottom, gives 50.
        const int h = (bottom - top) * m_counts[static_cast<size_t>(i)] / most;
        p.fillRect(x, bottom - h, barWidth, h, QColor(0x3a, 0x7b, 0xd5));
        p.setPen(palette().text().color());
        p.drawText(QRect(i * slot, bottom - h - text - 2, slot, text), Qt::AlignCenter,
                   QString::number(m_counts[static_cast<size_t>(i)]));
        p.drawText(QRect(i * slot, bottom + 2, slot, text), Qt::AlignCenter, Label(i + 1));
    }
}

}  // namespace tallydesk
