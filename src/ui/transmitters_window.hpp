#pragma once
// The transmitters window: which transmitters the receiver has heard, the site's list, and the
// walk test. A window of its own beside the main one, whose controls and log stay as they are.

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QFont>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "capture/transmitters.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QSpinBox;
class QTableView;

namespace nira::ui {

class TransmitterModel : public QAbstractTableModel {
  public:
    enum Column {
        ColId,
        ColSmart,
        ColName,
        ColState,
        ColWalk,
        ColMessages,
        ColRepeats,
        ColFirst,
        ColLast,
        ColSt,
        ColDt,
        ColD1,
        ColXxxx,
        ColCs,
        ColumnCount
    };
    // What the table sorts by: numbers and times as numbers.
    static constexpr int kSortRole = Qt::UserRole;
    // What the filter matches: ID, Smart letters and name.
    static constexpr int kFilterRole = Qt::UserRole + 1;

    TransmitterModel(capture::TransmitterTable& table, QObject* parent);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    // A message or repeat: its row is inserted or changed at the next flush, nothing else. The
    // table is shown as it was at the last flush until then.
    void heard(const capture::TransmitterTable::Heard& heard);
    // How many rows were heard since the last flush.
    std::size_t flush();
    // The states and the walk column of every row (the clock moved, a test began or ended).
    void timesChanged();
    // The rows were replaced (a list applied).
    void reload();
    // Rows let go from the table (strangers past its bound): the rows shown that went are
    // removed, the others follow; an edit in another row goes on.
    void letGo(const capture::TransmitterTable::LetGo& letGo);

    std::function<capture::TimePoint()> now = [] { return capture::WallClock::now(); };
    std::function<void()> nameEdited;

  private:
    capture::TransmitterTable& table_;
    int shownRows_;
    std::vector<int> changed_;  // since the last flush
    std::vector<bool> marked_;  // by row: in changed_ already
    QFont bold_;
    std::optional<int> heardLast_;
    std::optional<int> lastHeard_;  // as shown
};

class TransmittersWindow : public QWidget {
  public:
    explicit TransmittersWindow(capture::TransmitterTable& table, QWidget* owner = nullptr);

    void ShowTransmitters();
    void heard(const capture::TransmitterTable::Heard& heard);
    void testHeard();
    // The main window's link state, shown here too: a walk test's gaps are the receiver's.
    void linkChanged(const QString& text, const QString& port);
    QString LinkText() const;
    void letGo(const capture::TransmitterTable::LetGo& letGo);

    // Opens a list file; failures and its bad lines are told. True when it was applied.
    bool OpenList(const QString& path);
    const QString& ListPath() const { return listPath_; }
    // Called with the path of each list opened or saved.
    std::function<void(const QString&)> listUsed;

    void OpenListClick();
    void SaveListClick();
    void SaveListAsClick();
    void StartWalkClick();
    void StopWalkClick();
    void ExportReportClick();
    void CopySummaryClick();
    // Asks for the site and the installer, then where the PDF goes.
    void HandoverReportClick();
    void setHandoverNames(const QString& site, const QString& installer);
    std::function<void(const QString& site, const QString& installer)> handoverNamesUsed;
    // Asks first (No is the default: Enter keeps everything), then forgets what was heard.
    void ResetCountsClick();
    // Names typed since the list was opened or saved.
    bool NamesUnsaved() const { return namesUnsaved_; }
    // Before the program closes: names not saved, or a walk test's results not exported, are
    // saved, discarded or the close cancelled, as the operator says. True: it may close.
    bool CanClose();
    // Called with the time limit (minutes, 0 for none) of each walk test started.
    std::function<void(int)> walkLimitUsed;
    // Called after a reset, so the record kept on disk follows at once.
    std::function<void()> countsReset;

    TransmitterModel& model() { return *model_; }
    QTableView* view() const { return view_; }
    QSortFilterProxyModel* proxy() const { return proxy_; }
    QLineEdit* filter() const { return filter_; }
    QSpinBox* missingAfter() const { return missingAfter_; }
    QSpinBox* walkLimit() const { return walkLimit_; }
    QString ProgressText() const;
    QString TotalsText() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool saveList(bool askWhere);
    bool exportReport();
    void showListState(const QString& text);
    bool namesUnsaved_ = false;
    bool walkExported_ = false;  // the walk test's results as they are now
    QString listText_;
    QString problemsUntold_;
    QString clockStep_;  // the wall clock's last step, as the totals say it
    bool placed_ = false;
    QString site_;
    QString installer_;
    void placeBeside();  // a list's bad lines, told when the window is first shown
    void tick();
    void showHeard();
    void showSoon();
    void follow();
    bool sortedByWhatChanges() const;
    void countMissing();
    void showProgress();
    void followClock();
    void saveListTo(const QString& path);

    capture::TransmitterTable& table_;
    TransmitterModel* model_;
    QSortFilterProxyModel* proxy_;
    QTableView* view_;
    QLineEdit* filter_;
    QSpinBox* missingAfter_;
    QSpinBox* walkLimit_;
    QPushButton* startWalk_;
    QPushButton* stopWalk_;
    QLabel* list_;
    QLabel* progress_;
    QLabel* link_;
    QString port_;
    QLabel* totals_;
    QTimer clock_;
    QTimer follow_;
    QTimer move_;
    QTimer count_;
    QElapsedTimer lastCounted_;  // the progress and totals last shown
    QElapsedTimer lastShown_;
    QElapsedTimer lastMoved_;  // the view last scrolled to follow
    QElapsedTimer operatorTouched_;
    std::optional<int> followRow_;
    QString listPath_;
    std::size_t missing_ = 0;
    capture::TransmitterList file_;
};

// Where the transmitters window goes beside the main window (`main`, its frame) on a screen's
// free `room`: on the side with more room, as wide as wanted or as there is room; where neither
// side has room for a useful table, at that side's edge of the screen, over as little of the main
// window as it needs. Nullopt on a screen too small for the table at all.
std::optional<QRect> besideWindow(const QRect& room, const QRect& main, const QSize& wanted);

// A message's transmitter into the table, and into the window when one is open; strangers past
// the table's bound are let go here.
void hearTransmitter(capture::TransmitterTable& table, TransmittersWindow* window,
                     const receiver::EventBody& body, capture::TimePoint at);

}  // namespace nira::ui
