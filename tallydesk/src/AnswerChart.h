#pragma once

// A bar chart of answers per option, painted with QPainter: one bar per
// option with its count above it and its label (1 2 3 ... or A B C ...)
// below.

#include <QWidget>
#include <vector>

namespace tallydesk {

class AnswerChart : public QWidget {
    Q_OBJECT
public:
    explicit AnswerChart(QWidget* parent = nullptr);
    void SetCounts(std::vector<int> counts, bool letters);
    const std::vector<int>& Counts() const { return m_counts; }
    // "1", "2", ... or "A", "B", ...
    QString Label(int option) const;
    QSize sizeHint() const override { return {320, 160}; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    std::vector<int> m_counts;
    bool m_letters = false;
};

}  // namespace tallydesk
