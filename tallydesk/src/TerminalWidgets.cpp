/*
 * Creates the shared widgets of the terminal pages: named line edits and buttons, a two-row keypad
 * identifier range and a start/stop button pair. Each is placed in the caller's grid, parented to
 * parent, and returned as pointers.
 */
#include "TerminalWidgets.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace tallydesk {

QLineEdit* NamedEdit(QWidget* parent, const char* name, const QString& text, bool readOnly) {
    auto* e = new QLineEdit(text, parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setReadOnly(readOnly);
    return e;
}

QPushButton* NamedButton(QWidget* parent, const char* name, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

IdRangeFields AddIdRangeRows(QWidget* parent, QGridLayout* grid, const QString& startLabel, const QString& endLabel) {
    IdRangeFields f;
    f.startType = NamedEdit(parent, "startType", QStringLiteral("88"));
    f.startDate = NamedEdit(parent, "startDate", QStringLiteral("20200101"));
    f.startSerial = NamedEdit(parent, "startSerial", QStringLiteral("1"));
    // The end type and date are read-only and follow the start fields through textChanged, so a
    // range can differ only in serial. The end serial stays editable.
    f.endType = NamedEdit(parent, "endType", QStringLiteral("88"), true);
    f.endDate = NamedEdit(parent, "endDate", QStringLiteral("20200101"), true);
    f.endSerial = NamedEdit(parent, "endSerial", QStringLiteral("1"));
    QObject::connect(f.startType, &QLineEdit::textChanged, f.endType, &QLineEdit::setText);
    QObject::connect(f.startDate, &QLineEdit::textChanged, f.endDate, &QLineEdit::setText);

    grid->addWidget(new QLabel(startLabel, parent), 0, 0);
    grid->addWidget(f.startType, 0, 1);
    grid->addWidget(f.startDate, 0, 2);
    grid->addWidget(f.startSerial, 0, 3);
    grid->addWidget(new QLabel(endLabel, parent), 1, 0);
    grid->addWidget(f.endType, 1, 1);
    grid->addWidget(f.endDate, 1, 2);
    grid->addWidget(f.endSerial, 1, 3);
    return f;
}

StartStopButtons AddStartStopButtons(QWidget* parent, QGridLayout* grid, int row) {
    StartStopButtons b{NamedButton(parent, "btnStart", QStringLiteral("开始")),
                       NamedButton(parent, "btnStop", QStringLiteral("停止"))};
    // The buttons take columns 1 and 2 of the given row, leaving column 0 empty.
    grid->addWidget(b.start, row, 1);
    grid->addWidget(b.stop, row, 2);
    return b;
}

}  // namespace tallydesk
