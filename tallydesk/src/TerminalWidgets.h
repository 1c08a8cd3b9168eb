#pragma once

// Widgets the terminal, batch-numbering and score-display pages build alike.

#include <QString>

class QGridLayout;
class QLineEdit;
class QPushButton;
class QWidget;

namespace tallydesk {

// A line edit named `name` (tests find it by that) holding `text`.
QLineEdit* NamedEdit(QWidget* parent, const char* name, const QString& text, bool readOnly = false);
// A push button named `name`.
QPushButton* NamedButton(QWidget* parent, const char* name, const QString& text);

// The start and end identifiers of a batch page: rows 0 and 1 of `grid`, a
// label and three fields each (type, date, serial). The end's type and date
// are read-only and follow the start's.
struct IdRangeFields {
    QLineEdit* startType;
    QLineEdit* startDate;
    QLineEdit* startSerial;
    QLineEdit* endType;
    QLineEdit* endDate;
    QLineEdit* endSerial;
};
IdRangeFields AddIdRangeRows(QWidget* parent, QGridLayout* grid, const QString& startLabel, const QString& endLabel);

// "开始" (btnStart) and "停止" (btnStop) in row `row` of `grid`, columns 1 and 2.
struct StartStopButtons {
    QPushButton* start;
    QPushButton* stop;
};
StartStopButtons AddStartStopButtons(QWidget* parent, QGridLayout* grid, int row);

}  // namespace tallydesk
