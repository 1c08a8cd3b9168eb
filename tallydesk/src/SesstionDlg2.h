#pragma once

// The session page (tab "会话管理"): twelve session kinds behind a column of
// buttons, their parameter pages and four shared choice boxes; "设置会话"
// sends the chosen kind through the engine. The page shows every result
// record (kind 4) and set-session reply (kind 10) that the bridge delivers,
// keeps the current session's records for a live chart of answers per
// option and a count of keypads that answered, and exports them as CSV.

#include <QWidget>
#include <cstdint>
#include <vector>

#include "DeskContext.h"
#include "EngineBridge.h"
#include "SessionBlocks.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace tallydesk {

class AnswerChart;
class BnTable;
class IdelSessionParamDlg;

class SesstionDlg2 : public QWidget {
    Q_OBJECT
public:
    // The buttons, in their order on the page.
    enum Kind : int {
        kIdle,
        kVote,
        kRace,
        kMultiSelect,
        kScore,
        kExamElection,
        kExamChoice,
        kExamScore,
        kHomeworkOut,
        kHomeworkIn,
        kCommTest,
        kPair,
        kKindCount
    };
    // The shared choice boxes, as a mask of those to enable.
    enum Box : int { kDisplayBox = 1, kSubmitBox = 2, kModifyBox = 4, kSecrecyBox = 8, kAllBoxes = 15 };

    explicit SesstionDlg2(DeskContext& ctx, QWidget* parent = nullptr);
    ~SesstionDlg2() override;

    // Counter +1; sends an idle session only when the engine is open; marks
    // the idle button. The last successful mode stays.
    void SetIdleSession();
    // The last session set successfully was pairing (mode 17).
    bool LastSessionWasPairing() const { return m_lastMode == 17; }

    // "设置会话", "继续 考试(选择)" and the export of "导出结果" (false after a
    // message when the file cannot be written).
    void SetSession();
    void ContinueExam();
    bool ExportResults(const QString& path);

    // Selects a session button as a click would.
    void SelectKind(int kind);
    int SelectedKind() const;
    QPushButton* KindButton(int kind) const;
    IdelSessionParamDlg* Page(int kind) const;
    template <typename T>
    T* PageAs(int kind) const {
        return dynamic_cast<T*>(Page(kind));
    }

    // Used by the parameter pages' OnShow.
    void SetMode(int mode) { m_mode = mode; }
    int Mode() const { return m_mode; }
    // Refills the display box (with "对/错." when trueFalse), selects
    // `display`, selects entry 0 of the submit box, `modify` and `secrecy`
    // (-1: unchanged), and enables the boxes of `enabled`.
    void SetChoices(bool trueFalse, int display, int modify, int secrecy, int enabled);
    // The race kind's submit box: the single entry "按键将立即提交" = 0.
    void SetRaceSubmitBox();
    session::Choices CurrentChoices() const;

    QComboBox* displayBox;
    QComboBox* submitBox;
    QComboBox* modifyBox;
    QComboBox* secrecyBox;
    QPushButton* setSessionButton;
    QPushButton* exportButton;
    QCheckBox* chartSwitch;
    QLabel* answeredLabel;
    AnswerChart* chart;

    // The current session's records (those of the session last set by this
    // page) and their tally.
    const std::vector<session::Row>& Rows() const { return m_rows; }
    const session::AnswerTally& Tally() const { return m_tally; }

signals:
    // After a result record other than a timer change was shown.
    void resultShown(uint32_t keypadSerial);

private:
    void OnData(const DataEvent& e);
    void OnSession(const SessionEvent& e);
    void StartStatistics(uint16_t sessionId, int mode, const uint8_t* block, int length);
    void UpdateStatistics();

    DeskContext& m_ctx;
    BnTable* m_table;
    int m_mode = 0;
    int m_lastMode = 0;
    // The session whose records are kept: identifier, its low byte as the
    // records carry it, and whether there is one.
    bool m_haveCurrent = false;
    uint16_t m_currentId = 0;
    uint8_t m_currentWire = 0;
    int m_chartOptions = 0;
    bool m_chartLetters = false;
    std::vector<session::Row> m_rows;
    session::AnswerTally m_tally;
};

}  // namespace tallydesk
