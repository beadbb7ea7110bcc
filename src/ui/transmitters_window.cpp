#include "ui/transmitters_window.hpp"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "ui/application.hpp"
#include "ui/background_work.hpp"
#include "ui/desktop.hpp"
#include "ui/handover_report.hpp"
#include "ui/log_file.hpp"

namespace nira::ui {

namespace {

using capture::TimePoint;
using capture::Transmitter;
using capture::TransmitterState;

// How often at most the table shows a burst of messages: changed cells twice a second; what
// moves every row in sight (following the row heard last, or rows sorted by what a message
// changes taking their new places) every two seconds, as each such move repaints them all.
constexpr std::chrono::milliseconds kFollowEvery{500};
constexpr std::chrono::milliseconds kMoveEvery{2000};
constexpr std::chrono::milliseconds kHoldAfterTouch{5000};

// A site's list is a few hundred lines; a file far larger is not one.

QString text(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

qint64 msSinceEpoch(TimePoint at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The table's filter: ID, Smart letters or name containing the text, in any case.
class TransmitterFilter : public QSortFilterProxyModel {
  public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    void setWanted(const QString& wanted) {
        wanted_ = wanted.trimmed();
        invalidateFilter();
    }

  protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        return wanted_.isEmpty() ||
               sourceModel()
                   ->data(sourceModel()->index(row, 0, parent), TransmitterModel::kFilterRole)
                   .toString()
                   .contains(wanted_, Qt::CaseInsensitive);
    }

  private:
    QString wanted_;
};

}  // namespace

TransmitterModel::TransmitterModel(capture::TransmitterTable& table, QObject* parent)
    : QAbstractTableModel(parent),
      table_(table),
      shownRows_(static_cast<int>(table.rows().size())) {
    bold_.setBold(true);
}

int TransmitterModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : shownRows_;
}

int TransmitterModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TransmitterModel::data(const QModelIndex& index, int role) const {
    // A repaint asks each cell for a dozen roles, most of which the table leaves to the style:
    // those are answered before the row is looked at.
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
        case Qt::AccessibleTextRole:
        case Qt::FontRole:
        case Qt::ToolTipRole:
        case kSortRole:
        case kFilterRole:
            break;
        default:
            return {};
    }
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const Transmitter& t = table_.rows()[static_cast<std::size_t>(index.row())];
    const capture::WalkTest& walk = table_.walk();
    if (role == kFilterRole) {
        return text(capture::idText(t.id) + " " + capture::smartLetters(t.id) + " ") + text(t.name);
    }
    if (role == Qt::FontRole) {
        // The transmitter heard last, and what needs the installer's eye, stand out.
        const bool attention =
            (index.column() == ColState && table_.state(t, now()) != TransmitterState::Heard) ||
            (index.column() == ColWalk && t.walkExpected && t.walkMessages == 0 && walk.started);
        if (attention || lastHeard_ == index.row()) {
            return bold_;
        }
        return {};
    }
    if (role == Qt::ToolTipRole) {
        if ((index.column() == ColFirst || index.column() == ColLast) && t.heard()) {
            return text(
                capture::isoLocalTime(index.column() == ColFirst ? t.firstHeard : t.lastHeard));
        }
        if (index.column() == ColName) {
            return QStringLiteral("Double-click or F2 to name it; a name puts it on the list");
        }
        if (index.column() == ColSmart) {
            // Pin by pin, as the main window's Smart line reads them.
            receiver::EventBody body{};
            body[1] = static_cast<std::uint8_t>(t.id >> 16U);
            body[2] = static_cast<std::uint8_t>(t.id >> 8U);
            body[3] = static_cast<std::uint8_t>(t.id);
            return text(receiver::smartLabel(body));
        }
        return {};
    }
    const bool sorting = role == kSortRole;
    const auto hex = [&](std::size_t i) {
        return t.heard() ? text(receiver::hexByte(t.last[i])) : QString();
    };
    switch (index.column()) {
        case ColId:
            return text(capture::idText(t.id));
        case ColSmart:
            return text(capture::smartLetters(t.id));
        case ColName:
            return text(t.name);
        case ColState: {
            QString shown = capture::stateText(table_.state(t, now()));
            if (!t.listed) {
                shown += " (not listed)";
            }
            return shown;
        }
        case ColWalk:
            if (!walk.started || (!t.walkExpected && t.walkMessages == 0)) {
                return sorting ? QVariant(qint64{0}) : QVariant(QString());
            }
            if (sorting) {
                // Unheard first, then in the order heard.
                return t.walkMessages == 0 ? qint64{1} : msSinceEpoch(t.walkHeard);
            }
            if (t.walkMessages == 0) {
                return QStringLiteral("not heard");
            }
            return (t.walkExpected ? QStringLiteral("heard ") : QStringLiteral("not expected, ")) +
                   text(capture::clockTime(t.walkHeard)) + QStringLiteral(" ×") +
                   QString::number(t.walkMessages);
        case ColMessages:
            return sorting ? QVariant(qulonglong{t.messages})
                           : QVariant(QString::number(t.messages));
        case ColRepeats:
            return sorting ? QVariant(qulonglong{t.repeats}) : QVariant(QString::number(t.repeats));
        case ColFirst:
        case ColLast: {
            const TimePoint at = index.column() == ColFirst ? t.firstHeard : t.lastHeard;
            if (sorting) {
                return t.heard() ? msSinceEpoch(at) : qint64{0};
            }
            return t.heard() ? text(capture::clockTime(at)) : QString();
        }
        case ColSt:
            return hex(0);
        case ColDt:
            return hex(4);
        case ColD1:
            return hex(5);
        case ColXxxx:
            return hex(6) + hex(7);
        case ColCs:
            return hex(8);
        default:
            return {};
    }
}

QVariant TransmitterModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) {
        return {};
    }
    static const char* const kTitles[ColumnCount] = {
        "ID",          "Smart pins", "Name", "State", "Walk test", "Messages", "Repeats",
        "First heard", "Last heard", "ST",   "DT",    "D1",        "XXXX",     "CS"};
    static const char* const kHints[ColumnCount] = {
        "The three ID bytes, as the log shows them",
        "The twelve Smart pins A0 to D0: H, L, F or D",
        "The site's name for it (F2 to edit)",
        "Heard; not heard (on the list, never heard); missing (not heard for the interval set)",
        "In the walk test: when first heard and how often, or not heard",
        "Messages, repeats not counted",
        "The same frame again within 2 s",
        "",
        "",
        "",
        "",
        "",
        "",
        ""};
    if (section < 0 || section >= ColumnCount) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        return QString::fromLatin1(kTitles[section]);
    }
    if (role == Qt::ToolTipRole && kHints[section][0] != '\0') {
        return QString::fromUtf8(kHints[section]);
    }
    return {};
}

Qt::ItemFlags TransmitterModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() == ColName) {
        flags |= Qt::ItemIsEditable;
    }
    return flags;
}

bool TransmitterModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != ColName || role != Qt::EditRole) {
        return false;
    }
    const QString name = value.toString().trimmed();
    const auto row = static_cast<std::size_t>(index.row());
    if (text(table_.rows()[row].name) == name) {
        return false;
    }
    table_.setName(row, name.toStdString());
    emit dataChanged(this->index(index.row(), 0), this->index(index.row(), ColumnCount - 1));
    if (nameEdited) {
        nameEdited();
    }
    return true;
}

void TransmitterModel::heard(const capture::TransmitterTable::Heard& heard) {
    const int row = static_cast<int>(heard.row);
    if (row < shownRows_) {
        // A burst from many transmitters marks each row once, however long it lasts.
        if (marked_.size() < static_cast<std::size_t>(shownRows_)) {
            marked_.resize(static_cast<std::size_t>(shownRows_), false);
        }
        if (!marked_[static_cast<std::size_t>(row)]) {
            marked_[static_cast<std::size_t>(row)] = true;
            changed_.push_back(row);
        }
    }
    heardLast_ = row;
}

std::size_t TransmitterModel::flush() {
    const auto total = static_cast<int>(table_.rows().size());
    const std::size_t rowsHeard =
        changed_.size() + static_cast<std::size_t>(std::max(0, total - shownRows_));
    const std::optional<int> before = lastHeard_;
    lastHeard_ = heardLast_;
    if (total > shownRows_) {
        beginInsertRows({}, shownRows_, total - 1);
        shownRows_ = total;
        endInsertRows();
    }
    // A message changes neither the ID nor the name: a table sorted by them is not sorted again.
    // Neighbouring rows go as one range; rows apart go apart, so that a table sorted by what
    // changed moves those rows only.
    std::sort(changed_.begin(), changed_.end());
    for (std::size_t i = 0; i < changed_.size();) {
        std::size_t last = i;
        while (last + 1 < changed_.size() && changed_[last + 1] == changed_[last] + 1) {
            ++last;
        }
        emit dataChanged(index(changed_[i], ColState), index(changed_[last], ColumnCount - 1));
        i = last + 1;
    }
    for (const int row : changed_) {
        marked_[static_cast<std::size_t>(row)] = false;
    }
    changed_.clear();
    if (before != lastHeard_) {
        for (const std::optional<int>& row : {before, lastHeard_}) {
            if (row && *row < shownRows_) {
                emit dataChanged(index(*row, 0), index(*row, ColumnCount - 1), {Qt::FontRole});
            }
        }
    }
    return rowsHeard;
}

void TransmitterModel::timesChanged() {
    if (rowCount() > 0) {
        emit dataChanged(index(0, ColState), index(rowCount() - 1, ColWalk));
    }
}

void TransmitterModel::reload() {
    beginResetModel();
    lastHeard_.reset();
    heardLast_.reset();
    changed_.clear();
    marked_.clear();
    shownRows_ = static_cast<int>(table_.rows().size());
    endResetModel();
}

void TransmitterModel::letGo(const capture::TransmitterTable::LetGo& letGo) {
    std::vector<int> to(letGo.from.size() + letGo.ids.size(), -1);
    for (std::size_t row = 0; row < letGo.from.size(); ++row) {
        to[letGo.from[row]] = static_cast<int>(row);
    }
    // Last first, so that each range is still where the view has it when it goes.
    for (int row = shownRows_ - 1; row >= 0; --row) {
        if (to[static_cast<std::size_t>(row)] >= 0) {
            continue;
        }
        int first = row;
        while (first > 0 && to[static_cast<std::size_t>(first - 1)] < 0) {
            --first;
        }
        beginRemoveRows({}, first, row);
        shownRows_ -= row - first + 1;
        endRemoveRows();
        row = first;
    }
    const auto moved = [&](std::optional<int>& row) {
        if (row) {
            const int place = to[static_cast<std::size_t>(*row)];
            row = place >= 0 ? std::optional<int>(place) : std::nullopt;
        }
    };
    moved(lastHeard_);
    moved(heardLast_);
    std::vector<int> changed;
    marked_.assign(static_cast<std::size_t>(shownRows_), false);
    for (const int row : changed_) {
        if (const int place = to[static_cast<std::size_t>(row)]; place >= 0) {
            changed.push_back(place);
            marked_[static_cast<std::size_t>(place)] = true;
        }
    }
    changed_ = std::move(changed);
}

TransmittersWindow::TransmittersWindow(capture::TransmitterTable& table, QWidget* owner)
    : QWidget(owner, Qt::Window), table_(table) {
    setObjectName("TransmittersWindow");
    setWindowTitle("Transmitters[*] — NIRA-7");
    setAccessibleName("Transmitters");
    resize(1040, 560);

    model_ = new TransmitterModel(table_, this);
    auto* filtered = new TransmitterFilter(this);
    proxy_ = filtered;
    proxy_->setSourceModel(model_);
    proxy_->setSortRole(TransmitterModel::kSortRole);
    proxy_->setDynamicSortFilter(true);

    const auto button = [this](const char* name, const QString& caption,
                               void (TransmittersWindow::*handler)()) {
        auto* made = new QPushButton(caption, this);
        made->setObjectName(name);
        connect(made, &QPushButton::clicked, this,
                [this, handler] { guarded([this, handler] { (this->*handler)(); }); });
        return made;
    };
    auto* open = button("OpenList", "&Open list…", &TransmittersWindow::OpenListClick);
    open->setToolTip("Open the site's list of transmitters, a CSV file (Ctrl+O)");
    auto* save = button("SaveList", "&Save list", &TransmittersWindow::SaveListClick);
    save->setToolTip("Save the list with the names given here (Ctrl+S)");
    auto* saveAs = button("SaveListAs", "Save list &as…", &TransmittersWindow::SaveListAsClick);
    saveAs->setToolTip("Save the list with the names given here into another file (Ctrl+Shift+S)");
    list_ = new QLabel("No list: every transmitter heard is shown", this);
    list_->setObjectName("ListState");
    list_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    filter_ = new QLineEdit(this);
    filter_->setObjectName("Filter");
    filter_->setPlaceholderText("ID, name or Smart letters");
    filter_->setClearButtonEnabled(true);
    auto* filterLabel = new QLabel("F&ilter:", this);
    filterLabel->setBuddy(filter_);
    connect(filter_, &QLineEdit::textChanged, this,
            [filtered](const QString& wanted) { filtered->setWanted(wanted); });

    missingAfter_ = new QSpinBox(this);
    missingAfter_->setObjectName("MissingAfter");
    missingAfter_->setRange(0, 7 * 24 * 60);
    missingAfter_->setSuffix(" min");
    missingAfter_->setSpecialValueText("off");
    missingAfter_->setToolTip(
        "A transmitter heard but then not for this long is shown as missing (off: never)");
    auto* missingLabel = new QLabel("&Missing after:", this);
    missingLabel->setBuddy(missingAfter_);
    connect(missingAfter_, &QSpinBox::valueChanged, this, [this](int minutes) {
        table_.setMissingAfter(
            minutes > 0 ? std::optional<std::chrono::seconds>(std::chrono::minutes(minutes))
                        : std::nullopt,
            model_->now());
        model_->timesChanged();
        countMissing();
        showProgress();
        followClock();
    });

    walkLimit_ = new QSpinBox(this);
    walkLimit_->setObjectName("WalkLimit");
    walkLimit_->setRange(0, 24 * 60);
    walkLimit_->setSuffix(" min");
    walkLimit_->setSpecialValueText("none");
    walkLimit_->setToolTip("The walk test ends by itself after this long (none: when stopped)");
    auto* limitLabel = new QLabel("Time &limit:", this);
    limitLabel->setBuddy(walkLimit_);
    startWalk_ = button("StartWalk", "Start &walk test", &TransmittersWindow::StartWalkClick);
    startWalk_->setToolTip(
        "The listed transmitters (or all in the table) are to be heard anew (F5)");
    stopWalk_ = button("StopWalk", "Sto&p walk test", &TransmittersWindow::StopWalkClick);
    stopWalk_->setEnabled(false);
    auto* report =
        button("ExportReport", "&Export report…", &TransmittersWindow::ExportReportClick);
    report->setToolTip("The walk test's table as CSV and its summary as text beside it (Ctrl+E)");
    auto* copy = button("CopySummary", "&Copy summary", &TransmittersWindow::CopySummaryClick);
    auto* reset = button("ResetCounts", "&Reset counts…", &TransmittersWindow::ResetCountsClick);
    reset->setToolTip(
        "Start the counts again: messages, repeats, first and last heard, test messages. "
        "Names and the list stay");
    copy->setToolTip("The walk test's summary, to paste into a handover note");
    auto* handover =
        button("HandoverReport", "&Handover PDF…", &TransmittersWindow::HandoverReportClick);
    handover->setToolTip(
        "A printable report to leave with the site: the site, the installer, the walk test's "
        "table with the unheard first, and the times the receiver could not be heard (Ctrl+P)");

    progress_ = new QLabel(this);
    progress_->setObjectName("WalkProgress");
    QFont large = progress_->font();
    large.setBold(true);
    large.setPointSizeF(large.pointSizeF() * 1.2);
    progress_->setFont(large);
    progress_->setAccessibleDescription("Walk test progress");
    link_ = new QLabel(this);
    link_->setObjectName("WalkLinkState");
    link_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    link_->setAccessibleDescription("Link state");
    link_->setToolTip("Whether the receiver is heard; a walk test records each time it is not");

    view_ = new QTableView(this);
    view_->setObjectName("TransmitterTable");
    view_->setAccessibleName("Transmitters heard");
    view_->setModel(proxy_);
    view_->setSortingEnabled(true);
    view_->sortByColumn(TransmitterModel::ColId, Qt::AscendingOrder);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                           QAbstractItemView::AnyKeyPressed);
    view_->setAlternatingRowColors(true);
    view_->setWordWrap(false);
    view_->verticalHeader()->hide();
    // Widths from what the columns can hold, set once: fitting them to the rows would measure
    // every row at every message.
    const QFontMetrics metrics = view_->fontMetrics();
    view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view_->verticalHeader()->setDefaultSectionSize(metrics.height() + 6);
    // Measured in bold: the row heard last is shown so, and must not be cut.
    QFont bold = view_->font();
    bold.setBold(true);
    const QFontMetrics boldMetrics(bold);
    const auto width = [&](const char* sample) {
        return boldMetrics.horizontalAdvance(QString::fromUtf8(sample)) + 16;
    };
    QHeaderView* header = view_->horizontalHeader();
    header->setStretchLastSection(false);
    const struct {
        int column;
        const char* sample;
    } kWidths[] = {{TransmitterModel::ColId, "WWWWWW"},
                   {TransmitterModel::ColSmart, "DDDDDDDDDDDDW"},
                   {TransmitterModel::ColName, "Front door, first floorW"},
                   {TransmitterModel::ColState, "not heard (not listed)"},
                   {TransmitterModel::ColWalk, "not expected, 00:00:00 ×000"},
                   {TransmitterModel::ColMessages, "Messages"},
                   {TransmitterModel::ColRepeats, "Repeats"},
                   {TransmitterModel::ColFirst, "First heard"},
                   {TransmitterModel::ColLast, "Last heard"},
                   {TransmitterModel::ColSt, "STW"},
                   {TransmitterModel::ColDt, "DTW"},
                   {TransmitterModel::ColD1, "D1W"},
                   {TransmitterModel::ColXxxx, "XXXX"},
                   {TransmitterModel::ColCs, "CSW"}};
    for (const auto& column : kWidths) {
        header->resizeSection(column.column, width(column.sample));
    }
    view_->setTabKeyNavigation(false);
    view_->installEventFilter(this);
    view_->viewport()->installEventFilter(this);
    // Rows are selected whole, so the caret's column cannot be seen: it stays in the name's,
    // and F2, Enter or typing edit the name wherever the row was clicked.
    connect(view_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid() && current.column() != TransmitterModel::ColName) {
                    view_->selectionModel()->setCurrentIndex(
                        current.siblingAtColumn(TransmitterModel::ColName),
                        QItemSelectionModel::NoUpdate);
                }
            });
    connect(view_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& clicked) {
        if (clicked.column() != TransmitterModel::ColName) {
            view_->edit(clicked.siblingAtColumn(TransmitterModel::ColName));
        }
    });

    totals_ = new QLabel(this);
    totals_->setObjectName("Totals");

    auto* layout = new QVBoxLayout(this);
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(open);
    fileRow->addWidget(save);
    fileRow->addWidget(saveAs);
    fileRow->addWidget(list_, 1);
    layout->addLayout(fileRow);
    auto* filterRow = new QHBoxLayout;
    filterRow->addWidget(filterLabel);
    filterRow->addWidget(filter_, 1);
    filterRow->addWidget(missingLabel);
    filterRow->addWidget(missingAfter_);
    layout->addLayout(filterRow);
    auto* walkRow = new QHBoxLayout;
    walkRow->addWidget(limitLabel);
    walkRow->addWidget(walkLimit_);
    walkRow->addWidget(startWalk_);
    walkRow->addWidget(stopWalk_);
    walkRow->addStretch(1);
    walkRow->addWidget(report);
    walkRow->addWidget(copy);
    walkRow->addWidget(handover);
    layout->addLayout(walkRow);
    auto* progressRow = new QHBoxLayout;
    progressRow->addWidget(progress_, 1);
    progressRow->addWidget(link_);
    layout->addLayout(progressRow);
    layout->addWidget(view_, 1);
    auto* totalsRow = new QHBoxLayout;
    totalsRow->addWidget(totals_, 1);
    totalsRow->addWidget(reset);
    layout->addLayout(totalsRow);

    const auto shortcut = [this](const QKeySequence& keys, const std::function<void()>& action) {
        auto* made = new QShortcut(keys, this);
        connect(made, &QShortcut::activated, this, [action] { guarded(action); });
    };
    shortcut(QKeySequence::Open, [this] { OpenListClick(); });
    shortcut(QKeySequence::Save, [this] { SaveListClick(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), [this] { SaveListAsClick(); });
    shortcut(QKeySequence::Find, [this] {
        filter_->setFocus(Qt::ShortcutFocusReason);
        filter_->selectAll();
    });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_E), [this] { ExportReportClick(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_P), [this] { HandoverReportClick(); });
    shortcut(QKeySequence(Qt::Key_F5), [this] {
        if (table_.walk().running()) {
            StopWalkClick();
        } else {
            StartWalkClick();
        }
    });
    // Esc in the filter box empties the filter first, as in a search field.
    shortcut(QKeySequence(Qt::Key_Escape), [this] {
        if (filter_->hasFocus() && !filter_->text().isEmpty()) {
            filter_->clear();
        } else {
            close();
        }
    });
    // The edit boxes take Ctrl+E (end of line), and would keep the window's keys from the
    // operator typing in them.
    for (QWidget* box : std::initializer_list<QWidget*>{filter_, walkLimit_, missingAfter_}) {
        box->installEventFilter(this);
        for (QLineEdit* inner : box->findChildren<QLineEdit*>()) {
            inner->installEventFilter(this);
        }
    }

    model_->nameEdited = [this] {
        namesUnsaved_ = true;
        showListState(listText_);
        showProgress();
    };
    follow_.setSingleShot(true);
    connect(&follow_, &QTimer::timeout, this, [this] { guarded([this] { showHeard(); }); });
    move_.setSingleShot(true);
    connect(&move_, &QTimer::timeout, this, [this] { guarded([this] { follow(); }); });
    count_.setSingleShot(true);
    connect(&count_, &QTimer::timeout, this, [this] { guarded([this] { showProgress(); }); });
    clock_.setTimerType(Qt::CoarseTimer);
    connect(&clock_, &QTimer::timeout, this, [this] { guarded([this] { tick(); }); });
    showProgress();
}

bool TransmittersWindow::eventFilter(QObject* watched, QEvent* event) {
    // The operator at work in the table: the view holds still under their hand.
    const bool pointed =
        watched == view_->viewport() &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::Wheel);
    if (pointed || (watched == view_ && event->type() == QEvent::KeyPress)) {
        operatorTouched_.start();
    }
    if (event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const QKeySequence pressed(key->keyCombination());
        for (const QKeySequence& windows :
             {QKeySequence(Qt::CTRL | Qt::Key_E), QKeySequence(Qt::CTRL | Qt::Key_P),
              QKeySequence(QKeySequence::Open), QKeySequence(QKeySequence::Save),
              QKeySequence(Qt::Key_F5)}) {
            if (pressed.matches(windows) == QKeySequence::ExactMatch) {
                return true;  // left unaccepted: the window's shortcut takes it
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

std::optional<QRect> besideWindow(const QRect& room, const QRect& main, const QSize& wanted) {
    constexpr int kLeast = 640;  // narrower, the table's columns hide what it is for
    constexpr int kFrame = 16;   // the window manager's frame, not known before the first show
    const int right = room.right() - main.right() - kFrame;
    const int left = main.left() - room.left() - kFrame;
    if (room.width() < kLeast + 2 * kFrame) {
        return std::nullopt;
    }
    // On the side with more room; where neither has enough, at that side's screen edge, over as
    // little of the main window as the table needs.
    const bool onRight = right >= left;
    const int width = std::min(wanted.width(), std::max(kLeast, std::max(right, left)));
    const int height = std::min(wanted.height(), room.height() - 2 * kFrame);
    const int y = std::max(room.top(), std::min(main.top(), room.bottom() - height - 2 * kFrame));
    const int x =
        onRight ? std::min(main.right() + 1 + kFrame / 2, room.right() + 1 - width - kFrame / 2)
                : std::max(main.left() - kFrame / 2 - width, room.left() + kFrame / 2);
    return QRect(x, y, width, height);
}

// The first time, beside the main window where the screen has room, so that the log and the
// link state stay in view; else where the window manager puts it.
void TransmittersWindow::placeBeside() {
    const QWidget* main = parentWidget();
    if (placed_ || main == nullptr || !main->isVisible() || main->screen() == nullptr) {
        return;
    }
    placed_ = true;
    if (const auto where =
            besideWindow(main->screen()->availableGeometry(), main->frameGeometry(), size())) {
        resize(where->size());
        move(where->topLeft());
    }
}

void TransmittersWindow::ShowTransmitters() {
    placeBeside();
    show();
    raise();
    activateWindow();
    view_->setFocus(Qt::OtherFocusReason);
    if (!problemsUntold_.isEmpty()) {
        desktop().showException(std::exchange(problemsUntold_, QString()));
    }
}

void TransmittersWindow::heard(const capture::TransmitterTable::Heard& heard) {
    model_->heard(heard);
    followRow_ = static_cast<int>(heard.row);
    showSoon();
}

void TransmittersWindow::letGo(const capture::TransmitterTable::LetGo& letGo) {
    model_->letGo(letGo);
    followRow_.reset();
    countMissing();
    showSoon();
}

void TransmittersWindow::testHeard() {
    showSoon();
}

void TransmittersWindow::linkChanged(const QString& text, const QString& port) {
    port_ = port;
    if (link_->text() != text) {
        link_->setText(text);
    }
    showProgress();
    followClock();
}

QString TransmittersWindow::LinkText() const {
    return link_->text();
}

bool TransmittersWindow::sortedByWhatChanges() const {
    // A message changes neither the ID, the Smart letters nor the name.
    return proxy_->sortColumn() >= TransmitterModel::ColState;
}

// A message after a quiet spell is shown at once (a walk test's, seconds apart), and the view
// follows it; in a burst the view is shown at most at the paces above.
void TransmittersWindow::showSoon() {
    if (follow_.isActive()) {
        return;
    }
    const auto every = sortedByWhatChanges() ? kMoveEvery : kFollowEvery;
    if (!lastShown_.isValid() || lastShown_.hasExpired(every.count())) {
        showHeard();
    } else {
        follow_.start(static_cast<int>(every.count() - lastShown_.elapsed()));
    }
}

void TransmittersWindow::showHeard() {
    lastShown_.start();
    const std::size_t rowsHeard = model_->flush();
    if (rowsHeard > 1) {
        // Heard with others: the view holds still. Jumping between rows of a burst from many
        // transmitters shows none of them long enough to read, and repaints every row each time.
        followRow_.reset();
        move_.stop();
    }
    follow();
    // The lines above and below the table are laid out and painted anew at each change of
    // their text: in a burst they follow at the slower pace.
    if (rowsHeard > 1 && lastCounted_.isValid() && !lastCounted_.hasExpired(kMoveEvery.count())) {
        if (!count_.isActive()) {
            count_.start(static_cast<int>(kMoveEvery.count() - lastCounted_.elapsed()));
        }
        return;
    }
    showProgress();
}

void TransmittersWindow::follow() {
    // Shown without taking the keyboard: the view scrolls to the row heard last, in bold; an
    // edit under way is left alone.
    const QWidget* focused = QApplication::focusWidget();
    const bool editing = focused != nullptr && focused != view_ && view_->isAncestorOf(focused);
    // Nor does it move under the pointer, or while the operator clicked, scrolled or typed in
    // it a moment ago: a double click must land on the row aimed at.
    const bool aiming =
        view_->viewport()->underMouse() ||
        (operatorTouched_.isValid() && !operatorTouched_.hasExpired(kHoldAfterTouch.count()));
    if (followRow_ && *followRow_ < model_->rowCount() && isVisible() && !editing && !aiming) {
        if (lastMoved_.isValid() && !lastMoved_.hasExpired(kMoveEvery.count())) {
            // Moved a moment ago: the row heard last by then is followed then.
            if (!move_.isActive()) {
                move_.start(static_cast<int>(kMoveEvery.count() - lastMoved_.elapsed()));
            }
            return;
        }
        const QModelIndex shown = proxy_->mapFromSource(model_->index(*followRow_, 0));
        if (shown.isValid()) {
            const int before = view_->verticalScrollBar()->value();
            view_->scrollTo(shown);
            if (view_->verticalScrollBar()->value() != before) {
                lastMoved_.start();
            }
        }
    }
    followRow_.reset();
}

QString TransmittersWindow::ProgressText() const {
    const capture::WalkTest& walk = table_.walk();
    if (!walk.started) {
        return "Walk test: not started";
    }
    QString shown =
        QString::number(walk.heard) + " of " + QString::number(walk.expected) + " heard";
    const auto now = model_->now();
    if (walk.running()) {
        // The gap goes before the clock: a screen reader reads what comes before it.
        if (walk.linkDown()) {
            const capture::LinkGap& gap = walk.gaps.back();
            shown += QString(gap.lost ? ", receiver link down" : ", not listening") + " since " +
                     text(capture::clockTime(gap.from));
        }
        shown = "Walk test: " + shown + " · " +
                text(capture::spanText(
                    std::chrono::duration_cast<std::chrono::seconds>(now - walk.from)));
        if (walk.limit) {
            const auto left =
                *walk.limit - std::chrono::duration_cast<std::chrono::seconds>(now - walk.from);
            shown += ", " + text(capture::spanText(left)) + " left";
        }
        return shown;
    }
    shown = "Walk test " +
            QString(walk.end == capture::WalkEnd::TimeUp ? "ended at its limit" : "stopped") +
            ": " + shown;
    if (!walk.gaps.empty()) {
        std::chrono::seconds down{};
        for (const capture::LinkGap& gap : walk.gaps) {
            down += std::chrono::duration_cast<std::chrono::seconds>(gap.to - gap.from);
        }
        shown += ", receiver not heard for " + text(capture::spanText(down)) +
                 (walk.linkDown() ? " (to the end)" : "");
    }
    return shown;
}

QString TransmittersWindow::TotalsText() const {
    QString shown = QString::number(table_.listedHeard()) + " of " +
                    QString::number(table_.listedCount()) + " listed heard, " +
                    QString::number(table_.othersHeard()) + " not listed";
    if (table_.missingAfter()) {
        shown += ", " + QString::number(missing_) + " missing";
    }
    if (table_.strangersLetGo() > 0) {
        shown += ", " + QString::number(table_.strangersLetGo()) +
                 " not listed let go (heard longest ago; " +
                 QString::number(table_.strangersKept()) + " are kept)";
    }
    return shown + ", " + QString::number(table_.testMessages()) +
           (table_.testMessages() == 1 ? " test message" : " test messages") +
           (table_.missingAfter() ? clockStep_ : QString());
}

// Missing is a matter of the clock: counted when the clock ticks, not at each message.
void TransmittersWindow::countMissing() {
    missing_ = 0;
    if (!table_.missingAfter()) {
        return;
    }
    const auto now = model_->now();
    for (const Transmitter& t : table_.rows()) {
        missing_ += table_.state(t, now) == TransmitterState::Missing ? 1 : 0;
    }
    // Said where the missing are counted, and kept there: one look at the window tells why
    // a last-heard time may lie ahead of the clock.
    if (const auto step = table_.takeClockStep()) {
        const auto span = *step < std::chrono::seconds(0) ? -*step : *step;
        clockStep_ = "; the clock was set " +
                     QString(*step < std::chrono::seconds(0) ? "back " : "forward ") +
                     text(capture::spanText(span)) + " at " + text(capture::clockTime(now)) +
                     " (silence is measured by the time that passed)";
    }
}

void TransmittersWindow::showProgress() {
    lastCounted_.start();
    count_.stop();
    const QString progress = ProgressText();
    if (progress_->text() != progress) {
        progress_->setText(progress);
    }
    // A screen reader reads the progress without its running clock, so it is told at each
    // transmitter heard, not every second (a changed name tells itself).
    const QString spoken = progress.left(progress.indexOf(" · "));
    if (progress_->accessibleName() != spoken) {
        progress_->setAccessibleName(spoken);
    }
    totals_->setText(TotalsText());
    startWalk_->setEnabled(!table_.walk().running());
    stopWalk_->setEnabled(table_.walk().running());
}

// Ticks only while something shown moves with the clock: a walk test running, or the
// missing interval set.
void TransmittersWindow::followClock() {
    const bool walking = table_.walk().running();
    if (walking || table_.missingAfter()) {
        const int interval = walking ? 1000 : 5000;
        if (!clock_.isActive() || clock_.interval() != interval) {
            clock_.start(interval);
        }
    } else {
        clock_.stop();
    }
}

void TransmittersWindow::tick() {
    const bool ended = table_.endWalkIfDue(model_->now());
    model_->timesChanged();
    countMissing();
    showProgress();
    followClock();
    if (ended) {
        QApplication::beep();
        QAccessibleEvent alert(progress_, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

bool TransmittersWindow::OpenList(const QString& path) {
    const std::string shown = QDir::toNativeSeparators(path).toStdString();
#ifdef _WIN32
    const std::filesystem::path file(path.toStdWString());
#else
    const std::filesystem::path file(QFile::encodeName(path).toStdString());
#endif
    // Read beside the window (the receiver is answered meanwhile), with the bounds every front
    // end reads a list with: a FIFO, a device or a file of a million bad lines cannot hang it.
    capture::ListProblems problems;
    capture::TransmitterList parsed;
    bool completed = false;
    try {
        completed = runInBackground(
            this, "Reading the transmitter list…",
            static_cast<std::size_t>(std::max<qint64>(QFileInfo(path).size(), 0)),
            [&](BackgroundJob& job) {
                capture::ListReading reading;
                reading.progress = [&job](std::size_t done, std::size_t) {
                    job.done.store(done);
                    return !job.isCancelled();
                };
                try {
                    parsed = capture::TransmitterList::read(file, problems, reading);
                } catch (const capture::ListCancelled&) {
                    return false;
                }
                return true;
            });
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("The transmitter list \"" + shown +
                                 "\" cannot be used: " + e.what());
    }
    if (!completed) {
        return false;
    }
    file_ = std::move(parsed);
    problemsUntold_.clear();
    listPath_ = path;
    table_.applyList(file_.entries());
    followRow_.reset();
    model_->reload();
    namesUnsaved_ = false;
    showListState("List: " + QDir::toNativeSeparators(path) + " (" +
                  QString::number(file_.entries().size()) + " transmitters" +
                  (file_.readAsWindows1252() ? ", read as Windows-1252, not UTF-8" : "") + ")");
    if (!problems.aboutFile.empty()) {
        list_->setToolTip("The list " + text(problems.aboutFile) + "; it is saved so.");
    }
    showProgress();
    if (listUsed) {
        listUsed(path);
    }
    if (problems.total() > 0) {
        std::string told = "Some lines of the transmitter list " +
                           QFileInfo(path).fileName().toStdString() +
                           " were not used or were changed; the others were:";
        for (const capture::ListProblem& problem : problems.told) {
            told += "\nLine " + std::to_string(problem.line) + ": " + problem.text;
        }
        if (problems.more > 0) {
            told += "\n… " + problems.moreText();
        }
        // A list opened at the start, before the window is asked for, tells its lines when it
        // is: the operator came for the main window.
        if (isVisible()) {
            desktop().showException(text(told));
        } else {
            problemsUntold_ = text(told);
            showListState(listText_ + " — " + QString::number(problems.total()) +
                          (problems.total() == 1 ? " line" : " lines") + " not used or changed");
        }
    }
    return true;
}

void TransmittersWindow::OpenListClick() {
    const QString path = desktop().getOpenFileName(this, "Open the transmitter list", listPath_,
                                                   "Transmitter list (CSV)|*.csv");
    if (!path.isEmpty()) {
        OpenList(path);
    }
}

void TransmittersWindow::saveListTo(const QString& path) {
    bool becameUtf8 = false;
    // The first list saved here holds what the table expects: every transmitter in it.
    const std::string saved = file_.write(table_.listEntries(listPath_.isEmpty()), &becameUtf8);
    writeLogFile(path, saved);
    std::vector<capture::ListProblem> ignored;
    // The file as saved is the one later saves write back.
    file_ = capture::TransmitterList::parse(saved, ignored);
    listPath_ = path;
    namesUnsaved_ = false;
    showListState("List: " + QDir::toNativeSeparators(path) + " (" +
                  QString::number(file_.entries().size()) + " transmitters, saved" +
                  (becameUtf8 ? " as UTF-8: a name has a character Windows-1252 lacks"
                   : file_.readAsWindows1252() ? " as Windows-1252"
                                               : "") +
                  ")");
    if (listUsed) {
        listUsed(path);
    }
}

// The list line and the title say when names typed here are not in a file yet.
void TransmittersWindow::showListState(const QString& text) {
    listText_ = text;
    list_->setText(namesUnsaved_ ? text + " — names not saved" : text);
    setWindowModified(namesUnsaved_);
}

bool TransmittersWindow::saveList(bool askWhere) {
    QString path = listPath_;
    if (askWhere || path.isEmpty()) {
        path = desktop().getSaveFileName(
            this, "Save the transmitter list",
            path.isEmpty() ? QDir::current().filePath("transmitters.csv") : path,
            "Transmitter list (CSV)|*.csv", "csv");
    }
    if (path.isEmpty()) {
        return false;
    }
    saveListTo(path);
    return true;
}

void TransmittersWindow::SaveListClick() {
    saveList(false);
}

void TransmittersWindow::SaveListAsClick() {
    saveList(true);
}

bool TransmittersWindow::CanClose() {
    const bool walk = table_.walk().started && !walkExported_;
    if (!namesUnsaved_ && !walk) {
        return true;
    }
    QStringList lost;
    if (namesUnsaved_) {
        lost << "names typed here are not saved in a list";
    }
    if (walk) {
        lost << "the walk test's report is not exported";
    }
    QString said = lost.join(", and ") + ".";
    said[0] = said[0].toUpper();
    QMessageBox ask(QMessageBox::Warning, "Close — NIRA-7",
                    said + " Save them before the program closes?",
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
    ask.setObjectName("CloseQuestion");
    ask.button(QMessageBox::Save)->setText("&Save");
    ask.button(QMessageBox::Discard)->setText("&Discard");
    ask.setDefaultButton(QMessageBox::Save);
    ask.setEscapeButton(QMessageBox::Cancel);
    const int answer = ask.exec();
    if (answer == QMessageBox::Discard) {
        return true;
    }
    if (answer != QMessageBox::Save) {
        return false;
    }
    // A file that cannot be written keeps the program open, with what was typed.
    try {
        return (!namesUnsaved_ || saveList(false)) && (!walk || exportReport());
    } catch (const std::exception& e) {
        desktop().showException(text(e.what()) + "\nThe program stays open, with what was typed.");
        return false;
    }
}

void TransmittersWindow::StartWalkClick() {
    if (table_.walk().running()) {
        return;
    }
    walkExported_ = false;
    const int minutes = walkLimit_->value();
    // Without the site's list every transmitter in the table is expected, named or not.
    table_.startWalk(model_->now(),
                     minutes > 0
                         ? std::optional<std::chrono::seconds>(std::chrono::minutes(minutes))
                         : std::nullopt,
                     !listPath_.isEmpty());
    model_->timesChanged();
    // Unheard first: the walk column sorts them to the top.
    view_->sortByColumn(TransmitterModel::ColWalk, Qt::AscendingOrder);
    showProgress();
    followClock();
    // Last: a limit that cannot be kept is told, with the test running.
    if (walkLimitUsed) {
        walkLimitUsed(minutes);
    }
}

void TransmittersWindow::StopWalkClick() {
    table_.stopWalk(model_->now());
    model_->timesChanged();
    showProgress();
    followClock();
}

void TransmittersWindow::ExportReportClick() {
    exportReport();
}

bool TransmittersWindow::exportReport() {
    const QString suggested = QDir::current().filePath(
        "walk-test-" + QDateTime::currentDateTime().toString("yyyy-MM-dd-HHmm") + ".csv");
    const QString path = desktop().getSaveFileName(this, "Export the walk test's report", suggested,
                                                   "Walk test report (CSV)|*.csv", "csv");
    if (path.isEmpty()) {
        return false;
    }
    // The summary goes beside the report under the same name: a file of that name is the
    // operator's own (a handover note), replaced only when they say so. Asked before anything
    // is written, so Cancel leaves both files as they were.
    const QFileInfo info(path);
    QString summary = info.dir().filePath(info.completeBaseName() + ".txt");
    if (QFileInfo::exists(summary)) {
        QMessageBox ask(QMessageBox::Question, "Export report — NIRA-7",
                        "\"" + QDir::toNativeSeparators(summary) +
                            "\" already exists. The walk test's summary goes beside the report "
                            "under that name: replace it, or keep it and write the summary "
                            "under another name?",
                        QMessageBox::NoButton, this);
        ask.setObjectName("SummaryExistsQuestion");
        QPushButton* keep = ask.addButton("&Keep both", QMessageBox::AcceptRole);
        QPushButton* replace = ask.addButton("&Replace", QMessageBox::DestructiveRole);
        ask.addButton(QMessageBox::Cancel);
        ask.setDefaultButton(keep);
        ask.exec();
        if (ask.clickedButton() == keep) {
            for (int n = 1; QFileInfo::exists(summary); ++n) {
                summary =
                    info.dir().filePath(info.completeBaseName() + "-summary" +
                                        (n > 1 ? "-" + QString::number(n) : QString()) + ".txt");
            }
        } else if (ask.clickedButton() != replace) {
            return false;
        }
    }
    // As the list is written, so the spreadsheet that keeps it opens the report in columns;
    // without one, as the system's spreadsheets read: ";" where a comma is the decimal point.
    const bool commaDecimals = QLocale().decimalPoint() == QStringLiteral(",");
    const capture::TransmitterTable::ReportHeading heading{
        (QCoreApplication::applicationName() + " " + QCoreApplication::applicationVersion())
            .trimmed()
            .toStdString(),
        QDir::toNativeSeparators(listPath_).toStdString(), port_.toStdString(),
        capture::WallClock::now()};
    writeLogFile(path,
                 listPath_.isEmpty()
                     ? table_.walkReportCsv(commaDecimals ? ';' : ',', commaDecimals, heading)
                     : table_.walkReportCsv(file_.separator(), file_.hasByteOrderMark(), heading));
    writeLogFile(summary, table_.walkSummary(model_->now()));
    walkExported_ = !table_.walk().running();
    return true;
}

void TransmittersWindow::ResetCountsClick() {
    QMessageBox ask(QMessageBox::Question, "Reset counts — NIRA-7",
                    "Forget what was heard? The messages, repeats, first and last heard and "
                    "last fields of every transmitter, the test messages and the transmitters "
                    "not on the list are cleared, here and in the record kept on disk. Names, "
                    "the list and the walk test stay.",
                    QMessageBox::Yes | QMessageBox::No, this);
    ask.setObjectName("ResetCountsQuestion");
    ask.setDefaultButton(QMessageBox::No);
    ask.setEscapeButton(QMessageBox::No);
    if (ask.exec() != QMessageBox::Yes) {
        return;
    }
    table_.forgetHeard(model_->now());
    followRow_.reset();
    model_->reload();
    countMissing();
    showProgress();
    if (countsReset) {
        countsReset();
    }
}

void TransmittersWindow::setHandoverNames(const QString& site, const QString& installer) {
    site_ = site;
    installer_ = installer;
}

void TransmittersWindow::HandoverReportClick() {
    // Who and where: asked each time, the last answers given again (a site is often walked by
    // the same installer more than once).
    QDialog ask(this);
    ask.setObjectName("HandoverQuestion");
    ask.setWindowTitle("Handover report — NIRA-7");
    auto* site = new QLineEdit(site_, &ask);
    site->setObjectName("HandoverSite");
    auto* installer = new QLineEdit(installer_, &ask);
    installer->setObjectName("HandoverInstaller");
    auto* form = new QFormLayout(&ask);
    form->addRow("&Site:", site);
    form->addRow("&Installer:", installer);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &ask);
    connect(buttons, &QDialogButtonBox::accepted, &ask, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &ask, &QDialog::reject);
    form->addRow(buttons);
    if (ask.exec() != QDialog::Accepted) {
        return;
    }
    site_ = site->text().trimmed();
    installer_ = installer->text().trimmed();
    const QString path = desktop().getSaveFileName(
        this, "Save the handover report",
        QDir::current().filePath("handover-" +
                                 QDateTime::currentDateTime().toString("yyyy-MM-dd-HHmm") + ".pdf"),
        "Handover report (PDF)|*.pdf", "pdf");
    if (path.isEmpty()) {
        return;
    }
    const HandoverDetails details{
        site_,
        installer_,
        port_,
        QDir::toNativeSeparators(listPath_),
        (QCoreApplication::applicationName() + " " + QCoreApplication::applicationVersion())
            .trimmed(),
        capture::WallClock::now()};
    const QByteArray pdf = handoverPdf(handoverHtml(table_, details), "Walk test handover report");
    writeLogFile(path, pdf.toStdString());
    if (handoverNamesUsed) {
        handoverNamesUsed(site_, installer_);
    }
}

void TransmittersWindow::CopySummaryClick() {
    QApplication::clipboard()->setText(text(table_.walkSummary(model_->now())));
}

void hearTransmitter(capture::TransmitterTable& table, TransmittersWindow* window,
                     const receiver::EventBody& body, capture::TimePoint at) {
    capture::TransmitterTable::Heard heard = table.onEvent(body, at);
    // Only a new row can take the strangers past their bound.
    if (heard.added) {
        const auto letGo = table.letGoStrangers();
        if (letGo.any()) {
            if (window != nullptr) {
                window->letGo(letGo);
            }
            const auto row = table.rowOf(capture::transmitterIdOf(body));
            if (!row) {
                return;  // let go at once: none are kept
            }
            heard.row = *row;
        }
    }
    if (window != nullptr) {
        window->heard(heard);
    }
}

}  // namespace nira::ui
