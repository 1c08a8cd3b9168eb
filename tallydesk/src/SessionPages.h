#pragma once

// The parameter pages of the session page, one per session kind, and the
// panel (BnTable) that binds them to the page's buttons. Every page derives
// from IdelSessionParamDlg: OnShow() runs each time the page becomes visible
// (it sets the kind's mode on the session page, the four shared choice boxes
// and the page's own defaults); Fill() checks the fields and writes the
// kind's parameter block, or shows the refusing message.

#include <QWidget>
#include <cstdint>
#include <vector>

#include "SessionBlocks.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QResizeEvent;
class QSpinBox;

namespace tallydesk {

class SesstionDlg2;

class IdelSessionParamDlg : public QWidget {
    Q_OBJECT
public:
    IdelSessionParamDlg(SesstionDlg2& dlg, int mode, int length, QWidget* parent = nullptr);

    int Mode() const { return m_mode; }
    int Length() const { return m_length; }
    virtual void OnShow();
    // Writes the block into buffer[0 .. length-1]; false after a message.
    virtual bool Fill(uint8_t* buffer, int length);

protected:
    // Writes an accepted block, or shows its message.
    bool Accept(const session::BlockResult& r, uint8_t* buffer, int length);
    SesstionDlg2& m_dlg;

private:
    int m_mode;
    int m_length;
};

// Pairing and homework collection: one byte, display type only, like idle.
class SessionPairParamDlg : public IdelSessionParamDlg {
    Q_OBJECT
public:
    SessionPairParamDlg(SesstionDlg2& dlg, QWidget* parent = nullptr);
    void OnShow() override;
};
class ZuoyeshoujiSessionDlg : public IdelSessionParamDlg {
    Q_OBJECT
public:
    ZuoyeshoujiSessionDlg(SesstionDlg2& dlg, QWidget* parent = nullptr);
    void OnShow() override;
};

class VoteQiangdaParamDlg : public IdelSessionParamDlg {
    Q_OBJECT
public:
    VoteQiangdaParamDlg(SesstionDlg2& dlg, QWidget* parent = nullptr);
    void OnShow() override;
    bool Fill(uint8_t* buffer, int length) override;
    QSpinBox* maxGrade;
    QPushButton* help;
};

class QiangdaParamDlg : public IdelSessionParamDlg {
    Q_OBJECT
public:
    QiangdaParamDlg(SesstionDlg2& dlg, QWidget* parent = nullptr);
    void OnShow() override;
    bool Fill(uint8_t* buffer, int length) override;
};

class MultilSelectParamDlg : public IdelSessionParamDlg {
    Q_OBJECT
public:
    MultilSelectParamDlg(SesstionDlg2& dlg, QWidget* parent = nullptr);
    void OnShow() override;
    bool Fill(uint8_t* buffer, int length) override;
    QSpinBox* maxItems;
    QSpinBox* choose;
};

// The scoring fields, shared by "评分" and "考试(评分)".
struct ScoreFieldWidgets {
    QSpinBox* decimals = nullptr;
    QCheckBox* sign = nullptr;
    QLineEdit* upper = nullptr;
    QLineEdit* lower = nullptr;
    void Build(QWidget* page, QFormLayout* form);
    void Reset();
    session::ScoreFields Values() const;
};

class PFengParamDlg : public IdelSessionParamDlg {
    Q_OBJECT
public:
    PFengParamDlg(SesstionDlg2& dlg, QWidget* parent = nullptr);
    void OnShow() override;
    bool Fill(uint8_t* buffer, int length) override;
    ScoreFieldWidgets score;
};

class AutoCommTestParamDlg : public IdelSessionParamDlg {
    Q_OBJECT
public:
    AutoCommTestParamDlg(SesstionDlg2& dlg, QWidget* parent = nullptr);
    void OnShow() override;
    bool Fill(uint8_t* buffer, int length) override;
    QComboBox* kind;
    QSpinBox* pressWindow;
    QSpinBox* resubmit;
    QSpinBox* interval;
    QSpinBox* total;
};

class KSxuanjuSessionDlg : public IdelSessionParamDlg {
    Q_OBJECT
public:
    KSxuanjuSessionDlg(SesstionDlg2& dlg, QWidget* parent = nullptr);
    void OnShow() override;
    bool Fill(uint8_t* buffer, int length) override;
    QSpinBox* total;
    QSpinBox* choose;
};

// Exam choice (mode 33) and homework hand-out (mode 35): the same fields.
class KSxuanzeSessionDlg : public IdelSessionParamDlg {
    Q_OBJECT
public:
    KSxuanzeSessionDlg(SesstionDlg2& dlg, QWidget* parent = nullptr, int mode = 33);
    void OnShow() override;
    bool Fill(uint8_t* buffer, int length) override;
    QSpinBox* options;
    QSpinBox* choose;
    QSpinBox* total;
    QPushButton* continueExam = nullptr;  // exam choice only
};
class ZuoyebuzhiSessionDlg : public KSxuanzeSessionDlg {
    Q_OBJECT
public:
    ZuoyebuzhiSessionDlg(SesstionDlg2& dlg, QWidget* parent = nullptr);
};

class KSpingfenSessionDlg : public IdelSessionParamDlg {
    Q_OBJECT
public:
    KSpingfenSessionDlg(SesstionDlg2& dlg, QWidget* parent = nullptr);
    void OnShow() override;
    bool Fill(uint8_t* buffer, int length) override;
    ScoreFieldWidgets score;
    QSpinBox* total;
};

// Binds each session button to its parameter page: selecting a button gives
// the previous one its caption back and hides its page, marks the new one
// "√ " and shows its page (running its OnShow).
class BnTable : public QWidget {
    Q_OBJECT
public:
    explicit BnTable(QWidget* parent = nullptr);
    void Bind(QPushButton* button, IdelSessionParamDlg* page);
    void Select(int index);
    int Selected() const { return m_selected; }
    IdelSessionParamDlg* Page(int index) const { return m_pages[static_cast<size_t>(index)]; }
    QPushButton* Button(int index) const { return m_buttons[static_cast<size_t>(index)]; }
    int Count() const { return static_cast<int>(m_pages.size()); }

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    std::vector<QPushButton*> m_buttons;
    std::vector<IdelSessionParamDlg*> m_pages;
    int m_selected = -1;
    QString m_savedCaption;
};

}  // namespace tallydesk
