// The transmitters window: the table follows messages by inserting and changing rows (never
// resetting), filters by ID, name or Smart letters, takes names and saves them into the site's
// list without losing what the file had, tells a list's bad lines, runs a walk test by keyboard
// and exports its report; the list last used comes back at the next start.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <QAccessible>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include "../support/scoped_env.hpp"
#include "capture/transmitter_store.hpp"
#include "ui/handover_report.hpp"
#include "ui/main_form.hpp"
#include "ui/transmitters_window.hpp"
#include "ui_support.hpp"

namespace nira::ui {
namespace {

using nira::testing::readFile;
using nira::testing::RecordingDesktop;
using nira::testing::TempDir;
using nira::testing::TestRegistry;
using nira::testing::writeFile;

receiver::EventBody event(capture::TransmitterId id, std::uint8_t dt = 0x20) {
    return {0x01,
            static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            dt,
            0x00,
            0x12,
            0x34,
            0x56};
}

struct Fixture {
    capture::TransmitterTable table;
    TransmittersWindow window{table};
    capture::TimePoint clock = capture::WallClock::now();

    Fixture() {
        window.model().now = [this] { return clock; };
    }
    void hear(capture::TransmitterId id, std::uint8_t dt = 0x20) {
        hearTransmitter(table, &window, event(id, dt), clock);
    }
    // Shown small, so that most rows are out of view.
    void showSmall() {
        window.resize(700, 300);
        window.ShowTransmitters();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    bool inView(int row) const {
        const int at = window.view()->rowViewportPosition(row);
        return at >= 0 && at < window.view()->viewport()->height();
    }
    QStringList shownIds() const {
        QStringList ids;
        const QAbstractItemModel* shown = window.view()->model();
        for (int row = 0; row < shown->rowCount(); ++row) {
            ids << shown->index(row, TransmitterModel::ColId).data().toString();
        }
        return ids;
    }
};

// Answers the next question box with a key, as the operator would, whenever it comes up while
// the answer is kept (at most ten seconds): a box that comes later than expected is answered all
// the same, and one the key does not close is closed after two seconds (the test fails), never
// left to block it. Gives what the box asked, once answered. Kept by the test, so that no poll
// outlives it to answer the next test's box or to be left behind at the end.
class [[nodiscard]] BoxAnswer {
  public:
    explicit BoxAnswer(Qt::Key key) : poll_(std::make_unique<Poll>()) {
        Poll* poll = poll_.get();
        QObject::connect(&poll->timer, &QTimer::timeout, [poll, key] {
            bool done = --poll->left == 0;
            if (!poll->pressed) {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    poll->asked = box->text();
                    poll->box = box;
                    poll->pressed = true;
                    QTest::keyClick(box, key);
                }
            } else if (poll->box == nullptr || !poll->box->isVisible()) {
                done = true;
            } else if (++poll->since == 100) {
                ADD_FAILURE() << "the key did not answer " << poll->asked.toStdString();
                poll->box->reject();
                done = true;
            }
            if (done) {
                poll->timer.stop();
            }
        });
        poll->timer.start(20);
    }

    const QString& operator*() const { return poll_->asked; }
    const QString* operator->() const { return &poll_->asked; }

  private:
    struct Poll {
        QTimer timer;
        int left = 500;
        bool pressed = false;
        QPointer<QMessageBox> box;
        int since = 0;
        QString asked;
    };
    std::unique_ptr<Poll> poll_;
};

BoxAnswer answerNextBox(Qt::Key key) {
    return BoxAnswer(key);
}

// Does what the operator does in the next modal dialog of that name, once it is up (within ten
// seconds); a dialog still up two seconds later is rejected (the test fails).
class [[nodiscard]] DialogAnswer {
  public:
    DialogAnswer(const char* name, std::function<void(QDialog&)> act) {
        QObject::connect(&timer_, &QTimer::timeout, [this, name, act = std::move(act)] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!acted_ && dialog != nullptr && dialog->objectName() == name) {
                acted_ = true;
                dialog_ = dialog;
                act(*dialog);
            } else if (acted_ && (dialog_ == nullptr || !dialog_->isVisible() || ++since_ == 100)) {
                if (dialog_ != nullptr && dialog_->isVisible()) {
                    ADD_FAILURE() << "the dialog " << name << " stayed up";
                    dialog_->reject();
                }
                timer_.stop();
            }
            if (++ticks_ == 500) {
                timer_.stop();
            }
        });
        timer_.start(20);
    }
    bool acted() const { return acted_; }

  private:
    QTimer timer_;
    bool acted_ = false;
    QPointer<QDialog> dialog_;
    int since_ = 0;
    int ticks_ = 0;
};

TEST(TransmittersWindow, MessagesInsertAndChangeRowsAndNeverResetTheModel) {
    RecordingDesktop desktop;
    Fixture f;
    f.window.show();
    int inserted = 0;
    QObject::connect(
        &f.window.model(), &QAbstractItemModel::rowsInserted,
        [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
    QSignalSpy changed(&f.window.model(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&f.window.model(), &QAbstractItemModel::modelReset);
    f.hear(0x111111);
    f.hear(0x222222);
    f.hear(0x111111);  // a repeat
    f.clock += std::chrono::seconds(3);
    f.hear(0x111111, 0x30);
    // Shown at once after a quiet spell, a burst within half a second: rows inserted, then
    // changed.
    ASSERT_TRUE(nira::testing::waitUntil([&] { return f.shownIds().size() == 2; }));
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(f.shownIds(), (QStringList{"111111", "222222"}));
    f.hear(0x222222, 0x31);
    ASSERT_TRUE(nira::testing::waitUntil([&] { return changed.count() > 0; }));
    EXPECT_EQ(inserted, 2);
    const QAbstractItemModel* shown = f.window.view()->model();
    EXPECT_EQ(shown->index(0, TransmitterModel::ColMessages).data().toString(), "2");
    EXPECT_EQ(shown->index(0, TransmitterModel::ColRepeats).data().toString(), "1");
    EXPECT_EQ(shown->index(0, TransmitterModel::ColDt).data().toString(), "30");
    EXPECT_EQ(shown->index(0, TransmitterModel::ColState).data().toString(), "heard (not listed)");
    // The Smart letters pin by pin, as the main window's Smart line reads them.
    EXPECT_EQ(shown->index(0, TransmitterModel::ColSmart).data(Qt::ToolTipRole).toString(),
              "Smart: A0=H, A1=D, A2=H, A3=D, A4=H, A5=D, A6=H, A7=D, D3=H, D2=D, D1=H, D0=D");
    // Sorted by messages, most first, the sort follows a change.
    f.window.view()->sortByColumn(TransmitterModel::ColMessages, Qt::DescendingOrder);
    f.hear(0x222222, 0x40);
    f.hear(0x222222, 0x41);
    EXPECT_TRUE(nira::testing::waitUntil([&] {
        return f.shownIds() == QStringList{"222222", "111111"};
    }));
    EXPECT_TRUE(desktop.messages.empty());
}

// A neighbour's system heard for weeks: strangers past the bound leave the view as rows removed,
// never a reset, and a name being typed into a listed row stays in its editor.
TEST(TransmittersWindow, StrangersLetGoLeaveTheViewWithoutTakingAnEditAway) {
    RecordingDesktop desktop;
    Fixture f;
    f.table.setStrangersKept(2);
    f.table.applyList({{0x111111, ""}});
    f.window.model().reload();
    f.window.show();
    QSignalSpy reset(&f.window.model(), &QAbstractItemModel::modelReset);
    f.hear(0x111111);
    for (capture::TransmitterId id = 0xA00001; id <= 0xA00003; ++id) {
        f.clock += std::chrono::seconds(1);
        f.hear(id);
    }
    f.window.model().flush();
    ASSERT_EQ(f.shownIds(), (QStringList{"111111", "A00001", "A00002", "A00003"}));
    // The installer types a name into the listed row while strangers keep coming.
    QTableView* view = f.window.view();
    view->setCurrentIndex(view->model()->index(0, TransmitterModel::ColName));
    view->edit(view->currentIndex());
    auto* editor = view->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor, "Hall");
    for (capture::TransmitterId id = 0xA00004; id <= 0xA00006; ++id) {
        f.clock += std::chrono::seconds(1);
        f.hear(id);
    }
    f.window.model().flush();
    EXPECT_EQ(f.table.rows().size(), 3U) << "down to the bound: the listed and two strangers";
    EXPECT_EQ(f.shownIds(), (QStringList{"111111", "A00005", "A00006"}));
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(view->viewport()->findChild<QLineEdit*>(), editor) << "the edit is still open";
    EXPECT_EQ(editor->text(), "Hall");
    QTest::keyClick(editor, Qt::Key_Return);  // committed from the event loop
    EXPECT_TRUE(nira::testing::waitUntil([&] { return f.table.rows()[0].name == "Hall"; }));
    EXPECT_NE(f.window.TotalsText().indexOf("4 not listed let go"), -1)
        << f.window.TotalsText().toStdString();
    EXPECT_TRUE(desktop.messages.empty());
}

TEST(TransmittersWindow, TheFilterFindsByIdNameOrSmartLetters) {
    RecordingDesktop desktop;
    Fixture f;
    f.table.applyList({{0x111111, "Front door"}, {0x900000, "Garage"}, {0xABCDEF, "Loft"}});
    f.window.model().reload();
    const struct {
        const char* typed;
        QStringList ids;
    } cases[]{
        {"", {"111111", "900000", "ABCDEF"}},
        {"front", {"111111"}},
        {"abcd", {"ABCDEF"}},
        {"fdhh", {"900000"}},
        {"  GARAGE ", {"900000"}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        f.window.filter()->setText(c.typed);
        EXPECT_EQ(f.shownIds(), c.ids) << c.typed;
    }
}

TEST(TransmittersWindow, ANameGivenInTheTableIsSavedIntoTheListWithAllItHad) {
    RecordingDesktop desktop;
    TempDir dir;
    const std::string had = "zone;id;name;note\r\n1;111111;Hall;\"a; b\"\r\n2;bad;x;y\r\n";
    writeFile(dir / "site.csv", had);
    Fixture f;
    QStringList used;
    f.window.listUsed = [&](const QString& path) { used << path; };
    const QString path = QString::fromStdString((dir / "site.csv").string());
    f.window.show();  // opened from the window: its bad lines are told at once
    ASSERT_TRUE(f.window.OpenList(path));
    ASSERT_EQ(desktop.messages.size(), 1U);
    EXPECT_NE(desktop.messages[0].find("Line 3: \"bad\" is not a transmitter ID"),
              std::string::npos)
        << desktop.messages[0];
    f.hear(0x222222);
    f.window.model().flush();
    const QModelIndex name = f.window.model().index(1, TransmitterModel::ColName);
    ASSERT_TRUE(f.window.model().setData(name, " Kitchen ", Qt::EditRole));
    EXPECT_EQ(f.window.model().index(1, TransmitterModel::ColState).data().toString(), "heard");
    f.window.SaveListClick();
    EXPECT_EQ(readFile(dir / "site.csv"), had + ";222222;Kitchen;\r\n");
    EXPECT_EQ(used, (QStringList{path, path}));
    // A list that is no list is refused with its name, and the table stays.
    writeFile(dir / "other.csv", "name\nx\n");
    EXPECT_THROW(f.window.OpenList(QString::fromStdString((dir / "other.csv").string())),
                 std::runtime_error);
    EXPECT_EQ(f.table.rows().size(), 2U);
}

// Lists no site would keep, through Open list: refused at once with a sentence naming the file
// (a FIFO nobody writes to, a device without end), or read with their bad lines told as a few
// and a count; never a hang or a crash.
TEST(TransmittersWindow, AnyListGetsAClearAnswerWithoutAHang) {
    RecordingDesktop desktop;
    TempDir dir;
    Fixture f;
    f.window.show();
    std::vector<std::string> refused = {dir.path().string()};
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((dir / "fifo.csv").c_str(), 0600), 0);
    refused.push_back((dir / "fifo.csv").string());
    refused.push_back("/dev/zero");
#endif
    for (const std::string& path : refused) {
        try {
            f.window.OpenList(QString::fromStdString(path));
            ADD_FAILURE() << "opened " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + path + "\" cannot be used: it is a"),
                      std::string::npos)
                << e.what();
        }
    }
    std::string text = "id,name\n111111,T\xED\xA0\x80r\n";
    for (int i = 0; i < 200'000; ++i) {
        text += "zz" + std::to_string(i) + ",\n";
    }
    writeFile(dir / "bad.csv", text);
    ASSERT_TRUE(f.window.OpenList(QString::fromStdString((dir / "bad.csv").string())));
    ASSERT_EQ(desktop.messages.size(), 1U);
    EXPECT_NE(desktop.messages[0].find("and 199980 more lines"), std::string::npos)
        << desktop.messages[0].substr(0, 300);
    EXPECT_LT(desktop.messages[0].size(), 4000U);
    ASSERT_EQ(f.table.rows().size(), 1U);
    EXPECT_EQ(f.table.rows()[0].name, "T\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDr");
}

TEST(TransmittersWindow, AWalkTestByKeyboardShowsItsProgressAndExportsItsReport) {
    RecordingDesktop desktop;
    TempDir dir;
    const nira::testing::ScopedEnv answer("NIRA7_FILE_ANSWER", (dir / "walk.csv").string());
    Fixture f;
    f.table.applyList({{0x111111, "Front door"}, {0x222222, "Back door"}});
    f.window.model().reload();
    f.window.ShowTransmitters();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
    auto* progress = f.window.findChild<QLabel*>("WalkProgress");
    EXPECT_EQ(progress->text(), "Walk test: not started");
    f.window.walkLimit()->setValue(10);
    QTest::keyClick(&f.window, Qt::Key_F5);
    ASSERT_TRUE(f.table.walk().running());
    // The unheard first: sorted by the walk column.
    f.clock += std::chrono::seconds(65);
    f.hear(0x222222);
    // Shown within a moment, not at each message.
    const QString heard = "Walk test: 1 of 2 heard · 1 min 5 s, 8 min 55 s left";
    EXPECT_TRUE(nira::testing::waitUntil([&] { return progress->text() == heard; }))
        << progress->text().toStdString();
    EXPECT_EQ(f.shownIds(), (QStringList{"111111", "222222"}));
    // A screen reader reads the progress, without the clock that changes every second.
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(progress);
    ASSERT_NE(spoken, nullptr);
    EXPECT_EQ(spoken->text(QAccessible::Name), "Walk test: 1 of 2 heard");
    EXPECT_EQ(spoken->text(QAccessible::Description), "Walk test progress");
    EXPECT_FALSE(f.window.findChild<QPushButton*>("StartWalk")->isEnabled());
    QTest::keyClick(&f.window, Qt::Key_F5);
    EXPECT_FALSE(f.table.walk().running());
    EXPECT_EQ(progress->text(), "Walk test stopped: 1 of 2 heard");
    QTest::keyClick(&f.window, Qt::Key_E, Qt::ControlModifier);
    const std::string report = readFile(dir / "walk.csv");
    // What it is of, a blank line, then the rows under their header.
    EXPECT_EQ(report.substr(0, report.find(",")), "Walk test report");
    const std::size_t rows = report.find("\r\n\r\n");
    ASSERT_NE(rows, std::string::npos) << report;
    EXPECT_EQ(report.substr(rows + 4, report.find("\r\n", rows + 4) - rows - 4),
              "id,smart,name,walk_test,walk_first_heard,walk_messages,messages,repeats,"
              "first_heard,last_heard,st,dt,d1,xxxx,cs");
    EXPECT_NE(report.find("\r\n111111,HDHDHDHDHDHD,Front door,not heard,"), std::string::npos);
    EXPECT_NE(readFile(dir / "walk.txt").find("1 of 2 expected transmitters heard."),
              std::string::npos);
    EXPECT_TRUE(desktop.messages.empty());
}

// Without the site's list every transmitter in the table is expected; a name given in place
// changes nothing about that. With a list opened, its transmitters are.
TEST(TransmittersWindow, WithoutAListEveryTransmitterIsExpectedNamedOrNot) {
    RecordingDesktop desktop;
    TempDir dir;
    Fixture f;
    for (const capture::TransmitterId id : {0x111111U, 0x222222U, 0x333333U, 0x444444U}) {
        f.hear(id);
    }
    f.window.model().flush();
    ASSERT_TRUE(f.window.model().setData(f.window.model().index(0, TransmitterModel::ColName),
                                         "Hall", Qt::EditRole));
    f.window.ShowTransmitters();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
    QTest::keyClick(&f.window, Qt::Key_F5);
    ASSERT_TRUE(f.table.walk().running());
    EXPECT_EQ(f.table.walk().expected, 4U);
    EXPECT_EQ(f.window.ProgressText().left(28), "Walk test: 0 of 4 heard · 0 ")
        << f.window.ProgressText().toStdString();
    QTest::keyClick(&f.window, Qt::Key_F5);
    writeFile(dir / "site.csv", "id,name\n111111,Hall\n222222,Loft\n");
    ASSERT_TRUE(f.window.OpenList(QString::fromStdString((dir / "site.csv").string())));
    QTest::keyClick(&f.window, Qt::Key_F5);
    EXPECT_EQ(f.table.walk().expected, 2U);
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
}

// The summary goes beside the report under its name: the operator's own file of that name is
// replaced only when they say so (Enter keeps both, Esc writes nothing).
TEST(TransmittersWindow, ExportNeverReplacesTheOperatorsOwnFileWithoutAsking) {
    RecordingDesktop desktop;
    TempDir dir;
    const nira::testing::ScopedEnv answer("NIRA7_FILE_ANSWER", (dir / "Handover.csv").string());
    writeFile(dir / "Handover.txt", "my own note");
    Fixture f;
    f.hear(0x111111);
    f.window.ShowTransmitters();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
    QTest::keyClick(&f.window, Qt::Key_F5);
    QTest::keyClick(&f.window, Qt::Key_F5);
    const auto exportAnswering = [&](Qt::Key key) {
        // The window has the keyboard again after the last box, before the next is asked for.
        f.window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&f.window));
        const auto asked = answerNextBox(key);
        QTest::keyClick(&f.window, Qt::Key_E, Qt::ControlModifier);
        return *asked;
    };
    EXPECT_NE(exportAnswering(Qt::Key_Escape).indexOf("Handover.txt\" already exists"), -1);
    EXPECT_FALSE(std::filesystem::exists(dir / "Handover.csv")) << "cancelled: nothing written";
    exportAnswering(Qt::Key_Return);
    EXPECT_EQ(readFile(dir / "Handover.txt"), "my own note");
    EXPECT_NE(readFile(dir / "Handover-summary.txt").find("expected transmitters heard"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir / "Handover.csv"));
    exportAnswering(Qt::Key_Return);
    EXPECT_TRUE(std::filesystem::exists(dir / "Handover-summary-2.txt"));
    exportAnswering(Qt::Key_R);
    EXPECT_TRUE(nira::testing::waitUntil([&] {
        return readFile(dir / "Handover.txt").find("expected transmitters heard") !=
               std::string::npos;
    }));
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
}

// The window's keys act from every control: Ctrl+E and F5 from the filter and time-limit boxes
// (which would take Ctrl+E as "end of line"); Esc in the filter box empties it before it closes
// the window.
TEST(TransmittersWindow, TheWindowsKeysWorkFromTheEditBoxes) {
    RecordingDesktop desktop;
    TempDir dir;
    const nira::testing::ScopedEnv answer("NIRA7_FILE_ANSWER", (dir / "walk.csv").string());
    Fixture f;
    f.hear(0x111111);
    f.window.ShowTransmitters();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
    QTest::keyClick(&f.window, Qt::Key_L, Qt::AltModifier);  // the time limit
    ASSERT_TRUE(f.window.walkLimit()->hasFocus() ||
                f.window.walkLimit()->isAncestorOf(QApplication::focusWidget()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F5);
    EXPECT_TRUE(f.table.walk().running());
    QTest::keyClick(&f.window, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(f.window.filter()->hasFocus());
    QTest::keyClicks(f.window.filter(), "1111");
    QTest::keyClick(f.window.filter(), Qt::Key_F5);
    EXPECT_FALSE(f.table.walk().running());
    QTest::keyClick(f.window.filter(), Qt::Key_E, Qt::ControlModifier);
    EXPECT_TRUE(std::filesystem::exists(dir / "walk.csv")) << "Ctrl+E exports from the filter";
    EXPECT_EQ(f.window.filter()->text(), "1111");
    QTest::keyClick(f.window.filter(), Qt::Key_Escape);
    EXPECT_TRUE(f.window.filter()->text().isEmpty());
    EXPECT_TRUE(f.window.isVisible()) << "the first Esc only empties the filter";
    QTest::keyClick(f.window.filter(), Qt::Key_Escape);
    EXPECT_FALSE(f.window.isVisible());
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
}

// Nothing typed or walked is lost by closing: names not saved are shown as such, and the close
// asks (Save, the default, Discard, or Esc to stay); Save list as… writes another file.
TEST(TransmittersWindow, ClosingAsksBeforeNamesOrAWalkTestAreLost) {
    RecordingDesktop desktop;
    TestRegistry registry({"COM7"});
    TempDir dir;
    const nira::testing::ScopedEnv answer("NIRA7_FILE_ANSWER", (dir / "site.csv").string());
    TMainForm form(platform::systemSerialApi(), registry.api());
    form.show();
    TransmittersWindow& window = form.Transmitters();
    hearTransmitter(const_cast<capture::TransmitterTable&>(form.TransmitterTable()), &window,
                    event(0x111111), capture::WallClock::now());
    window.model().flush();
    ASSERT_TRUE(window.model().setData(window.model().index(0, TransmitterModel::ColName), "Hall",
                                       Qt::EditRole));
    EXPECT_TRUE(window.NamesUnsaved());
    EXPECT_TRUE(window.isWindowModified());
    EXPECT_TRUE(window.findChild<QLabel*>("ListState")->text().endsWith("names not saved"));
    auto asked = answerNextBox(Qt::Key_Escape);
    form.close();
    EXPECT_NE(asked->indexOf("ames typed here are not saved"), -1) << asked->toStdString();
    EXPECT_TRUE(form.isVisible()) << "Esc: the program stays open";
    const BoxAnswer save = answerNextBox(Qt::Key_Return);
    form.close();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(readFile(dir / "site.csv"), "id,name\r\n111111,Hall\r\n");
    EXPECT_FALSE(window.NamesUnsaved());

    // A walk test not exported is asked about too; Discard closes.
    form.show();
    window.ShowTransmitters();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_F5);
    QTest::keyClick(&window, Qt::Key_F5);
    ASSERT_TRUE(form.TransmitterTable().walk().started);
    asked = answerNextBox(Qt::Key_D);
    form.close();
    EXPECT_NE(asked->indexOf("walk test's report is not exported"), -1) << asked->toStdString();
    EXPECT_TRUE(nira::testing::waitUntil([&] { return !form.isVisible(); }));
    // Save list as… writes the list into another file, which is the list from then on.
    const nira::testing::ScopedEnv other("NIRA7_FILE_ANSWER", (dir / "copy.csv").string());
    window.ShowTransmitters();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(readFile(dir / "copy.csv"), "id,name\r\n111111,Hall\r\n");
    EXPECT_EQ(window.ListPath(), QString::fromStdString((dir / "copy.csv").string()));
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
}

// Rows are selected whole: F2 edits the name whichever cell of the row was clicked.
TEST(TransmittersWindow, F2EditsTheNameWhereverTheRowWasClicked) {
    RecordingDesktop desktop;
    Fixture f;
    f.hear(0x111111);
    f.window.model().flush();
    f.window.ShowTransmitters();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
    QTableView* view = f.window.view();
    const QRect idCell = view->visualRect(view->model()->index(0, TransmitterModel::ColId));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, idCell.center());
    QTest::keyClick(view, Qt::Key_F2);
    auto* editor = view->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr) << "F2 opened no editor";
    QTest::keyClicks(editor, "Porch");
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_TRUE(nira::testing::waitUntil([&] { return f.table.rows()[0].name == "Porch"; }));
    // A double click on another cell of the row names it too.
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, idCell.center());
    editor = view->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr) << "a double click opened no editor";
    EXPECT_EQ(editor->text(), "Porch");
    QTest::keyClick(editor, Qt::Key_Escape);
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
}

// The report is written as the site's list is: a list a German spreadsheet saved (semicolons, a
// byte order mark) gives a report it opens in columns; a name holding the separator is quoted.
TEST(TransmittersWindow, TheReportFollowsTheListsSeparatorAndByteOrderMark) {
    RecordingDesktop desktop;
    TempDir dir;
    const nira::testing::ScopedEnv answer("NIRA7_FILE_ANSWER", (dir / "walk.csv").string());
    writeFile(dir / "site.csv",
              "\xEF\xBB\xBFid;name\r\n111111;\"Hall; front\"\r\n222222;T\xC3\xBCr, Nord\r\n");
    Fixture f;
    ASSERT_TRUE(f.window.OpenList(QString::fromStdString((dir / "site.csv").string())));
    f.window.ShowTransmitters();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
    QTest::keyClick(&f.window, Qt::Key_F5);
    f.hear(0x111111);
    QTest::keyClick(&f.window, Qt::Key_F5);
    QTest::keyClick(&f.window, Qt::Key_E, Qt::ControlModifier);
    const std::string report = readFile(dir / "walk.csv");
    EXPECT_EQ(report.substr(0, 20), "\xEF\xBB\xBFWalk test report;");
    EXPECT_NE(
        report.find("\r\nList;" +
                    QDir::toNativeSeparators(QString::fromStdString((dir / "site.csv").string()))
                        .toStdString() +
                    "\r\n"),
        std::string::npos)
        << report;
    EXPECT_NE(report.find("\r\n\r\nid;smart;name;walk"), std::string::npos);
    EXPECT_NE(report.find("\r\n222222;HFHFHFHFHFHF;T\xC3\xBCr, Nord;not heard;"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\r\n111111;HDHDHDHDHDHD;\"Hall; front\";heard;"), std::string::npos)
        << report;
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
}

// The wall clock set back an hour: a transmitter silent past the interval is missing all the
// same, and the totals say once, and keep saying, that the clock was set.
TEST(TransmittersWindow, AClockSetBackHidesNoMissingTransmitterAndIsSaid) {
    RecordingDesktop desktop;
    Fixture f;
    std::chrono::nanoseconds passed{0};
    f.table.followClockSteps({[&] { return f.clock; }, [&] { return passed; }});
    f.hear(0x111111);
    f.window.ShowTransmitters();
    f.window.missingAfter()->setValue(1);
    EXPECT_NE(f.window.TotalsText().indexOf(", 0 missing"), -1)
        << f.window.TotalsText().toStdString();
    f.clock -= std::chrono::hours(1);
    f.clock += std::chrono::seconds(61);
    passed += std::chrono::seconds(61);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return f.window.TotalsText().indexOf(", 1 missing") != -1; }, 10000))
        << f.window.TotalsText().toStdString();
    EXPECT_NE(f.window.TotalsText().indexOf("the clock was set back 1 h 0 min at "), -1)
        << f.window.TotalsText().toStdString();
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
}

// The view follows the transmitter heard last, but not while the operator aims at a row: a
// click (or the pointer over the table) holds it still, so a double click lands where aimed.
TEST(TransmittersWindow, TheViewFollowsTheNewestRowButHoldsStillUnderTheOperatorsHand) {
    RecordingDesktop desktop;
    Fixture f;
    ASSERT_NO_FATAL_FAILURE(f.showSmall());
    for (capture::TransmitterId id = 0x100000; id < 0x100000 + 60; ++id) {
        f.hear(id);
    }
    QScrollBar* bar = f.window.view()->verticalScrollBar();
    const auto shownRows = [&] { return f.window.view()->model()->rowCount(); };
    ASSERT_TRUE(nira::testing::waitUntil([&] { return shownRows() == 60; }));
    f.window.view()->scrollToTop();
    f.hear(0x200000);  // sorted by ID: the last row
    EXPECT_TRUE(nira::testing::waitUntil([&] { return shownRows() == 61 && f.inView(60); }))
        << "the newest row is brought into view";

    f.window.view()->scrollToTop();
    QWidget* rows = f.window.view()->viewport();
    QTest::mouseClick(rows, Qt::LeftButton, {},
                      QPoint(20, f.window.view()->rowViewportPosition(2) + 3));
    f.hear(0x200001);
    ASSERT_TRUE(nira::testing::waitUntil([&] { return shownRows() == 62; }));
    QApplication::processEvents();  // a scroll put off to the next layout would be done now
    EXPECT_EQ(bar->value(), 0) << "the view moved under the operator's click";
    EXPECT_FALSE(f.inView(61));
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
}

// A burst from many transmitters leaves the view where it is (jumping between their rows shows
// none of them and repaints every row each time); its rows and counts are shown all the same,
// and a transmitter heard alone afterwards is followed again.
TEST(TransmittersWindow, ABurstFromManyHoldsTheViewStillButShowsWhatWasHeard) {
    RecordingDesktop desktop;
    Fixture f;
    ASSERT_NO_FATAL_FAILURE(f.showSmall());
    std::vector<capture::ListEntry> site;
    for (capture::TransmitterId id = 0x100000; id < 0x100000 + 80; ++id) {
        site.push_back({id, ""});
    }
    f.table.applyList(site);
    f.window.model().reload();
    QTableView* view = f.window.view();
    ASSERT_FALSE(f.inView(79));
    // Half a second's burst from rows far down, the first alone after a quiet spell.
    for (capture::TransmitterId id = 0x100000 + 40; id < 0x100000 + 80; ++id) {
        f.hear(id);
    }
    view->scrollToTop();
    const auto messagesOf = [&](int row) {
        return view->model()->index(row, TransmitterModel::ColMessages).data().toString();
    };
    ASSERT_TRUE(nira::testing::waitUntil([&] { return messagesOf(79) == "1"; }));
    ASSERT_TRUE(nira::testing::waitUntil([&] {
        return f.window.findChild<QLabel*>("Totals")->text().startsWith("40 of 80");
    })) << f.window.findChild<QLabel*>("Totals")->text().toStdString();
    nira::testing::runFor(std::chrono::milliseconds(2500));  // past every pace of showing
    EXPECT_EQ(view->verticalScrollBar()->value(), 0) << "the view followed a burst";

    f.clock += std::chrono::seconds(5);
    f.hear(0x100000 + 70);
    EXPECT_TRUE(nira::testing::waitUntil([&] { return f.inView(70); }))
        << "a transmitter heard alone is followed";
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
}

// A list a Western spreadsheet saved as plain CSV (Windows-1252) reads right, says how it was
// read, and a name typed here is saved into it in its own code page, the rest byte for byte.
TEST(TransmittersWindow, AWindows1252ListReadsRightAndIsSavedSo) {
    RecordingDesktop desktop;
    TempDir dir;
    const std::string head = "id;name\r\n111111;T\xFCr Nord\r\n";
    writeFile(dir / "site.csv", head + "222222;Keller\r\n");
    Fixture f;
    ASSERT_TRUE(f.window.OpenList(QString::fromStdString((dir / "site.csv").string())));
    auto* state = f.window.findChild<QLabel*>("ListState");
    EXPECT_TRUE(state->text().contains("read as Windows-1252")) << state->text().toStdString();
    EXPECT_EQ(f.window.model().index(0, TransmitterModel::ColName).data().toString(),
              QString::fromUtf8("T\xC3\xBCr Nord"));
    ASSERT_TRUE(f.window.model().setData(f.window.model().index(1, TransmitterModel::ColName),
                                         QString::fromUtf8("Kellert\xC3\xBCr"), Qt::EditRole));
    f.window.SaveListClick();
    EXPECT_EQ(readFile(dir / "site.csv"), head + "222222;Kellert\xFCr\r\n");
    EXPECT_TRUE(state->text().contains("saved as Windows-1252")) << state->text().toStdString();
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
}

TEST(TransmittersWindow, TheListAndTheTimeLimitLastUsedAreThereAtTheNextStart) {
    RecordingDesktop desktop;
    // A port listed: Windows has no port key without one, and the window says so.
    TestRegistry registry({"COM7"});
    TempDir dir;
    writeFile(dir / "site.csv", "id,name\n111111,Hall\nbad,x\n");
    {
        TMainForm form(platform::systemSerialApi(), registry.api());
        form.Transmitters().OpenList(QString::fromStdString((dir / "site.csv").string()));
        form.Transmitters().walkLimit()->setValue(15);
        form.Transmitters().StartWalkClick();
    }
    desktop.messages.clear();
    TMainForm form(platform::systemSerialApi(), registry.api());
    QCoreApplication::processEvents();
    ASSERT_EQ(form.TransmitterTable().rows().size(), 1U);
    EXPECT_EQ(form.TransmitterTable().rows()[0].name, "Hall");
    // Its bad line is not told at the start, over the main window: the list line says there is
    // one, and it is told when the transmitters window is asked for (Ctrl+T).
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
    EXPECT_TRUE(form.Transmitters()
                    .findChild<QLabel*>("ListState")
                    ->text()
                    .endsWith("1 line not used or changed"));
    // The walk test's time limit, too, is the last one's.
    EXPECT_EQ(form.Transmitters().walkLimit()->value(), 15);
    form.show();
    QTest::keyClick(&form, Qt::Key_T, Qt::ControlModifier);
    EXPECT_TRUE(form.Transmitters().isVisible());
    ASSERT_EQ(desktop.messages.size(), 1U);
    EXPECT_NE(desktop.messages[0].find("Line 3: \"bad\""), std::string::npos)
        << desktop.messages[0];
    QTest::keyClick(&form, Qt::Key_T, Qt::ControlModifier);
    EXPECT_EQ(desktop.messages.size(), 1U) << "told once";
}

// The handover report names the site and the installer, says when the receiver could not be
// heard, and lists the unheard first; what was typed is escaped, and asked again next time.
TEST(TransmittersWindow, AHandoverReportNamesTheSiteAndPutsTheUnheardFirst) {
    RecordingDesktop desktop;
    TempDir dir;
    const nira::testing::ScopedEnv answer("NIRA7_FILE_ANSWER", (dir / "handover.pdf").string());
    Fixture f;
    f.table.applyList({{0x111111, "Hall <script>"}, {0x222222, "Porch & gate"}});
    f.window.model().reload();
    f.window.ShowTransmitters();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
    f.window.StartWalkClick();
    f.clock += std::chrono::seconds(5);
    f.hear(0x222222);
    f.table.setLink(capture::Link::Lost, f.clock + std::chrono::seconds(10));
    f.table.setLink(capture::Link::Listening, f.clock + std::chrono::seconds(40));
    f.clock += std::chrono::seconds(60);
    f.window.StopWalkClick();

    const QString html = handoverHtml(
        f.table, {"Hill farm", "A. <Fitter>", "COM4", "site.csv", "nira7 9.9", f.clock});
    EXPECT_TRUE(html.contains("<td>Hill farm</td>")) << html.toStdString();
    EXPECT_TRUE(html.contains("A. &lt;Fitter&gt;"));
    EXPECT_TRUE(html.contains("Hall &lt;script&gt;"));
    EXPECT_FALSE(html.contains("<script>"));
    EXPECT_TRUE(html.contains("Receiver link down from "));
    EXPECT_TRUE(html.contains("1 of 2 expected transmitters heard."));
    EXPECT_LT(html.indexOf("111111"), html.indexOf("222222")) << "the unheard first";

    // Through the window: asked for the site and the installer, then written as a PDF.
    {
        const DialogAnswer fill("HandoverQuestion", [](QDialog& dialog) {
            QTest::keyClicks(dialog.findChild<QLineEdit*>("HandoverSite"), "Hill farm");
            QTest::keyClicks(dialog.findChild<QLineEdit*>("HandoverInstaller"), "Ann");
            QTest::keyClick(&dialog, Qt::Key_Return);
        });
        QTest::keyClick(&f.window, Qt::Key_P, Qt::ControlModifier);
        EXPECT_TRUE(fill.acted());
    }
    const std::string pdf = readFile(dir / "handover.pdf");
    EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
    EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
    std::filesystem::remove(dir / "handover.pdf");
    // Asked again with the last answers; Esc writes nothing.
    QString site;
    {
        const DialogAnswer cancel("HandoverQuestion", [&](QDialog& dialog) {
            site = dialog.findChild<QLineEdit*>("HandoverSite")->text();
            QTest::keyClick(&dialog, Qt::Key_Escape);
        });
        f.window.HandoverReportClick();
    }
    EXPECT_EQ(site, "Hill farm");
    EXPECT_FALSE(std::filesystem::exists(dir / "handover.pdf"));
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
}

// The transmitters window comes up beside the main window where the screen has room, so the
// log and the link state stay in view; never over it, never off the screen.
TEST(TransmittersWindow, ItComesUpBesideTheMainWindowWhereThereIsRoom) {
    const QSize wanted(1040, 560);
    const QRect main(0, 0, 540, 600);
    const struct {
        QRect room;
        QRect main;
        int overlap;  // at most, in pixels across
    } cases[]{
        {QRect(0, 0, 1920, 1040), main, 0},
        {QRect(0, 0, 1366, 728), main, 0},                         // narrower than wanted
        {QRect(0, 0, 1920, 1040), main.translated(1300, 300), 0},  // to the left
        {QRect(0, 0, 1600, 900), main.translated(530, 150), 130},  // centred: neither side
        {QRect(1920, 0, 1280, 984), main.translated(1920, 0), 0},  // a second screen
        {QRect(0, 0, 1920, 500), main, 0},                         // lower than wanted
    };
    for (const auto& c : cases) {
        const std::string shown =
            std::to_string(c.room.width()) + " " + std::to_string(c.main.left());
        const auto where = besideWindow(c.room, c.main, wanted);
        ASSERT_TRUE(where.has_value()) << shown;
        EXPECT_LE(where->intersected(c.main).width(), c.overlap) << shown;
        EXPECT_TRUE(c.room.contains(*where)) << shown;
        EXPECT_GE(where->width(), 640) << shown;
        EXPECT_LE(where->width(), wanted.width()) << shown;
    }
    EXPECT_FALSE(besideWindow(QRect(0, 0, 640, 480), main, wanted)) << "no room for a table";
}

// Counts are lifetime until the operator resets them: Reset asks first, Enter (or Esc) keeps
// everything, Yes clears the counts here and in the record on disk and keeps the names.
TEST(TransmittersWindow, ResetAsksFirstAndKeepsNamesAndTheRecordFollows) {
    RecordingDesktop desktop;
    TestRegistry registry({"COM7"});
    TempDir dir;
    const auto file = dir / "transmitters-heard";
    {
        capture::TransmitterTable had;
        const auto at = capture::WallClock::now();
        had.onEvent(event(0x111111), at);
        had.onEvent(event(0x222222), at);
        had.onTest();
        std::string error;
        ASSERT_TRUE(capture::writeKept(file, had, error)) << error;
    }
    TMainForm form(platform::systemSerialApi(), registry.api());
    form.KeepHeardIn(file);
    ASSERT_EQ(form.TransmitterTable().rows().size(), 2U);
    TransmittersWindow& window = form.Transmitters();
    writeFile(dir / "site.csv", "id,name\n111111,Hall\n");
    ASSERT_TRUE(window.OpenList(QString::fromStdString((dir / "site.csv").string())));
    window.show();
    auto* reset = window.findChild<QPushButton*>("ResetCounts");
    ASSERT_NE(reset, nullptr);
    // Answers the question with a key, as the operator would, once it is up.
    const auto answer = [&](Qt::Key key) {
        const auto asked = answerNextBox(key);
        QTest::mouseClick(reset, Qt::LeftButton);
        return *asked;
    };
    for (const Qt::Key keeps : {Qt::Key_Return, Qt::Key_Escape}) {
        EXPECT_NE(answer(keeps).indexOf("Forget what was heard?"), -1);
        ASSERT_EQ(form.TransmitterTable().rows().size(), 2U);
        EXPECT_EQ(form.TransmitterTable().rows()[0].messages, 1U);
    }
    answer(Qt::Key_Y);
    const capture::TransmitterTable& table = form.TransmitterTable();
    ASSERT_EQ(table.rows().size(), 1U) << "the stranger goes, the listed stays";
    EXPECT_EQ(table.rows()[0].name, "Hall");
    EXPECT_EQ(table.rows()[0].messages, 0U);
    EXPECT_EQ(table.testMessages(), 0U);
    EXPECT_EQ(window.view()->model()->rowCount(), 1);
    EXPECT_NE(window.TotalsText().indexOf("0 of 1 listed heard"), -1)
        << window.TotalsText().toStdString();
    // The record on disk followed at once: a start now begins from nothing.
    std::string said;
    const auto kept = capture::loadKept(file, said);
    ASSERT_TRUE(kept) << said;
    capture::TransmitterTable fresh;
    capture::restoreKept(fresh, *kept);
    EXPECT_EQ(fresh.rows().size(), 0U);
    EXPECT_EQ(fresh.testMessages(), 0U);
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
}

}  // namespace
}  // namespace nira::ui
